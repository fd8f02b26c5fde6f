// The periodic work of the memory monitor and the status report: a check and a
// report that are not due (the common case: the timer fires four times a
// second, the dispatcher passes by after every record) and ones that are due.
// Each is shown beside a reference: a bare clock read for the not-due cases,
// the stdio statm read for a due check, and the same line formatted into a
// fresh string and printed for a due report. Prints medians and ratios.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <hvcore/memstats.h>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/memory_monitor.h"
#include "core/readings.h"
#include "log/console.h"
#include "log/log.h"
#include "routing/dispatcher.h"
#include "support/core_access.h"

namespace {

using namespace hv::core;
using std::chrono::steady_clock;

// A steady clock that moves on by `fastStep` at every reading: every check
// (one second) or every report (a minute) is due.
std::atomic<int64_t> fastSteady{1'000'000'000'000};
std::atomic<int64_t> fastStep{0};
steady_clock::time_point fastNow() {
  return steady_clock::time_point(std::chrono::nanoseconds(fastSteady.fetch_add(fastStep.load())));
}

// Fixed counts keep the not-due runs well inside the period in which they are
// not due (half a second for the check, a minute for the report).
constexpr int64_t kNotDueIterations = 2'000'000;

DvrCore& benchCore() {
  static DvrCore* core = [] {
    auto* c = new DvrCore("/nonexistent/hvcore");
    setCore(c);
    // Lines are printed to nowhere and not queued, as once the core stops.
    consoleOut = std::fopen("/dev/null", "w");
    hv::test::set(*c, {.stopping = true});
    return c;
  }();
  return *core;
}

void BM_CheckNotDue(benchmark::State& state) {
  DvrCore& core = benchCore();
  systemReadings = realReadings();
  checkMemory(core);  // the first run, if not done yet
  // The last check half a second ago: due again in half a second.
  hv::test::setLastMemoryCheck(core, steady_clock::now() - std::chrono::milliseconds(500));
  for (auto _ : state) checkMemory(core);
}

void BM_ClockRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(steady_clock::now());
}

void BM_CheckDue(benchmark::State& state) {
  DvrCore& core = benchCore();
  systemReadings = realReadings();
  systemReadings.steadyNow = fastNow;
  fastStep = 1'000'000'000;
  hv::test::setLastMemoryCheck(core, fastNow());
  for (auto _ : state) checkMemory(core);
  systemReadings = realReadings();
  benchmark::DoNotOptimize(memoryInUse.load());
}

// The resident size as the stdio version reads it.
void BM_StatmStdio(benchmark::State& state) {
  const unsigned long page = static_cast<unsigned long>(sysconf(_SC_PAGESIZE));
  for (auto _ : state) {
    unsigned long size = 0, resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f != nullptr) {
      if (std::fscanf(f, "%lu %lu", &size, &resident) != 2) resident = 0;
      std::fclose(f);
    }
    benchmark::DoNotOptimize(resident * page);
  }
}

DispatchState& benchState() {
  static DispatchState s;
  return s;
}

void BM_StatusNotDue(benchmark::State& state) {
  DvrCore& core = benchCore();
  systemReadings = realReadings();
  DispatchState& s = benchState();
  s.lastReport = steady_clock::now();
  for (auto _ : state) statusReport(core, s);
}

void BM_StatusDue(benchmark::State& state) {
  DvrCore& core = benchCore();
  systemReadings = realReadings();
  systemReadings.steadyNow = fastNow;
  fastStep = 60'000'000'000;
  DispatchState& s = benchState();
  for (unsigned slot = 1; slot <= 7; ++slot) hvmem::stats.refs[slot * 30] = slot * 1000;
  for (auto _ : state) {
    s.eventsDispatched = 123456;
    throttledVideo = 1234;
    ipcResultBytes = 150000;
    memoryInUse = 60u << 20;
    statusReport(core, s);
  }
  for (unsigned slot = 1; slot <= 7; ++slot) hvmem::stats.refs[slot * 30] = 0;
  systemReadings = realReadings();
}

// The same line formatted into a new string each time and written by the
// same console writer.
void BM_StatusNaive(benchmark::State& state) {
  DvrCore& core = benchCore();
  for (auto _ : state) {
    std::string line = fmt::format(
        getLoc(),
        "InQ:{:L} events:{:L} idle:{}s throttled[v:{:L} a:{:L}]"
        "\nltm:{:L}us ipc[r:{:L} p:{:L} d:{}] srch[r:{:L} c:{:L} p:{:L} d:{}] cDev:{}"
        "\nmemory[inuse:{}] refblks:{:L}({}) top: {}",
        0u, 123456u, 0u, 1234u, 0u, int64_t{0}, 0u, 0u, formatSize(150000), 0u, 0u, 0u, formatSize(0), 0u,
        formatSize(60 << 20) + " +" + formatSize(4096), 0u, formatSize(0),
        std::string("unknown 7,000, unknown 6,000, unknown 5,000, unknown 4,000, unknown 3,000"));
    core.print(0u, Info, line);
  }
}

constexpr int kRounds = 7;
struct Pair {
  const char* title;
  const char* ours;
  void (*oursFn)(benchmark::State&);
  const char* reference;
  void (*referenceFn)(benchmark::State&);
  bool notDue;
};
const Pair kPairs[] = {
    {"memCheck, not due", "memory_check_not_due", BM_CheckNotDue, "memory_ref_clock_read", BM_ClockRead, true},
    {"memCheck, due (statm)", "memory_check_due", BM_CheckDue, "memory_ref_statm_stdio", BM_StatmStdio, false},
    {"statusReport, not due", "memory_status_not_due", BM_StatusNotDue, "memory_ref_clock_read2", BM_ClockRead, true},
    {"statusReport, due", "memory_status_due", BM_StatusDue, "memory_ref_status_naive", BM_StatusNaive, false},
};

class NsReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.benchmark_name();
      ns[name.substr(0, name.find("/round:"))].push_back(run.GetAdjustedRealTime());
    }
  }
  std::map<std::string, std::vector<double>> ns;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

// Ours and the reference alternate round after round, so that load from
// elsewhere on the machine falls on both sides of each ratio.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= kRounds; ++round) {
    for (const Pair& p : kPairs) {
      const std::string suffix = "/round:" + std::to_string(round);
      auto* a = benchmark::RegisterBenchmark((p.ours + suffix).c_str(), p.oursFn)->UseRealTime();
      auto* b = benchmark::RegisterBenchmark((p.reference + suffix).c_str(), p.referenceFn)->UseRealTime();
      if (p.notDue) {
        a->Iterations(kNotDueIterations);
        b->Iterations(kNotDueIterations);
      }
    }
  }
  NsReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nmedians over %d rounds (ns per call)\n%-24s %12s %12s %10s\n", kRounds, "", "ours", "reference",
              "ours/ref");
  for (const Pair& p : kPairs) {
    const auto o = reporter.ns.find(p.ours);
    const auto r = reporter.ns.find(p.reference);
    if (o == reporter.ns.end() || r == reporter.ns.end()) continue;
    const double a = median(o->second), b = median(r->second);
    std::printf("%-24s %12.1f %12.1f %10.2f   (reference: %s)\n", p.title, a, b, a / b, p.reference);
  }
  benchmark::Shutdown();
  return 0;
}
