// Random identifiers from the operating system's random source.
#include <hvcore/guid.h>

#include <err.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "crypto/random_source.h"

namespace {

constexpr const char* kRandomPath = "/dev/urandom";
constexpr int kExitIoError = 74;  // EX_IOERR: no random bytes, no safe way on
constexpr size_t kGuidBytes = sizeof(_GUID);

// `::open` is variadic, so it cannot be stored in the two-argument `open` pointer; this wrapper
// gives it a plain signature.
int systemOpen(const char* path, int flags) { return ::open(path, flags); }

const hv::crypto::RandomSourceOps kSystemOps{systemOpen, ::read, ::close};
std::atomic<const hv::crypto::RandomSourceOps*> gOps{&kSystemOps};

}  // namespace

const hv::crypto::RandomSourceOps* hv::crypto::setRandomSourceOps(const RandomSourceOps* ops) {
  // A null argument restores the real system calls, so the installed set is never null.
  return gOps.exchange(ops ? ops : &kSystemOps);
}

int CoCreateGuid(_GUID* guid) {
  // The ops are loaded once, so a call to setRandomSourceOps during this function cannot mix two
  // sets of calls.
  const hv::crypto::RandomSourceOps& ops = *gOps.load();
  int fd;
  do {
    fd = ops.open(kRandomPath, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // `err` ends the process with status 74 and the errno text.
  if (fd < 0) err(kExitIoError, "CoCreateGuid(): open: %s", kRandomPath);

  unsigned char bytes[kGuidBytes];
  size_t got = 0;
  // Short reads add up in `got`; EINTR retries, and end of file is fatal because the identifier
  // would be incomplete.
  while (got < kGuidBytes) {
    const ssize_t n = ops.read(fd, bytes + got, kGuidBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err(kExitIoError, "CoCreateGuid(): read: %s", kRandomPath);
    }
    if (n == 0) {
      errx(kExitIoError, "CoCreateGuid(): read: %s: EOF, got %zd of %zd bytes requested", kRandomPath,
           static_cast<ssize_t>(got), static_cast<ssize_t>(kGuidBytes));
    }
    got += static_cast<size_t>(n);
  }
  // A failed close only warns, since every byte has already been read.
  if (ops.close(fd) != 0) warn("CoCreateGuid(): close: %s", kRandomPath);
  std::memcpy(guid, bytes, kGuidBytes);
  return 0;
}

int GuidToText(const _GUID& guid, char* text, unsigned size) {
  if (size < kGuidTextSize) return 0;
  const uint8_t* b = guid.Data4;
  std::snprintf(text, size, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(guid.Data1),
                static_cast<unsigned>(guid.Data2), static_cast<unsigned>(guid.Data3), b[0], b[1], b[2], b[3],
                b[4], b[5], b[6], b[7]);
  return 1;
}

void GenerateIV16(char* out) {
  _GUID guid;
  // The return value is not checked because CoCreateGuid either returns 0 or ends the process.
  CoCreateGuid(&guid);
  std::memcpy(out, &guid, sizeof guid);
}
