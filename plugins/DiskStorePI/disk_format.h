// DiskStorePI's file format: segment and index files, their CRC-32, and the
// system calls the store makes (through `io`, so that a test can cut the power
// at any call). Plain functions; any thread.
//
// A camera's video lives in <Folder>/<deviceId, 8 hex digits>/ as segments
// named by the time of their first frame (milliseconds since the epoch,
// 13 digits), each with its index beside it:
//   1734480000000.seg  [segment header][frame header][payload][frame header][payload]...
//   1734480000000.idx  [index header][entry][entry]...  one entry per key frame
// All numbers little-endian. A segment starts with a key frame; frames are in
// the order they arrived. An index entry is written only after the frame it
// points at is on disk, so it never points past the last complete frame.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace diskstore {

// ---- the system calls --------------------------------------------------------
struct Io {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*close)(int fd);
  ssize_t (*pwritev)(int fd, const iovec* parts, int count, off_t offset);
  ssize_t (*pread)(int fd, void* buffer, size_t length, off_t offset);
  int (*fdatasync)(int fd);
  int (*fsync)(int fd);
  int (*ftruncate)(int fd, off_t length);
  int (*unlink)(const char* path);
  int (*mkdir)(const char* path, mode_t mode);
};

inline const Io kSystemIo{
    [](const char* path, int flags, mode_t mode) { return ::open(path, flags | O_CLOEXEC, mode); },
    ::close,
    ::pwritev,
    ::pread,
    ::fdatasync,
    ::fsync,
    ::ftruncate,
    ::unlink,
    ::mkdir,
};
// What the store calls: kSystemIo unless a test replaced it.
inline Io io = kSystemIo;

// ---- CRC-32 --------------------------------------------------------------------
// The polynomial of zlib and PNG (reflected 0xEDB88320), so that any zlib checks
// a file; computed here so that the sample builds with nothing but the SDK.
inline uint32_t crc32(uint32_t crc, const void* data, size_t length) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  const auto* p = static_cast<const unsigned char*>(data);
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

// ---- little-endian fields ------------------------------------------------------
inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put64(unsigned char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t get64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

inline constexpr uint16_t kFormatVersion = 1;
// A frame header claiming more is damage, not a frame.
inline constexpr uint32_t kMaxFrameBytes = 16u << 20;

// ---- segment header: 32 bytes ------------------------------------------------
//   0 "HVSG"  4 u16 version  6 u16 header size (32)  8 u32 deviceId  12 u32 0
//  16 u64 time of the first frame, ms   24 u32 0   28 u32 CRC-32 of bytes 0-27
inline constexpr size_t kSegmentHeaderBytes = 32;
using SegmentHeader = std::array<unsigned char, kSegmentHeaderBytes>;

inline SegmentHeader encodeSegmentHeader(uint32_t deviceId, uint64_t startMs) {
  SegmentHeader h{};
  std::memcpy(h.data(), "HVSG", 4);
  put16(&h[4], kFormatVersion);
  put16(&h[6], kSegmentHeaderBytes);
  put32(&h[8], deviceId);
  put64(&h[16], startMs);
  put32(&h[28], crc32(0, h.data(), 28));
  return h;
}
inline bool validSegmentHeader(const unsigned char* h) {
  return std::memcmp(h, "HVSG", 4) == 0 && get16(h + 4) == kFormatVersion && get16(h + 6) == kSegmentHeaderBytes &&
         get32(h + 28) == crc32(0, h, 28);
}

// ---- frame header: 24 bytes, then the payload --------------------------------
//   0 "HVFR"  4 u32 payload bytes  8 u64 capture time, ms  16 u8 frame kind (1 key)
//  17 u8 record type (1 video)  18 u16 0  20 u32 CRC-32 of bytes 0-19 and the payload
inline constexpr size_t kFrameHeaderBytes = 24;
inline constexpr uint8_t kKeyFrame = 1;

struct Frame {
  uint32_t length = 0;
  uint64_t timeMs = 0;
  uint8_t kind = 0;
  uint8_t type = 1;
  uint32_t crc = 0;
  bool key() const { return (kind & 3u) == kKeyFrame; }
};

inline std::array<unsigned char, kFrameHeaderBytes> encodeFrameHeader(const Frame& f, const char* payload) {
  std::array<unsigned char, kFrameHeaderBytes> h{};
  std::memcpy(h.data(), "HVFR", 4);
  put32(&h[4], f.length);
  put64(&h[8], f.timeMs);
  h[16] = f.kind;
  h[17] = f.type;
  put32(&h[20], crc32(crc32(0, h.data(), 20), payload, f.length));
  return h;
}
// The header's fields, false when it cannot be one (the CRC is checked with the payload).
inline bool decodeFrameHeader(const unsigned char* h, Frame& f) {
  if (std::memcmp(h, "HVFR", 4) != 0) return false;
  f.length = get32(h + 4);
  f.timeMs = get64(h + 8);
  f.kind = h[16];
  f.type = h[17];
  f.crc = get32(h + 20);
  return f.length <= kMaxFrameBytes;
}
inline bool frameIntact(const unsigned char* header, const char* payload, const Frame& f) {
  return crc32(crc32(0, header, 20), payload, f.length) == f.crc;
}

// ---- index: a 16-byte header, then 24-byte entries ----------------------------
//   header: 0 "HVIX"  4 u16 version  6 u16 entry size (24)  8 u32 deviceId  12 u32 CRC-32 of 0-11
//   entry:  0 u64 key frame time, ms  8 u64 offset of its frame header in the segment
//          16 u32 its payload bytes  20 u32 CRC-32 of bytes 0-19
inline constexpr size_t kIndexHeaderBytes = 16;
inline constexpr size_t kIndexEntryBytes = 24;

struct IndexEntry {
  uint64_t timeMs = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
  bool operator==(const IndexEntry&) const = default;
};

inline std::array<unsigned char, kIndexHeaderBytes> encodeIndexHeader(uint32_t deviceId) {
  std::array<unsigned char, kIndexHeaderBytes> h{};
  std::memcpy(h.data(), "HVIX", 4);
  put16(&h[4], kFormatVersion);
  put16(&h[6], kIndexEntryBytes);
  put32(&h[8], deviceId);
  put32(&h[12], crc32(0, h.data(), 12));
  return h;
}
inline bool validIndexHeader(const unsigned char* h) {
  return std::memcmp(h, "HVIX", 4) == 0 && get16(h + 4) == kFormatVersion && get16(h + 6) == kIndexEntryBytes &&
         get32(h + 12) == crc32(0, h, 12);
}
inline void encodeIndexEntry(unsigned char* p, const IndexEntry& e) {
  put64(p, e.timeMs);
  put64(p + 8, e.offset);
  put32(p + 16, e.length);
  put32(p + 20, crc32(0, p, 20));
}
inline bool decodeIndexEntry(const unsigned char* p, IndexEntry& e) {
  if (get32(p + 20) != crc32(0, p, 20)) return false;
  e.timeMs = get64(p);
  e.offset = get64(p + 8);
  e.length = get32(p + 16);
  return true;
}

// ---- names ----------------------------------------------------------------------
inline std::string cameraFolder(const std::string& folder, uint32_t deviceId) {
  char name[16];
  std::snprintf(name, sizeof name, "/%08x", deviceId);
  return folder + name;
}
inline std::string segmentPath(const std::string& cameraDir, uint64_t startMs, const char* extension) {
  char name[40];
  std::snprintf(name, sizeof name, "/%013llu.%s", static_cast<unsigned long long>(startMs), extension);
  return cameraDir + name;
}

// A descriptor closed with its scope.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) io.close(fd_);
    fd_ = fd;
  }

private:
  int fd_ = -1;
};

// Reads exactly `length` bytes at `offset`; false at the end of the file or on an error.
inline bool readAt(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* p = static_cast<char*>(buffer);
  while (length > 0) {
    const ssize_t n = io.pread(fd, p, length, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// Writes all parts at `offset`; false on an error (errno set), the file then
// holding any prefix of them there.
inline bool writeAt(int fd, iovec* parts, int count, uint64_t offset) {
  while (count > 0) {
    const ssize_t n = io.pwritev(fd, parts, count, static_cast<off_t>(offset));
    if (n <= 0) {
      if (n == 0) errno = EIO;  // a file that takes nothing would loop here
      return false;
    }
    offset += static_cast<uint64_t>(n);
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= parts->iov_len) {
      done -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<char*>(parts->iov_base) + done;
      parts->iov_len -= done;
    }
  }
  return true;
}

}  // namespace diskstore
