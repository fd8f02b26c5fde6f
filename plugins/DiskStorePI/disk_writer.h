// DiskStorePI's writer: each camera's frames into its current segment, a new
// segment at a key frame every SegmentSeconds (or after a gap), the index
// entries once their frames are synced, and the oldest segments deleted to
// stay under MaxBytes. One thread (the plugin's writer) uses a Store; the
// catalog it fills is shared with the searches.
//
// Crash safety, in the order of the writes: a frame is one positioned write
// after the last whole frame; every SyncMs the segment is synced (fdatasync),
// then the key frames written before the sync go into the index. So an index
// entry never points past what the disk holds, and a power cut loses at most
// the frames of the last SyncMs (plus what waited in the queue). On the next
// start, recoverSegment() cuts a torn tail and completes the index.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "disk_catalog.h"
#include "disk_format.h"
#include "disk_recovery.h"

namespace diskstore {

// A gap longer than this between two frames of a camera (it went away) starts
// a new segment at the next key frame, so the gap shows in the segment list.
inline constexpr uint64_t kGapMs = 3000;
// A segment never grows beyond this, whatever SegmentSeconds says (2 GiB is
// the limit of a 32-bit file offset).
inline constexpr uint64_t kMaxSegmentBytes = 1ull << 30;

struct StoreOptions {
  std::string folder = "recordings";
  uint64_t segmentMs = 60'000;
  uint64_t maxBytes = 1ull << 30;
  uint64_t syncMs = 1000;
};

// Log levels as the core names them (Info, Warning, Error).
using LogFn = std::function<void(int level, const std::string& text)>;

struct StoreCounters {
  uint64_t frames = 0, bytes = 0;  // written
  uint64_t skipped = 0;            // not written: no key frame since the start or a failure
  uint64_t segments = 0;           // begun
  uint64_t deleted = 0;            // removed by retention
  uint64_t failures = 0;           // failure episodes
};

class Store {
public:
  Store(StoreOptions options, Catalog& catalog, LogFn log)
      : options_(std::move(options)), catalog_(catalog), log_(std::move(log)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store() { close(); }

  // Makes the folder, lists every camera's segments into the catalog and
  // repairs each camera's last one; false when the folder cannot be made.
  bool open() {
    if (io.mkdir(options_.folder.c_str(), 0755) != 0 && errno != EEXIST) {
      log_(75, "cannot make " + options_.folder + ": " + std::strerror(errno));
      return false;
    }
    for (const std::string& name : entries(options_.folder)) {
      uint32_t camera = 0;
      if (name.size() == 8 && parseHex(name, camera)) openCamera(camera);
    }
    return true;
  }

  // Writes one frame of `camera`; false when it was not written (no key frame
  // since the start or since a failure: a segment holds whole groups of
  // pictures only). `nowMs` is a steady clock for the sync schedule.
  bool write(uint32_t camera, const Frame& f, const char* payload, uint64_t nowMs) {
    Recording& rec = recordingOf(camera);
    if (f.length > kMaxFrameBytes) {
      // Readers would take it for damage: the group of pictures ends here.
      if (!rec.tooLarge) log_(50, "a frame of " + std::to_string(f.length) + " bytes in " + rec.dir +
                                      " is larger than a segment takes; its group of pictures is not recorded");
      rec.tooLarge = true;
      finish(rec);
      return skip();
    }
    if (f.key()) {
      if (!rec.seg || dueForNewSegment(rec, f.timeMs)) {
        finish(rec);
        if (!begin(rec, f.timeMs)) return skip();
      }
    } else if (!rec.seg) {
      return skip();
    }
    const auto header = encodeFrameHeader(f, payload);
    iovec parts[2] = {{const_cast<unsigned char*>(header.data()), header.size()},
                      {const_cast<char*>(payload), f.length}};
    if (!writeAt(rec.seg.get(), parts, f.length > 0 ? 2 : 1, rec.end)) {
      fail(rec, "write");
      return skip();
    }
    if (f.key()) rec.pending.push_back({f.timeMs, rec.end, f.length});
    rec.end += kFrameHeaderBytes + f.length;
    rec.lastTimeMs = f.timeMs;
    if (!rec.dirty) rec.dirtySinceMs = nowMs;
    rec.dirty = true;
    catalog_.set(camera, rec.start, rec.end + rec.idxEnd);
    ++counters_.frames;
    counters_.bytes += f.length;
    if (rec.failing) {
      rec.failing = false;
      log_(25, "writing " + rec.dir + " again");
    }
    return true;
  }

  // Syncs the segments whose time has come, then keeps the total under MaxBytes.
  void tick(uint64_t nowMs) {
    for (Recording& rec : recordings_)
      if (rec.dirty && nowMs >= rec.dirtySinceMs + options_.syncMs) sync(rec);
    enforceLimit();
  }
  // Milliseconds until tick() has work, or -1 when nothing waits for a sync.
  int64_t nextTickIn(uint64_t nowMs) const {
    int64_t next = -1;
    for (const Recording& rec : recordings_) {
      if (!rec.dirty) continue;
      const uint64_t due = rec.dirtySinceMs + options_.syncMs;
      const int64_t in = due > nowMs ? static_cast<int64_t>(due - nowMs) : 0;
      if (next < 0 || in < next) next = in;
    }
    return next;
  }

  // Syncs and closes every segment; the store may be written again afterwards.
  void close() {
    for (Recording& rec : recordings_) finish(rec);
  }

  const StoreCounters& counters() const { return counters_; }

private:
  struct Recording {
    uint32_t camera = 0;
    std::string dir;
    Fd seg, idx;
    uint64_t start = 0;         // time of the first frame: the segment's name
    uint64_t end = 0;           // end of the last whole frame
    uint64_t idxEnd = 0;        // end of the index
    uint64_t lastTimeMs = 0;    // of the last frame written
    std::vector<IndexEntry> pending;  // key frames written, not yet synced
    bool dirty = false;         // frames written since the last sync
    uint64_t dirtySinceMs = 0;
    bool dirSyncDue = false;    // a new file's name is not synced yet
    bool failing = false;       // said once per failure episode
    bool tooLarge = false;      // said once
  };

  bool skip() {
    ++counters_.skipped;
    return false;
  }

  Recording& recordingOf(uint32_t camera) {
    for (Recording& rec : recordings_)
      if (rec.camera == camera) return rec;
    Recording& rec = recordings_.emplace_back();
    rec.camera = camera;
    rec.dir = cameraFolder(options_.folder, camera);
    return rec;
  }

  bool dueForNewSegment(const Recording& rec, uint64_t timeMs) const {
    return timeMs < rec.lastTimeMs || timeMs - rec.lastTimeMs > kGapMs || timeMs - rec.start >= options_.segmentMs ||
           rec.end >= kMaxSegmentBytes;
  }

  // Starts a segment for a key frame at `timeMs`.
  bool begin(Recording& rec, uint64_t timeMs) {
    if (io.mkdir(rec.dir.c_str(), 0755) == 0) folderSyncDue_ = true;
    else if (errno != EEXIST) return fail(rec, "make");
    uint64_t start = timeMs;
    while (catalog_.contains(rec.camera, start)) ++start;  // two segments in one millisecond
    const std::string segPath = segmentPath(rec.dir, start, "seg");
    const std::string idxPath = segmentPath(rec.dir, start, "idx");
    // A half-made segment goes again: it holds no frame.
    auto abandon = [&](const char* what) {
      const int error = errno;
      rec.seg.reset();
      rec.idx.reset();
      io.unlink(segPath.c_str());
      io.unlink(idxPath.c_str());
      errno = error;
      return fail(rec, what);
    };
    rec.seg = Fd(io.open(segPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!rec.seg) return abandon("create a segment in");
    auto header = encodeSegmentHeader(rec.camera, start);
    iovec part{header.data(), header.size()};
    if (!writeAt(rec.seg.get(), &part, 1, 0)) return abandon("write");
    rec.idx = Fd(io.open(idxPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!rec.idx) return abandon("create an index in");
    auto idxHeader = encodeIndexHeader(rec.camera);
    iovec idxPart{idxHeader.data(), idxHeader.size()};
    if (!writeAt(rec.idx.get(), &idxPart, 1, 0)) return abandon("write");
    rec.start = start;
    rec.end = kSegmentHeaderBytes;
    rec.idxEnd = kIndexHeaderBytes;
    rec.lastTimeMs = timeMs;
    rec.pending.clear();
    rec.dirSyncDue = true;
    catalog_.set(rec.camera, start, rec.end + rec.idxEnd);
    ++counters_.segments;
    return true;
  }

  // Makes the frames written so far durable, then indexes their key frames.
  bool sync(Recording& rec) {
    if (!rec.seg) return true;
    if (io.fdatasync(rec.seg.get()) != 0) return fail(rec, "sync");
    if (rec.dirSyncDue) {
      // The new files' names: a segment whose name is lost is lost whole.
      if ((folderSyncDue_ && !syncDirectory(options_.folder)) || !syncDirectory(rec.dir)) return fail(rec, "sync");
      folderSyncDue_ = false;
      rec.dirSyncDue = false;
    }
    if (!indexPending(rec)) return fail(rec, "index");
    rec.dirty = false;
    return true;
  }

  // Adds the key frames written so far to the index: only once they are synced.
  bool indexPending(Recording& rec) {
    if (rec.pending.empty()) return true;
    std::vector<unsigned char> bytes(rec.pending.size() * kIndexEntryBytes);
    for (size_t i = 0; i < rec.pending.size(); ++i) encodeIndexEntry(&bytes[i * kIndexEntryBytes], rec.pending[i]);
    iovec part{bytes.data(), bytes.size()};
    if (!writeAt(rec.idx.get(), &part, 1, rec.idxEnd)) return false;
    rec.idxEnd += bytes.size();
    rec.pending.clear();
    catalog_.set(rec.camera, rec.start, rec.end + rec.idxEnd);
    return true;
  }

  // Closes the current segment, synced and indexed.
  void finish(Recording& rec) {
    if (!rec.seg) return;
    if (sync(rec) && io.fdatasync(rec.idx.get()) != 0) fail(rec, "sync");
    rec.seg.reset();
    rec.idx.reset();
    rec.dirty = false;
  }

  // A failed call: said once per episode; the segment is closed where its
  // last whole frame ends and the camera waits for its next key frame.
  bool fail(Recording& rec, const char* what) {
    const int error = errno;
    if (!rec.failing) {
      ++counters_.failures;
      rec.failing = true;
      log_(75, std::string("cannot ") + what + " " + rec.dir + ": " + std::strerror(error) +
                   "; its video is dropped until the next key frame");
    }
    if (rec.seg && io.ftruncate(rec.seg.get(), static_cast<off_t>(rec.end)) == 0 && !rec.pending.empty() &&
        io.fdatasync(rec.seg.get()) == 0) {
      indexPending(rec);  // the whole frames keep their entries, if the disk still takes them
    }
    rec.seg.reset();
    rec.idx.reset();
    rec.pending.clear();
    rec.dirty = false;
    return false;
  }

  void enforceLimit() {
    while (catalog_.totalBytes() > options_.maxBytes) {
      uint32_t camera = 0;
      uint64_t start = 0;
      const bool found = catalog_.oldest(
          [this](uint32_t c, uint64_t s) {
            for (const Recording& rec : recordings_)
              if (rec.camera == c && rec.seg && rec.start == s) return true;
            return false;
          },
          camera, start);
      if (!found) return;  // only segments being written are left
      const std::string dir = cameraFolder(options_.folder, camera);
      // The segment first: an index left alone is removed at the next start.
      if (io.unlink(segmentPath(dir, start, "seg").c_str()) != 0 && errno != ENOENT) {
        log_(75, "cannot delete the oldest segment of " + dir + ": " + std::strerror(errno));
        return;
      }
      io.unlink(segmentPath(dir, start, "idx").c_str());
      catalog_.remove(camera, start);
      ++counters_.deleted;
    }
  }

  static bool syncDirectory(const std::string& path) {
    Fd dir(io.open(path.c_str(), O_RDONLY | O_DIRECTORY, 0));
    return dir && io.fsync(dir.get()) == 0;
  }

  static std::vector<std::string> entries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
      while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
      ::closedir(d);
    }
    return names;
  }
  static bool parseHex(const std::string& text, uint32_t& value) {
    value = 0;
    for (char c : text) {
      const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0) return false;
      value = value * 16 + static_cast<uint32_t>(digit);
    }
    return true;
  }

  // Lists one camera's segments into the catalog, removes indexes without
  // their segment, and repairs the last segment (and any without an index).
  void openCamera(uint32_t camera) {
    const std::string dir = cameraFolder(options_.folder, camera);
    std::set<uint64_t> segments, indexes;
    for (const std::string& name : entries(dir)) {
      if (name.size() != 17 || name[13] != '.') continue;
      char* end = nullptr;
      const uint64_t start = std::strtoull(name.c_str(), &end, 10);
      if (end != name.c_str() + 13) continue;
      if (name.compare(14, 3, "seg") == 0) segments.insert(start);
      if (name.compare(14, 3, "idx") == 0) indexes.insert(start);
    }
    for (uint64_t start : indexes)
      if (!segments.count(start)) io.unlink(segmentPath(dir, start, "idx").c_str());
    bool last = true;
    for (auto it = segments.rbegin(); it != segments.rend(); ++it) {
      const uint64_t start = *it;
      if (last || !indexes.count(start)) {
        const Recovered r = recoverSegment(dir, camera, start);
        report(segmentPath(dir, start, "seg"), r);
        if (!r.kept) continue;  // the one before is the last now
        catalog_.set(camera, start, r.bytes);
      } else {
        catalog_.set(camera, start, sizeOf(segmentPath(dir, start, "seg")) + sizeOf(segmentPath(dir, start, "idx")));
      }
      last = false;
    }
  }

  void report(const std::string& path, const Recovered& r) {
    if (r.failed) log_(75, "cannot repair " + path + ": " + std::strerror(r.error));
    if (!r.kept) {
      log_(50, "removed " + path + ": it held no whole frame");
    } else if (r.cutBytes > 0 || r.droppedEntries > 0 || r.addedEntries > 0) {
      log_(50, "repaired " + path + ": cut a torn tail of " + std::to_string(r.cutBytes) + " bytes; index: " +
                   std::to_string(r.droppedEntries) + " entries dropped, " + std::to_string(r.addedEntries) + " added");
    }
  }

  static uint64_t sizeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  }

  const StoreOptions options_;
  Catalog& catalog_;
  LogFn log_;
  std::vector<Recording> recordings_;
  bool folderSyncDue_ = false;
  StoreCounters counters_;
};

}  // namespace diskstore
