// Test helpers around the configuration store: files read and written
// directly, and the store's system calls replaced for the length of a scope.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "config/store_io.h"

namespace hv::test {

// The store's calls as they were when the scope began, back at its end.
class StoreIoScope {
public:
  StoreIoScope() : saved_(hvcfg::detail::io) {}
  StoreIoScope(const StoreIoScope&) = delete;
  StoreIoScope& operator=(const StoreIoScope&) = delete;
  ~StoreIoScope() { hvcfg::detail::io = saved_; }

private:
  hvcfg::detail::StoreIo saved_;
};

// The store's sync behind a gate for the object's life: once armed, the save
// that reaches its sync waits there until the gate opens (at the latest when
// the object goes); unarmed, syncs go through. Made before any thread that
// saves starts, gone after they end. One at a time: the store's calls are
// plain functions.
class SyncGate {
public:
  SyncGate() {
    std::lock_guard lock(mutex_);
    armed_ = held_ = open_ = false;
    hvcfg::detail::io.fsync = &sync;
  }
  SyncGate(const SyncGate&) = delete;
  SyncGate& operator=(const SyncGate&) = delete;
  ~SyncGate() { open(); }

  void arm() {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  // Whether a save is waiting at the gate, within `limit`.
  bool waitUntilHeld(std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return cond_.wait_for(lock, limit, [] { return held_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    cond_.notify_all();
  }

private:
  static int sync(int fd) {
    {
      std::unique_lock lock(mutex_);
      if (armed_) {
        held_ = true;
        cond_.notify_all();
        cond_.wait(lock, [] { return open_; });
      }
    }
    return hvcfg::detail::kSystemIo.fsync(fd);
  }

  StoreIoScope scope_;
  static inline std::mutex mutex_;
  static inline std::condition_variable cond_;
  static inline bool armed_ = false, held_ = false, open_ = false;
};

// A fresh directory on tmpfs when there is one, removed with the object. For
// tests that simulate power cuts or kill processes: what they check does not
// depend on the disk, and thousands of saves there are quick.
class ScratchDir {
public:
  ScratchDir() {
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    std::string templ = (base / "hvcore-config-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// The file's bytes, or nothing when it does not exist.
inline std::optional<std::string> contents(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void put(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::filesystem::path pendingOf(const std::filesystem::path& file) {
  return std::filesystem::path(file.string() + ".pending");
}

}  // namespace hv::test
