// The core's mutexes and their scope objects: std::mutex and std::shared_mutex
// with the thread-safety attributes libstdc++ lacks, so that clang can check
// what each lock guards. Inline and the size of the std types they wrap; with
// gcc they are the std types under another name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/thread_annotations.h"

namespace hv::core {

class CAPABILITY("mutex") Mutex {
public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
  friend class UniqueLock;
  std::mutex mutex_;
};
static_assert(sizeof(Mutex) == sizeof(std::mutex));

// Held exclusively by one writer, or shared by readers.
class CAPABILITY("shared mutex") SharedMutex {
public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mutex_.try_lock(); }
  void lock_shared() ACQUIRE_SHARED() { mutex_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mutex_.unlock_shared(); }
  bool try_lock_shared() TRY_ACQUIRE_SHARED(true) { return mutex_.try_lock_shared(); }

private:
  std::shared_mutex mutex_;
};
static_assert(sizeof(SharedMutex) == sizeof(std::shared_mutex));

// std::lock_guard: holds a Mutex (or a SharedMutex exclusively) for its scope.
template <class M>
class SCOPED_CAPABILITY LockGuard {
public:
  explicit LockGuard(M& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~LockGuard() RELEASE() { mutex_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

private:
  M& mutex_;
};

// std::shared_lock: holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY SharedLock {
public:
  explicit SharedLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : mutex_(mutex) { mutex_.lock_shared(); }
  ~SharedLock() RELEASE() { mutex_.unlock_shared(); }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;

private:
  SharedMutex& mutex_;
};

// std::unique_lock on a Mutex: may be let go and taken again inside its scope,
// and waits on a std::condition_variable. A predicate that reads guarded
// members says so: [&]() REQUIRES(m) { ... } (the analysis checks a lambda's
// body as a function of its own).
class SCOPED_CAPABILITY UniqueLock {
public:
  explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() ACQUIRE() { lock_.lock(); }
  void unlock() RELEASE() { lock_.unlock(); }

  template <class Pred>
  void wait(std::condition_variable& cond, Pred done) {
    cond.wait(lock_, std::move(done));
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(std::condition_variable& cond, const std::chrono::duration<Rep, Period>& timeout, Pred done) {
    return cond.wait_for(lock_, timeout, std::move(done));
  }
  template <class Clock, class Duration, class Pred>
  bool waitUntil(std::condition_variable& cond, const std::chrono::time_point<Clock, Duration>& deadline, Pred done) {
    return cond.wait_until(lock_, deadline, std::move(done));
  }

private:
  std::unique_lock<std::mutex> lock_;
};
static_assert(sizeof(UniqueLock) == sizeof(std::unique_lock<std::mutex>));

}  // namespace hv::core
