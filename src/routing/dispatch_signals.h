// What the dispatcher and the I/O thread's monitor tick tell each other
// without a lock: which plugin call the dispatcher is inside, and whether a
// status report is due.
#pragma once

#include <atomic>
#include <cstdint>

namespace hv::core {

// The dispatcher's call word outside any plugin call (dispatcherCallWord in
// routing/dispatcher.h makes the others).
inline constexpr uint32_t kOutsidePlugins = 0;

class DispatchSignals {
public:
  // Dispatcher (main thread): stored before each delivery, cleared after a
  // record's last one. Relaxed: the reader wants a recent word, not an order.
  void enter(uint32_t word) noexcept { call_.store(word, std::memory_order_relaxed); }
  void leave() noexcept { call_.store(kOutsidePlugins, std::memory_order_relaxed); }
  // Any thread (the stall watch): the call the dispatcher is in now.
  uint32_t call() const noexcept { return call_.load(std::memory_order_relaxed); }

  // I/O thread, on the monitor's tick: the status report may run again.
  void statusDue() noexcept { statusDue_.store(true, std::memory_order_relaxed); }
  // Dispatcher: true once after each tick. A record in between pays a relaxed
  // load, not a clock read.
  bool takeStatusDue() noexcept {
    if (!statusDue_.load(std::memory_order_relaxed)) return false;
    statusDue_.store(false, std::memory_order_relaxed);
    return true;
  }
  // Any thread (tests): whether a tick has come since the dispatcher last took it.
  bool statusIsDue() const noexcept { return statusDue_.load(std::memory_order_relaxed); }

private:
  std::atomic<uint32_t> call_{kOutsidePlugins};
  std::atomic<bool> statusDue_{true};
};

}  // namespace hv::core
