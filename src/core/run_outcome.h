// Whether Run ended because one of its steps (or the I/O thread) failed rather
// than on request; main then exits with a status of its own.
#pragma once

#include <atomic>

namespace hv::core {

class RunOutcome {
public:
  // Any thread: the run is failing (Run's failure handlers, the I/O thread).
  void failed() noexcept { failed_.store(true); }
  // Any thread; main reads it once Run has returned.
  bool hasFailed() const noexcept { return failed_.load(); }

private:
  std::atomic<bool> failed_{false};
};

}  // namespace hv::core
