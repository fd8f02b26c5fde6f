// Feeds arbitrary bytes and keys to the reading side of the buffer transform
// (DetransformBuffer, Decrypt, LoadTransformedFile), with working buffers of
// exactly the size given so that the sanitizers see any access beyond them.
// Then transforms the bytes and requires them back. Any difference aborts.
//
// Input: one control byte (bit 0 compress, bit 1 encrypt, bit 2 32-byte key,
// bits 3-7 the working buffer's slack: 0 means half the input), 32 key bytes,
// then the data.
#include <hvcore/transform.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSlackStep = 37;
constexpr size_t kRoundTripLimit = 1 << 16;

[[noreturn]] void mismatch(const char* what) {
  std::fprintf(stderr, "transform_fuzz: %s\n", what);
  std::abort();
}

// A heap block of exactly `size` bytes (at least one), so that ASan knows its end.
std::unique_ptr<char[]> exact(size_t size) { return std::unique_ptr<char[]>(new char[size ? size : 1]); }

void attach(CHalvoEncryptor& enc, const std::unique_ptr<char[]>& buffer, size_t size) {
  enc.buffer = buffer.get();
  enc.bufferSize = static_cast<uint32_t>(size);
}

void detransform(CHalvoEncryptor& enc, const std::vector<char>& data, size_t bufferSize) {
  auto buffer = exact(bufferSize);
  attach(enc, buffer, bufferSize);
  unsigned len = static_cast<unsigned>(data.size());
  int err = 0, zerr = 0;
  const char* out = enc.DetransformBuffer(data.data(), &len, &err, &zerr);
  if (out == nullptr && (len != 0 || err >= 0)) mismatch("a failed detransform must give length 0 and a code");
  if (out != nullptr && (out < buffer.get() || out + len > buffer.get() + bufferSize))
    mismatch("detransform result outside the working buffer");
}

void decrypt(CHalvoEncryptor& enc, const std::vector<char>& data) {
  // The documented room: input length - 15 bytes (the plaintext and its NUL).
  const size_t room = data.size() > 15 ? data.size() - 15 : 0;
  auto out = exact(room);
  unsigned len = static_cast<unsigned>(data.size());
  enc.Decrypt(data.data(), out.get(), &len);
  if (len > room) mismatch("decrypt reports more than it had room for");
}

void load(CHalvoEncryptor& enc, std::vector<char> data, size_t bufferSize) {
  if (data.empty()) return;  // fmemopen needs a non-empty buffer
  auto buffer = exact(bufferSize);
  attach(enc, buffer, bufferSize);
  unsigned len = 0;
  int err = 0, zerr = 0;
  if (FILE* f = fmemopen(data.data(), data.size(), "rb")) {
    enc.LoadTransformedFile(f, &len, &err, &zerr);
    std::fclose(f);
  }
  if (FILE* f = fmemopen(data.data(), data.size(), "rb")) {
    // Asks for one byte more than there is every other time: a short read.
    enc.LoadTransformedFile(f, static_cast<unsigned>(data.size() + (bufferSize & 1)), &len, &err, &zerr);
    std::fclose(f);
  }
}

// What the transform must give back: everything, except that encryption
// alone finds the end of a text at its first NUL byte.
void roundTrip(CHalvoEncryptor& enc, const std::vector<char>& data) {
  if (data.empty() || data.size() > kRoundTripLimit) return;
  if (enc.encrypt && !enc.compress && std::memchr(data.data(), 0, data.size()) != nullptr) return;
  const size_t n = data.size();
  const size_t size = CHalvoEncryptor::PaddedLength(static_cast<uint32_t>(n)) + 32;
  auto buffer = exact(size);
  attach(enc, buffer, size);
  unsigned len = static_cast<unsigned>(n);
  int err = 0, zerr = 0;
  const char* transformed = enc.TransformBuffer(data.data(), &len, &err, &zerr);
  if (transformed == nullptr) {
    // Incompressible input may not fit beside the first block and padding.
    if (enc.compress && err == CHalvoEncryptor::CompressBufferError) return;
    mismatch("transform failed");
  }
  const std::vector<char> bytes(transformed, transformed + len);
  const size_t backSize = bytes.size() + n;
  auto back = exact(backSize);
  attach(enc, back, backSize);
  unsigned backLen = len;
  const char* restored = enc.DetransformBuffer(bytes.data(), &backLen, &err, &zerr);
  if (restored == nullptr) mismatch("detransform of a transformed buffer failed");
  if (backLen != n || std::memcmp(restored, data.data(), n) != 0) mismatch("round trip changed the data");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 + kKeyBytes) return 0;
  const uint8_t control = bytes[0];
  CHalvoEncryptor enc((control & 1) != 0, (control & 2) != 0);
  enc.SetKey(std::string(reinterpret_cast<const char*>(bytes + 1), kKeyBytes),
             (control & 4) ? CHalvoEncryptor::Key32 : CHalvoEncryptor::Key16);
  const std::vector<char> data(bytes + 1 + kKeyBytes, bytes + size);
  const size_t slack = control >> 3;
  const size_t bufferSize = slack == 0 ? data.size() / 2 : data.size() + slack * kSlackStep;

  detransform(enc, data, bufferSize);
  decrypt(enc, data);
  load(enc, data, bufferSize);
  roundTrip(enc, data);
  return 0;
}
