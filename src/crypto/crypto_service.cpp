// The crypto event: protects and unprotects a plugin's short secret in place
// with a key derived from the machine identifier. Runs on the calling plugin's
// thread; every request uses an encryptor and working buffer of its own.
#include <hvcore/event.h>
#include <hvcore/sha2.h>
#include <hvcore/transform.h>

#include <string.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "core/dvrcore.h"

using namespace hv::core;

namespace {

constexpr uint32_t kOperationMask = 0xFFFFFF;
// Room the working buffer needs beyond the payload: the first block, up to a
// block of padding and the transform's own margin.
constexpr uint64_t kWorkingMargin = 48;

// A zero-filled working buffer, wiped again before it is freed: it holds the
// plaintext or its copy.
class WorkingBuffer {
public:
  explicit WorkingBuffer(uint32_t size) : size_(size), bytes_(new (std::nothrow) char[size]()) {}
  ~WorkingBuffer() {
    if (bytes_) ::explicit_bzero(bytes_.get(), size_);
  }
  WorkingBuffer(const WorkingBuffer&) = delete;
  WorkingBuffer& operator=(const WorkingBuffer&) = delete;
  char* get() const { return bytes_.get(); }
  uint32_t size() const { return size_; }

private:
  uint32_t size_;
  std::unique_ptr<char[]> bytes_;
};

// An encrypt-only encryptor keyed with SHA-256 of the machine identifier;
// without an identifier it keeps the default key (which may be none). The
// key bytes are wiped when it goes.
class ServiceEncryptor : public CHalvoEncryptor {
public:
  ServiceEncryptor(const std::string& machineId, const WorkingBuffer& working) : CHalvoEncryptor(false, true) {
    if (!machineId.empty()) {
      unsigned char digest[SHA256_DIGEST_SIZE];
      sha256(digest, reinterpret_cast<const unsigned char*>(machineId.data()),
             static_cast<uint32_t>(machineId.size()));
      SetKey(std::string(reinterpret_cast<const char*>(digest), sizeof digest), Key32);
      ::explicit_bzero(digest, sizeof digest);
    }
    buffer = working.get();
    bufferSize = working.size();
  }
  ~ServiceEncryptor() { ::explicit_bzero(key.data(), key.size()); }
  ServiceEncryptor(const ServiceEncryptor&) = delete;
  ServiceEncryptor& operator=(const ServiceEncryptor&) = delete;
};

int protect(EventParms& e, CHalvoEncryptor& enc, uint32_t n) {
  auto* data = const_cast<char*>(e.data);
  unsigned produced = n;
  int err = 0, zerr = 0;
  const char* out = enc.TransformBuffer(data, &produced, &err, &zerr);
  if (out == nullptr) produced = 0;
  // Nothing produced for a real payload means there is no key: reporting
  // success would hand back an empty payload in place of the secret.
  if (produced == 0 && n != 0) return kCryptoFailed;
  if (produced > enc.bufferSize) return kCryptoFailed;
  if (produced > e.length) return static_cast<int>(produced);
  if (produced < n) std::memset(data, 0, e.length);
  if (produced != 0) std::memcpy(data, out, produced);
  e.param = static_cast<int32_t>(produced);
  return kCryptoDone;
}

int unprotect(EventParms& e, CHalvoEncryptor& enc, uint32_t n) {
  auto* data = const_cast<char*>(e.data);
  unsigned produced = n;
  int err = 0, zerr = 0;
  const char* out = enc.DetransformBuffer(data, &produced, &err, &zerr);
  if (out == nullptr || produced == 0) return kCryptoFailed;
  if (produced > e.length) return static_cast<int>(produced);
  std::memcpy(data, out, produced);
  e.param = static_cast<int32_t>(produced);
  std::memset(data + produced, 0, e.length - produced);
  return kCryptoDone;
}

}  // namespace

int DvrCore::handleCrypto(hv::core::EventParms& e) const {
  if (e.length == 0 || e.data == nullptr) return kCryptoNoInput;
  const uint32_t operation = e.flags & kOperationMask;
  if (operation != kCryptoProtect && operation != kCryptoUnprotect) return kCryptoBadOperation;
  if (operation == kCryptoUnprotect && e.param == 0) return kCryptoNoInput;
  // The payload lies within the plugin's buffer; a count beyond it would read
  // and write memory the plugin never offered.
  if (e.param < 0 || static_cast<uint32_t>(e.param) > e.length) return kCryptoNoInput;
  const auto n = static_cast<uint32_t>(e.param);
  if (n + kWorkingMargin > UINT32_MAX) return kCryptoFailed;

  const WorkingBuffer working(static_cast<uint32_t>(n + kWorkingMargin));
  if (working.get() == nullptr) return kCryptoFailed;
  ServiceEncryptor enc(machineId, working);
  const int result = operation == kCryptoProtect ? protect(e, enc, n) : unprotect(e, enc, n);
  if (result == kCryptoDone) e.flags = operation == kCryptoProtect ? kCryptoUnprotect : kCryptoProtect;
  return result;
}
