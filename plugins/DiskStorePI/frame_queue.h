// DiskStorePI's hand-over from the dispatcher to the writer thread: a ring of
// kept frames bounded in count and bytes. offer() runs on the dispatcher (the
// cameras' drop state is its alone); take() and done() on the writer. When
// the ring is full a camera's frames are dropped up to its next key frame
// that fits, so the writer only ever sees whole groups of pictures.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace diskstore {

struct Queued {
  const char* data = nullptr;  // a payload reference the plugin keeps until the writer is done
  uint32_t length = 0;
  uint32_t camera = 0;
  uint64_t timeMs = 0;
  uint8_t kind = 0;
  bool key() const { return (kind & 3u) == 1; }
};

class FrameQueue {
public:
  FrameQueue(size_t slots, uint64_t maxBytes) : ring_(slots > 0 ? slots : 1), maxBytes_(maxBytes) {}

  // What became of an offered frame.
  struct Verdict {
    bool queued = false;        // kept: the writer gives the payload back
    bool dropBegins = false;    // the first frame dropped of an episode for this camera
    bool dropEnds = false;      // the camera's first key frame queued after an episode
    uint64_t dropped = 0;       // with dropEnds: frames dropped in the episode
  };

  // Dispatcher thread. Until a camera's first key frame, its frames are
  // skipped without an episode (a segment starts with a key frame).
  Verdict offer(const Queued& f) {
    Camera& c = cameraOf(f.camera);
    Verdict v;
    if (c.waitingForKey && !f.key()) {
      if (c.dropping) ++c.dropped;
      return v;
    }
    if (!push(f)) {
      v.dropBegins = !c.dropping;
      if (!c.dropping) c.dropped = 0;
      c.dropping = true;
      c.waitingForKey = true;
      ++c.dropped;
      return v;
    }
    c.waitingForKey = false;
    if (c.dropping) {
      v.dropEnds = true;
      v.dropped = c.dropped;
      c.dropping = false;
      totalDropped_ += c.dropped;
    }
    v.queued = true;
    return v;
  }
  // Dispatcher thread: frames dropped in episodes that have ended or are going on.
  uint64_t dropped() const {
    uint64_t n = totalDropped_;
    for (const Camera& c : cameras_)
      if (c.dropping) n += c.dropped;
    return n;
  }

  enum Taken { kFrame, kTimeout, kClosed };
  // Writer thread: the oldest frame, waiting up to `wait`; kClosed once
  // close() was called and the ring is empty.
  Taken take(Queued& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, wait, [this] { return count_ > 0 || closed_; })) return kTimeout;
    if (count_ == 0) return kClosed;
    out = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --count_;
    return kFrame;
  }
  // Writer thread: a taken frame is written and given back; its bytes leave the bound.
  void done(uint32_t length) {
    std::lock_guard lock(mutex_);
    bytes_ -= length;
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_.notify_one();
  }

private:
  struct Camera {
    uint32_t id = 0;
    bool waitingForKey = true;
    bool dropping = false;
    uint64_t dropped = 0;
  };

  Camera& cameraOf(uint32_t id) {
    for (Camera& c : cameras_)
      if (c.id == id) return c;
    Camera& c = cameras_.emplace_back();
    c.id = id;
    return c;
  }

  // A frame larger than the whole bound still goes into an empty ring, so
  // that a big key frame is never refused for good.
  bool push(const Queued& f) {
    {
      std::lock_guard lock(mutex_);
      if (count_ == ring_.size() || (bytes_ > 0 && bytes_ + f.length > maxBytes_)) return false;
      ring_[(head_ + count_) % ring_.size()] = f;
      ++count_;
      bytes_ += f.length;
    }
    wake_.notify_one();
    return true;
  }

  std::mutex mutex_;  // guards the ring, bytes_ and closed_
  std::condition_variable wake_;
  std::vector<Queued> ring_;
  size_t head_ = 0, count_ = 0;
  uint64_t bytes_ = 0;  // queued and being written
  const uint64_t maxBytes_;
  bool closed_ = false;

  // Dispatcher thread only.
  std::vector<Camera> cameras_;
  uint64_t totalDropped_ = 0;
};

}  // namespace diskstore
