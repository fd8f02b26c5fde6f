// Packet reassembly of the parent's stream, as the core's read completion does
// it: arbitrary bytes in arbitrary chunks, each chunk no larger than the free
// part of the receive buffer (as a receive would be). The packets handed out,
// the rejected headers and the bytes left over must equal those of a plain
// reference splitter; bytes of the buffer beyond what was received are
// poisoned, so that reading them is caught too.
//
// Input: byte 0 = number of chunk sizes - 1 (modulo 8); then that many
// little-endian 16-bit words, each a chunk size - 1, used in turn; then the
// stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#define ASAN_UNPOISON_MEMORY_REGION(a, n) ((void)(a), (void)(n))
#endif

#include "ipc/reassembly.h"

using hv::core::kIpcHeaderSize;
using hv::core::kIpcMaxPacket;

namespace {

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "ipc_fuzz: %s\n", what);
  std::abort();
}

struct Split {
  std::vector<std::string> packets;
  unsigned rejected = 0;
};

// The straightforward splitter: append, then cut complete packets off the
// front; a bad length drops everything pending.
void referenceTake(std::string& pending, std::string_view chunk, Split& out) {
  pending.append(chunk);
  while (pending.size() >= kIpcHeaderSize) {
    uint32_t length;
    std::memcpy(&length, pending.data(), sizeof length);
    if (length < kIpcHeaderSize || length > kIpcMaxPacket) {
      ++out.rejected;
      pending.clear();
      return;
    }
    if (pending.size() < length) return;
    out.packets.push_back(pending.substr(0, length));
    pending.erase(0, length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t kinds = data[0] % 8 + 1;
  if (size < 1 + 2 * kinds) return 0;
  std::size_t chunks[8];
  for (std::size_t i = 0; i < kinds; ++i) chunks[i] = std::size_t(data[1 + 2 * i] | data[2 + 2 * i] << 8) + 1;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + 2 * kinds, size - 1 - 2 * kinds);

  // Exactly the receive buffer's size on the heap: one byte past it is caught.
  static char* const buffer = new char[kIpcMaxPacket];
  uint32_t fill = 0;
  Split got, want;
  std::string pending;
  std::size_t at = 0;
  for (std::size_t turn = 0; at < stream.size(); ++turn) {
    const std::size_t room = kIpcMaxPacket - fill;
    if (room == 0) mismatch("the buffer is full and no packet was taken");
    std::size_t n = chunks[turn % kinds];
    if (n > room) n = room;
    if (n > stream.size() - at) n = stream.size() - at;
    std::memcpy(buffer + fill, stream.data() + at, n);
    ASAN_POISON_MEMORY_REGION(buffer + fill + n, kIpcMaxPacket - fill - n);
    hv::ipc::takePackets(
        buffer, fill, n, [&](std::string_view packet) { got.packets.emplace_back(packet); },
        [&] { ++got.rejected; });
    ASAN_UNPOISON_MEMORY_REGION(buffer, kIpcMaxPacket);
    referenceTake(pending, stream.substr(at, n), want);
    at += n;
    if (fill != pending.size() || std::memcmp(buffer, pending.data(), fill) != 0) mismatch("left-over bytes");
    if (got.rejected != want.rejected) mismatch("rejected headers");
    if (got.packets != want.packets) mismatch("packets");
  }
  return 0;
}
