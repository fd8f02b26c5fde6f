// Steady state allocates nothing: a due status report once its scratch storage
// has its capacity, and the memory check after its first run. Every operator
// new of this binary is counted while `counting` is set.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>


#include <hvcore/memstats.h>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/fake_readings.h"
#include "log/console.h"
#include "routing/dispatcher.h"
#include "support/core_access.h"
#include "support/wait_until.h"

namespace {
std::atomic<bool> counting{false};
std::atomic<unsigned> allocations{0};

void* counted(std::size_t size, std::size_t align = 0) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                              : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return counted(size); }
void* operator new[](std::size_t size) { return counted(size); }
void* operator new(std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return counted(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return counted(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& t) noexcept { return operator new(size, t); }
// The pairs to the replacements above, which take their memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace hv::core;
using namespace std::chrono_literals;
using hv::test::FakeReadings;

class SteadyState : public ::testing::Test {
protected:
  void SetUp() override {
    out = std::tmpfile();
    savedOut = consoleOut;
    consoleOut = out;
    setCore(&core);
  }
  void TearDown() override {
    setCore(nullptr);
    consoleOut = savedOut;
    std::fclose(out);
  }
  long consoleSize() {
    std::fflush(out);
    return std::ftell(out);
  }
  // Allocations made while `work` runs.
  template <class Work>
  static unsigned allocationsIn(Work&& work) {
    allocations = 0;
    counting = true;
    work();
    counting = false;
    return allocations.load();
  }

  FakeReadings readings;
  DvrCore core{"/nonexistent/hvcore"};
  std::FILE* out = nullptr;
  std::FILE* savedOut = nullptr;
};

TEST_F(SteadyState, DueStatusReportAllocatesNothing) {
  // Stopping, the line is printed and handed to the log plugin directly: what
  // is measured is the report itself. (Queued, a line costs what every queued
  // record costs: its payload block and the queue's storage.)
  hv::test::set(core, {.stopping = true});
  DispatchState state;
  state.lastReport = FakeReadings::steadyNow() - kStatusPeriod;
  for (unsigned slot = 1; slot <= 7; ++slot) hvmem::stats.refs[slot * 30] += slot * 1000;
  hvmem::stats.refs[0] += 12;
  ipcResultBytes = 150000;
  searchResultBytes = 1536000;
  memoryInUse = 200u << 20;

  statusReport(core, state);  // the first report grows the per-thread buffers
  const long first = consoleSize();
  ASSERT_GT(first, 0);

  for (int minute = 1; minute <= 3; ++minute) {
    SCOPED_TRACE(minute);
    memoryInUse = (200u << 20) + 4096u * static_cast<unsigned>(minute);  // a change to print
    throttledVideo = 123456;
    ipcResultBytes = 150000;
    FakeReadings::advance(kStatusPeriod);
    const long before = consoleSize();
    EXPECT_EQ(allocationsIn([&] { statusReport(core, state); }), 0u);
    EXPECT_GT(consoleSize(), before) << "no line was written";
  }

  FakeReadings::advance(1s);
  EXPECT_EQ(allocationsIn([&] { statusReport(core, state); }), 0u) << "not due";

  hv::test::setStoredLevel(core, 0, 50);
  FakeReadings::advance(kStatusPeriod);
  EXPECT_EQ(allocationsIn([&] { statusReport(core, state); }), 0u) << "due, nothing written";

  for (unsigned slot = 1; slot <= 7; ++slot) hvmem::stats.refs[slot * 30] -= slot * 1000;
  hvmem::stats.refs[0] -= 12;
}

TEST_F(SteadyState, MemoryCheckAllocatesNothingAfterItsFirstRun) {
  // Every timer completion runs a full check on the real resident size: the
  // steady clock moves a second at each reading.
  FakeReadings::realResident = true;
  FakeReadings::steadyStep = std::chrono::nanoseconds(1s).count();
  // Armed before the context runs, so that run() does not find it idle.
  hv::test::armMemoryMonitor(core);
  std::thread io([this] { hv::test::runIo(core); });

  const bool warmedUp = hv::test::waitUntil([] { return FakeReadings::residentReads.load() >= 2; });
  unsigned counted = 0;
  bool measured = false;
  if (warmedUp) {
    counted = allocationsIn([&] {
      const unsigned from = FakeReadings::residentReads.load();
      const auto deadline = std::chrono::steady_clock::now() + hv::test::kWaitLimit;
      while (FakeReadings::residentReads.load() < from + 4 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      measured = FakeReadings::residentReads.load() >= from + 4;
    });
  }
  core.Stop();
  hv::test::stopIo(core);
  io.join();
  hv::test::giveBackQueued(core);  // the first run's limits line

  ASSERT_TRUE(warmedUp);
  ASSERT_TRUE(measured);
  EXPECT_EQ(counted, 0u);
  EXPECT_GT(memoryInUse.load(), 0u);
  EXPECT_FALSE(hv::test::switches(core).throttling) << "the test process is far below 190 MiB";
}

}  // namespace
