// DiskStorePI's checks of what is on disk: walking a segment's frames with
// their checksums, and repairing a segment after a power cut (a torn tail cut
// off, the index made to list exactly the key frames that are whole). Runs on
// whichever thread opens the store; reads are also used by searches.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "disk_format.h"

namespace diskstore {

// Whether the frame whose header is at `offset` is whole: its payload is
// there and matches the checksum. Reads in chunks of a bounded buffer.
inline bool frameWhole(int fd, uint64_t offset, const unsigned char* header, const Frame& f, std::vector<char>& chunk) {
  constexpr size_t kChunk = 64 << 10;
  chunk.resize(std::min<size_t>(kChunk, std::max<size_t>(f.length, 1)));
  uint32_t crc = crc32(0, header, 20);
  uint64_t at = offset + kFrameHeaderBytes;
  for (uint32_t left = f.length; left > 0;) {
    const size_t n = std::min<size_t>(left, chunk.size());
    if (!readAt(fd, chunk.data(), n, at)) return false;
    crc = crc32(crc, chunk.data(), n);
    at += n;
    left -= static_cast<uint32_t>(n);
  }
  return crc == f.crc;
}

// Walks whole frames from `offset`, calling onFrame(offset, frame) for each,
// up to the first that is not whole; returns the end of the last whole one.
template <class OnFrame>
uint64_t walkFrames(int fd, uint64_t offset, std::vector<char>& chunk, OnFrame&& onFrame) {
  unsigned char header[kFrameHeaderBytes];
  Frame f;
  while (readAt(fd, header, sizeof header, offset) && decodeFrameHeader(header, f) &&
         frameWhole(fd, offset, header, f, chunk)) {
    onFrame(offset, f);
    offset += kFrameHeaderBytes + f.length;
  }
  return offset;
}

// The index entries as they stand: the longest prefix whose entries are
// intact, in order and inside a segment of `segmentBytes`; nothing when the
// header is damaged (`headerOk` false).
inline std::vector<IndexEntry> readIndex(int fd, uint64_t segmentBytes, bool& headerOk, uint64_t& rawEntries) {
  std::vector<IndexEntry> entries;
  unsigned char header[kIndexHeaderBytes];
  headerOk = readAt(fd, header, sizeof header, 0) && validIndexHeader(header);
  rawEntries = 0;
  if (!headerOk) return entries;
  unsigned char chunk[64 * kIndexEntryBytes];
  uint64_t at = kIndexHeaderBytes;
  bool intact = true;
  for (;;) {
    const ssize_t n = io.pread(fd, chunk, sizeof chunk, static_cast<off_t>(at));
    if (n <= 0) break;
    const size_t count = static_cast<size_t>(n) / kIndexEntryBytes;
    if (count == 0) break;
    rawEntries += count;
    for (size_t i = 0; i < count && intact; ++i) {
      IndexEntry e;
      const uint64_t previous = entries.empty() ? 0 : entries.back().offset;
      intact = decodeIndexEntry(chunk + i * kIndexEntryBytes, e) && e.offset >= kSegmentHeaderBytes &&
               e.offset >= previous && (entries.empty() || e.offset > previous) &&
               e.offset + kFrameHeaderBytes + e.length <= segmentBytes;
      if (intact) entries.push_back(e);
    }
    at += count * kIndexEntryBytes;
  }
  return entries;
}

// Whether the entry points at a whole key frame of its time and size.
inline bool entryHolds(int fd, const IndexEntry& e, std::vector<char>& chunk) {
  unsigned char header[kFrameHeaderBytes];
  Frame f;
  return readAt(fd, header, sizeof header, e.offset) && decodeFrameHeader(header, f) && f.key() &&
         f.timeMs == e.timeMs && f.length == e.length && frameWhole(fd, e.offset, header, f, chunk);
}

struct Recovered {
  bool kept = false;      // false: the segment held no whole frame and is gone
  bool failed = false;    // a repair could not be written (errno in `error`)
  int error = 0;
  uint64_t bytes = 0;     // segment and index after the repair
  uint64_t cutBytes = 0;  // torn tail removed from the segment
  uint64_t droppedEntries = 0, addedEntries = 0;
};

inline uint64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Makes a segment consistent after a power cut: the frames after the last
// whole one are cut off, and the index lists exactly the whole key frames.
// The entries up to the last one whose key frame is whole are trusted (an
// entry is written only once its frame is on disk), so only the frames after
// it are read; a damaged index is rebuilt from every frame.
inline Recovered recoverSegment(const std::string& cameraDir, uint32_t camera, uint64_t startMs) {
  Recovered r;
  const std::string segPath = segmentPath(cameraDir, startMs, "seg");
  const std::string idxPath = segmentPath(cameraDir, startMs, "idx");
  auto fail = [&r] {
    r.failed = true;
    r.error = errno;
  };
  Fd seg(io.open(segPath.c_str(), O_RDWR, 0));
  if (!seg && errno != ENOENT) {
    fail();  // out of descriptors, say: leave it as it is
    r.kept = true;
    return r;
  }
  unsigned char header[kSegmentHeaderBytes];
  std::vector<char> chunk;
  uint64_t validEnd = kSegmentHeaderBytes;
  std::vector<IndexEntry> kept, added;
  bool headerOk = false;
  uint64_t rawEntries = 0;
  Fd idx;
  if (seg && readAt(seg.get(), header, sizeof header, 0) && validSegmentHeader(header)) {
    idx = Fd(io.open(idxPath.c_str(), O_RDWR | O_CREAT, 0644));
    if (!idx) fail();
    const uint64_t size = fileSize(seg.get());
    if (idx) kept = readIndex(idx.get(), size, headerOk, rawEntries);
    while (!kept.empty() && !entryHolds(seg.get(), kept.back(), chunk)) kept.pop_back();
    const uint64_t from = kept.empty() ? kSegmentHeaderBytes : kept.back().offset;
    validEnd = walkFrames(seg.get(), from, chunk, [&](uint64_t offset, const Frame& f) {
      if (f.key() && (kept.empty() || offset > kept.back().offset)) added.push_back({f.timeMs, offset, f.length});
    });
    if (validEnd > kSegmentHeaderBytes && validEnd < size) {
      r.cutBytes = size - validEnd;
      if (io.ftruncate(seg.get(), static_cast<off_t>(validEnd)) != 0 || io.fdatasync(seg.get()) != 0) fail();
    }
  }
  if (validEnd == kSegmentHeaderBytes) {
    // No whole frame (a segment cut while it was being made): nothing to keep.
    seg.reset();
    idx.reset();
    if (io.unlink(segPath.c_str()) != 0 && errno != ENOENT) fail();
    if (io.unlink(idxPath.c_str()) != 0 && errno != ENOENT) fail();
    return r;
  }
  r.kept = true;
  // A partial entry at the end counts as one dropped.
  const uint64_t idxBytes = idx ? fileSize(idx.get()) : 0;
  if (headerOk && idxBytes > kIndexHeaderBytes)
    rawEntries = (idxBytes - kIndexHeaderBytes + kIndexEntryBytes - 1) / kIndexEntryBytes;
  r.droppedEntries = rawEntries - kept.size();
  r.addedEntries = added.size();
  if (!idx) return r;
  uint64_t idxEnd = kIndexHeaderBytes + kept.size() * kIndexEntryBytes;
  if (!headerOk) {
    auto h = encodeIndexHeader(camera);
    iovec part{h.data(), h.size()};
    if (io.ftruncate(idx.get(), 0) != 0 || !writeAt(idx.get(), &part, 1, 0)) fail();
  } else if (r.droppedEntries > 0) {
    if (io.ftruncate(idx.get(), static_cast<off_t>(idxEnd)) != 0) fail();
  }
  if (!added.empty()) {
    std::vector<unsigned char> bytes(added.size() * kIndexEntryBytes);
    for (size_t i = 0; i < added.size(); ++i) encodeIndexEntry(&bytes[i * kIndexEntryBytes], added[i]);
    iovec part{bytes.data(), bytes.size()};
    if (!writeAt(idx.get(), &part, 1, idxEnd)) fail();
    idxEnd += bytes.size();
  }
  if (!headerOk || r.droppedEntries > 0 || !added.empty()) {
    if (io.fdatasync(idx.get()) != 0) fail();
  }
  r.bytes = validEnd + idxEnd;
  return r;
}

}  // namespace diskstore
