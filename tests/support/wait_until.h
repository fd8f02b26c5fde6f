// Bounded waiting for concurrency tests: a test that waits on another thread
// fails after the deadline instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace hv::test {

inline constexpr std::chrono::seconds kWaitLimit{10};

// Polls `done` until it holds or the limit passes; returns its last value.
template <class Pred>
bool waitUntil(Pred done, std::chrono::steady_clock::duration limit = kWaitLimit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace hv::test

#include <atomic>
#include <functional>
#include <utility>

namespace hv::test {

// A thread running one task. finish() waits a bounded time for the task to
// end; a task that is stuck is detached (the test has failed by then) so the
// suite goes on instead of hanging in join().
class Worker {
public:
  explicit Worker(std::function<void()> task)
      : thread_([this, task = std::move(task)] {
          task();
          done_.store(true);
        }) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;
  ~Worker() { finish(); }

  bool done() const { return done_.load(); }

  bool finish() {
    if (!thread_.joinable()) return done();
    if (waitUntil([this] { return done(); })) {
      thread_.join();
      return true;
    }
    thread_.detach();
    return false;
  }

private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace hv::test
