// Reassembly of the parent's packets in the core's fixed receive buffer. Runs
// on the I/O thread inside DvrCore::ipcReadComplete; the packet fuzz target
// drives the same code without a socket.
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <hvcore/ipc.h>

namespace hv::ipc {

// The header at the start of `packet`; packets are not aligned in the buffer.
inline hv::core::IpcHeader headerOf(const char* packet) noexcept {
  hv::core::IpcHeader h;
  std::memcpy(&h, packet, sizeof h);
  return h;
}

// `received` new bytes lie in `buffer` (kIpcMaxPacket bytes) behind the `fill`
// bytes not yet consumed. Adds them to `fill`, hands every complete packet at
// the front to onPacket(std::string_view whole packet) in arrival order, and
// moves what is left to the start of the buffer. A header announcing a length
// outside kIpcHeaderSize..kIpcMaxPacket is reported to onBadLength() as soon as
// its header is in, and every buffered byte is discarded: a length below the
// header's own size would otherwise consume nothing and loop for ever.
template <class OnPacket, class OnBadLength>
void takePackets(char* buffer, uint32_t& fill, std::size_t received, OnPacket&& onPacket,
                 OnBadLength&& onBadLength) {
  using hv::core::kIpcHeaderSize;
  using hv::core::kIpcMaxPacket;
  assert(received <= kIpcMaxPacket - fill);
  fill += static_cast<uint32_t>(received);
  uint32_t at = 0;
  while (fill - at >= kIpcHeaderSize) {
    const uint32_t length = headerOf(buffer + at).packetLength;
    if (length < kIpcHeaderSize || length > kIpcMaxPacket) {
      onBadLength();
      fill = 0;
      return;
    }
    if (fill - at < length) break;
    onPacket(std::string_view(buffer + at, length));
    at += length;
  }
  // One move per read rather than one per packet: the views handed out are
  // dead by now, and many small packets in one read stay linear.
  if (at != 0) {
    std::memmove(buffer, buffer + at, fill - at);
    fill -= at;
  }
  // Invariant: a full buffer always holds a complete or a rejected packet, so
  // the next receive has room for at least one byte.
  assert(fill < kIpcMaxPacket);
}

}  // namespace hv::ipc
