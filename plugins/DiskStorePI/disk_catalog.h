// DiskStorePI's catalog: which segments each camera has on disk and their
// sizes. The writer thread adds, grows and deletes segments; search threads
// take a camera's list. Any thread, under the catalog's own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace diskstore {

class Catalog {
public:
  // A segment of `bytes` (segment and index together) beginning at `startMs`.
  void set(uint32_t camera, uint64_t startMs, uint64_t bytes) {
    std::lock_guard lock(mutex_);
    uint64_t& size = cameras_[camera][startMs];
    total_ = total_ - size + bytes;
    size = bytes;
  }
  void remove(uint32_t camera, uint64_t startMs) {
    std::lock_guard lock(mutex_);
    auto c = cameras_.find(camera);
    if (c == cameras_.end()) return;
    auto s = c->second.find(startMs);
    if (s == c->second.end()) return;
    total_ -= s->second;
    c->second.erase(s);
    if (c->second.empty()) cameras_.erase(c);
  }
  bool contains(uint32_t camera, uint64_t startMs) const {
    std::lock_guard lock(mutex_);
    auto c = cameras_.find(camera);
    return c != cameras_.end() && c->second.count(startMs) != 0;
  }
  // The camera's segments, oldest first, by the time of their first frame.
  std::vector<uint64_t> segments(uint32_t camera) const {
    std::vector<uint64_t> starts;
    std::lock_guard lock(mutex_);
    if (auto c = cameras_.find(camera); c != cameras_.end())
      for (const auto& [start, bytes] : c->second) starts.push_back(start);
    return starts;
  }
  uint64_t totalBytes() const {
    std::lock_guard lock(mutex_);
    return total_;
  }
  size_t cameraCount() const {
    std::lock_guard lock(mutex_);
    return cameras_.size();
  }
  size_t segmentCount() const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& c : cameras_) n += c.second.size();
    return n;
  }
  // The oldest segment of any camera that `inUse` does not claim; false when
  // there is none.
  bool oldest(const std::function<bool(uint32_t, uint64_t)>& inUse, uint32_t& camera, uint64_t& startMs) const {
    std::lock_guard lock(mutex_);
    bool found = false;
    for (const auto& [id, segments] : cameras_) {
      for (const auto& [start, bytes] : segments) {
        if (inUse(id, start)) continue;
        if (!found || start < startMs) {
          camera = id;
          startMs = start;
          found = true;
        }
        break;  // a camera's later segments are younger
      }
    }
    return found;
  }

private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::map<uint64_t, uint64_t>> cameras_;  // camera -> first frame ms -> bytes
  uint64_t total_ = 0;
};

}  // namespace diskstore
