// The test support that touches the core's I/O members: their types need Asio,
// so these are compiled once (io_access.cpp) rather than in every test.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

class DvrCore;

namespace hv::test {

// Runs the step on the core's I/O thread once its context runs (as the core's
// own completions do); from any thread.
void onIoThread(DvrCore& core, std::function<void()> step);

// The I/O context run on the calling thread, for tests that stand in for the
// I/O thread: until stopIo; or, after a restart, one handler within the limit
// (how many ran: 0 or 1); or whatever is ready, without waiting.
void runIo(DvrCore& core);
void stopIo(DvrCore& core);
std::size_t runOneIo(DvrCore& core, std::chrono::milliseconds limit);
void pollIo(DvrCore& core);

// Their state before Init and Run (the constructor's values).
struct IoState {
  bool pipeOpen;
  unsigned readFill;
  std::chrono::steady_clock::time_point memTimerExpiry;
  std::chrono::steady_clock::time_point lowMemorySince;
};
IoState ioState(const DvrCore& core);

// I/O thread: cancels the memory monitor's wait; how many waits it ended (0:
// the monitor was not armed).
std::size_t cancelMemoryMonitor(DvrCore& core);

// Arms the memory monitor as Run does, on the I/O thread: its first check
// runs once the context runs.
void armMemoryMonitor(DvrCore& core);

// The memory monitor's timer completion, as the I/O thread runs it: for a wait
// that expired, or for one that was cancelled.
void completeMemoryCheck(DvrCore& core, bool cancelled = false);

}  // namespace hv::test
