// DiskStorePI's searches: a camera's frames of a time span, read from disk a
// frame at a time and handed to the caller in the order they were recorded.
// Runs on a search thread; several at once, beside the writer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk_catalog.h"
#include "disk_format.h"

namespace diskstore {

struct SearchCounts {
  uint64_t frames = 0, bytes = 0;
  unsigned segments = 0;  // segments read from
  bool stopped = false;   // the caller stopped it
  bool damaged = false;   // a frame failed its checksum: the rest of that segment was left out
};

// The offset of the last indexed key frame at or before `fromMs`, or the
// first frame's. The index may lag the segment by a sync; the caller walks on.
inline uint64_t indexedKeyAtOrBefore(const std::string& idxPath, uint64_t fromMs) {
  uint64_t best = kSegmentHeaderBytes;
  Fd idx(io.open(idxPath.c_str(), O_RDONLY, 0));
  unsigned char header[kIndexHeaderBytes];
  if (!idx || !readAt(idx.get(), header, sizeof header, 0) || !validIndexHeader(header)) return best;
  unsigned char chunk[64 * kIndexEntryBytes];
  for (uint64_t at = kIndexHeaderBytes;;) {
    const ssize_t n = io.pread(idx.get(), chunk, sizeof chunk, static_cast<off_t>(at));
    const size_t count = n > 0 ? static_cast<size_t>(n) / kIndexEntryBytes : 0;
    if (count == 0) return best;
    for (size_t i = 0; i < count; ++i) {
      IndexEntry e;
      if (!decodeIndexEntry(chunk + i * kIndexEntryBytes, e) || e.timeMs > fromMs) return best;
      best = e.offset;
    }
    at += count * kIndexEntryBytes;
  }
}

// Where the answer for a span starting at `fromMs` begins in a segment whose
// first frame is at or before it: at the last key frame at or before fromMs,
// unless the first frame at or after fromMs is a key frame itself (the span
// starts in a gap, or on a key frame). Reads frame headers only. Returns
// false when every frame of the segment lies before fromMs.
inline bool answerStart(int seg, const std::string& idxPath, uint64_t fromMs, uint64_t& offset) {
  uint64_t at = indexedKeyAtOrBefore(idxPath, fromMs);
  uint64_t lastKey = at;
  unsigned char header[kFrameHeaderBytes];
  Frame f;
  while (readAt(seg, header, sizeof header, at) && decodeFrameHeader(header, f)) {
    if (f.timeMs >= fromMs) {
      offset = f.key() ? at : lastKey;
      return true;
    }
    if (f.key()) lastKey = at;
    at += kFrameHeaderBytes + f.length;
  }
  return false;
}

// Hands send(frame, payload) every frame of `camera` from the last key frame
// at or before fromMs up to the last frame at or before toMs, oldest first,
// across segments; stops when send answers false. One frame in memory at a time.
template <class Send>
SearchCounts searchSpan(const Catalog& catalog, const std::string& folder, uint32_t camera, uint64_t fromMs,
                        uint64_t toMs, Send&& send) {
  SearchCounts counts;
  const std::vector<uint64_t> starts = catalog.segments(camera);
  const std::string dir = cameraFolder(folder, camera);
  size_t first = 0;
  while (first + 1 < starts.size() && starts[first + 1] <= fromMs) ++first;
  std::vector<char> payload;
  unsigned char header[kFrameHeaderBytes];
  bool begun = false;  // the answer's first frame is found
  for (size_t i = first; i < starts.size(); ++i) {
    // Retention may have deleted it since the list was taken: go on with the next.
    Fd seg(io.open(segmentPath(dir, starts[i], "seg").c_str(), O_RDONLY, 0));
    unsigned char segHeader[kSegmentHeaderBytes];
    if (!seg || !readAt(seg.get(), segHeader, sizeof segHeader, 0) || !validSegmentHeader(segHeader)) continue;
    uint64_t offset = kSegmentHeaderBytes;
    if (!begun && starts[i] <= fromMs && !answerStart(seg.get(), segmentPath(dir, starts[i], "idx"), fromMs, offset))
      continue;
    begun = true;
    bool counted = false;
    Frame f;
    // The end of a segment is its first frame that is not whole: the one the
    // writer is writing now, or a torn one.
    while (readAt(seg.get(), header, sizeof header, offset) && decodeFrameHeader(header, f)) {
      if (f.timeMs > toMs) return counts;
      payload.resize(f.length);
      if (!readAt(seg.get(), payload.data(), f.length, offset + kFrameHeaderBytes)) break;
      if (!frameIntact(header, payload.data(), f)) {
        counts.damaged = true;
        break;
      }
      if (!counted) ++counts.segments;
      counted = true;
      if (!send(f, static_cast<const char*>(payload.data()))) {
        counts.stopped = true;
        return counts;
      }
      ++counts.frames;
      counts.bytes += f.length;
      offset += kFrameHeaderBytes + f.length;
    }
  }
  return counts;
}

}  // namespace diskstore
