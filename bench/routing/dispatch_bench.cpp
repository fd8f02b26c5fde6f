// End to end through real plugin libraries: a producer plugin's worker thread
// sends live video through the callback, the dispatcher delivers each record
// to 1 or 4 consumer plugins that keep nothing. Side by side, round after
// round, with the intake's reference loop (a mutex/condition-variable hand-off
// that mallocs, copies and frees the payload), each placed two ways: free on
// every CPU of the host, and with all of its threads on one CPU, as on a
// one-core box. A comparison across placements would mostly compare where the
// scheduler put the threads, so each placement has its own ours/reference.
// Prints records/s, ns per delivery and the ratios per case, then the
// resident memory a consumer lagging by 10,000 records of 1 KiB costs. When
// gst-launch-1.0 is on the PATH, a media framework's two-thread queue pipeline
// runs in the same rounds for the same sizes (its own execution time, free
// placement) and ours/framework is printed.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/memstats.h>

#include "core/allocator.h"
#include "core/dvrcore.h"
#include "events/checked_refs.h"
#include "listing.h"
#include "plugins/plugin.h"
#include "support/core_access.h"
#include "support/probe.h"

namespace {

using namespace hv::core;
using Clock = std::chrono::steady_clock;

// ---- the producer's start signal and the consumers' count -------------------

std::mutex gateMutex;
std::condition_variable gateCond;
int roundsAllowed = 0;  // rounds the producer may start
int roundsStarted = 0;
bool gateClosed = false;

bool sendGate() {
  std::unique_lock lock(gateMutex);
  gateCond.wait(lock, [] { return gateClosed || roundsStarted < roundsAllowed; });
  if (gateClosed) return false;
  ++roundsStarted;
  return true;
}

void openGate() {
  {
    std::lock_guard lock(gateMutex);
    ++roundsAllowed;
  }
  gateCond.notify_all();
}

void closeGate() {
  {
    std::lock_guard lock(gateMutex);
    gateClosed = true;
  }
  gateCond.notify_all();
}

// The timing thread sleeps until the last delivery instead of spinning: on a
// two-core host a third runnable thread takes turns with the producer and the
// dispatcher and its spinning is timed as their cost.
class FinishLine {
public:
  void arm(int64_t deliveries) {
    std::lock_guard lock(mutex);
    passed.store(0, std::memory_order_relaxed);
    goal.store(deliveries, std::memory_order_relaxed);
    reached = false;
  }
  void pass() {
    if (passed.fetch_add(1, std::memory_order_relaxed) + 1 != goal.load(std::memory_order_relaxed)) return;
    {
      std::lock_guard lock(mutex);
      reached = true;
    }
    cond.notify_one();
  }
  void wait() {
    std::unique_lock lock(mutex);
    cond.wait(lock, [this] { return reached; });
  }

private:
  std::mutex mutex;
  std::condition_variable cond;
  std::atomic<int64_t> passed{0};
  std::atomic<int64_t> goal{0};
  bool reached = false;
};

FinishLine finish;
int32_t countDelivery(const EventParms*) {
  finish.pass();
  return 0;
}

// A consumer that stops at its first delivery until released.
std::mutex lagMutex;
std::condition_variable lagCond;
bool lagReleased = false;
std::atomic<bool> lagging{false};
int32_t lagDelivery(const EventParms*) {
  if (!lagging.exchange(true)) {
    std::unique_lock lock(lagMutex);
    lagCond.wait(lock, [] { return lagReleased; });
  }
  return 0;
}

// Keeps the calling thread, and every thread it starts meanwhile, on the one
// CPU it runs on, when asked; the whole affinity comes back at the end.
class Placement {
public:
  explicit Placement(bool oneCpu) {
    if (!oneCpu || sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    int cpu = sched_getcpu();
    if (cpu < 0 || !CPU_ISSET(cpu, &saved_)) {
      for (cpu = 0; cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &saved_); ++cpu) {
      }
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~Placement() {
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  Placement(const Placement&) = delete;
  Placement& operator=(const Placement&) = delete;

private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

// A core in a directory of its own with one producer and `consumers` consumer
// plugins, dispatching on a thread of its own.
class Rig {
public:
  Rig(int consumers, uint32_t sendCount, uint32_t sendLength, int32_t (*hook)(const EventParms*)) {
    probe::reset();
    {
      std::lock_guard lock(gateMutex);
      roundsAllowed = roundsStarted = 0;
      gateClosed = false;
    }
    TpConfig& producer = probe::config("Producer.so");
    producer.info.identifier = 0x00050000;
    producer.info.wantsWorkerThread = 1;
    producer.sendGate = &sendGate;
    producer.sendCount = sendCount;
    producer.sendLength = sendLength;
    dir.install("plugins/Producer.so", LIB_TP_FULL);
    for (int i = 0; i < consumers; ++i) {
      const std::string name = "Consumer" + std::to_string(i) + ".so";
      TpConfig& c = probe::config(name);
      c.info.identifier = 0x00100000u + (static_cast<uint32_t>(i) << 16);
      c.info.videoMask = kConsumesLive;
      c.eventHook = hook;
      dir.install("plugins/" + name, LIB_TP_FULL);
    }
    // HVCORE_BENCH_STATUS_PAGE=1: the status page's plugin rides along and
    // counts every record, as it does in the demo.
    if (const char* page = std::getenv("HVCORE_BENCH_STATUS_PAGE"); page != nullptr && *page == '1')
      dir.install("plugins/StatusPI.so", LIB_STATUSPI);
    core = std::make_unique<DvrCore>((dir.path() / "hvcore").string());
    setCore(core.get());
    hv::test::setStoredLevel(*core, 0, 100);  // keep the console quiet
    core->loadPlugins();
    core->openPlugins();
    dispatcher = std::thread([this] { core->dispatchEvents(); });
    // The running core's memory monitor gives free heap back once a second.
    monitor = std::thread([this] {
      std::unique_lock lock(monitorMutex);
      while (!monitorCond.wait_for(lock, std::chrono::seconds(1), [this] { return monitorStop; })) {
        trimFreeHeap();
      }
    });
  }
  ~Rig() {
    {
      std::lock_guard lock(monitorMutex);
      monitorStop = true;
    }
    monitorCond.notify_one();
    monitor.join();
    closeGate();
    core->Stop();
    dispatcher.join();
    core->closePlugins();
    core->unloadPlugins();
    core.reset();
    setCore(nullptr);
  }

  probe::TempDir dir;
  std::unique_ptr<DvrCore> core;
  std::thread dispatcher;
  std::mutex monitorMutex;
  std::condition_variable monitorCond;
  bool monitorStop = false;
  std::thread monitor;
};

constexpr int64_t kRecords = 20000;

void BM_Dispatch(benchmark::State& state) {
  const int consumers = static_cast<int>(state.range(1));
  const Placement placement(state.range(2) != 0);
  Rig rig(consumers, static_cast<uint32_t>(kRecords), static_cast<uint32_t>(state.range(0)), &countDelivery);
  auto run = [&] {
    finish.arm(kRecords * consumers);
    openGate();
    finish.wait();
  };
  // One untimed run first: a core lives long, and the room its queue and heap
  // grow to for a burst is there for the next one.
  run();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// The same with checked mode on: every reference goes through the holder record.
void BM_DispatchChecked(benchmark::State& state) {
  hv::core::checked::setEnabled(true);
  BM_Dispatch(state);
  hv::core::checked::setEnabled(false);
}

// The intake's reference: hand-off plus malloc/copy/free, nothing else.
void BM_Reference(benchmark::State& state) {
  const Placement placement(state.range(1) != 0);
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<EventParms> queue;
  std::vector<char> payload(static_cast<size_t>(state.range(0)), 'v');
  bool quit = false;
  std::thread drain([&] {
    for (;;) {
      EventParms e;
      {
        std::unique_lock lock(mutex);
        cond.wait(lock, [&] { return !queue.empty() || quit; });
        if (queue.empty()) return;
        e = queue.front();
        queue.pop_front();
      }
      std::free(const_cast<char*>(e.data));
      finish.pass();
    }
  });
  auto run = [&] {
    finish.arm(kRecords);
    for (int64_t i = 0; i < kRecords; ++i) {
      EventParms e = makeEvent();
      e.type = kVideo;
      e.flags = kLive;
      e.deviceId = 0x00050000;
      e.length = static_cast<uint32_t>(payload.size());
      if (e.length != 0) {
        char* p = static_cast<char*>(std::malloc(e.length));
        std::memcpy(p, payload.data(), e.length);
        e.data = p;
      }
      {
        std::lock_guard lock(mutex);
        queue.push_back(e);
      }
      cond.notify_one();
    }
    finish.wait();
  };
  run();  // untimed, as for the core
  for (auto _ : state) {
    const auto t0 = Clock::now();
    run();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  {
    std::lock_guard lock(mutex);
    quit = true;
  }
  cond.notify_all();
  drain.join();
}

// ---- the media framework's queue, as a separate process -------------------

constexpr const char* kFramework = "gst-launch-1.0";

bool frameworkInstalled() {
  return std::system("command -v gst-launch-1.0 >/dev/null 2>&1") == 0;
}

// Seconds the pipeline reports for `buffers` buffers of `size` bytes filled
// with zeros and handed through a queue to a second thread; negative when it
// fails.
double frameworkSeconds(int64_t buffers, int64_t size) {
  const std::string command = std::string(kFramework) + " fakesrc num-buffers=" + std::to_string(buffers) +
                              " sizetype=fixed sizemax=" + std::to_string(size) +
                              " filltype=zero ! queue ! fakesink sync=false 2>&1";
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  double seconds = -1;
  char line[512];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    unsigned h = 0, m = 0;
    double s = 0;
    if (std::sscanf(line, "Execution ended after %u:%u:%lf", &h, &m, &s) == 3) seconds = h * 3600.0 + m * 60.0 + s;
  }
  return pclose(out) == 0 ? seconds : -1;
}

void BM_Framework(benchmark::State& state) {
  for (auto _ : state) {
    const double seconds = frameworkSeconds(kRecords, state.range(0));
    if (seconds <= 0) {
      state.SkipWithError("the pipeline failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return -1;
}

// Resident memory while the only consumer sits on its first record and the
// producer queues 10,000 more of 1 KiB behind it.
void reportLaggingConsumer() {
  constexpr uint32_t kLag = 10000;
  lagging = false;
  lagReleased = false;
  Rig rig(1, kLag + 1, 1024, &lagDelivery);
  // Free heap the earlier runs left goes back first, as the monitor would give
  // it back, so that the growth is the lag's own.
  trimFreeHeap();
  const long rssBefore = statusKb("VmRSS:");
  const uint32_t bytesBefore = hvmem::stats.bytes.load();
  openGate();
  while (!probe::waitForCount("Producer.so", "SentAll", 1)) {
  }
  const long rssLagging = statusKb("VmRSS:");
  const uint32_t blocks = hvmem::stats.blocks.load();
  const uint32_t blockBytes = hvmem::stats.bytes.load() - bytesBefore;
  {
    std::lock_guard lock(lagMutex);
    lagReleased = true;
  }
  lagCond.notify_all();
  std::printf("\nconsumer lagging by %u records of 1 KiB: resident %+ld KiB (%ld -> %ld KiB), "
              "%u live blocks holding %u KiB (%.0f%% of the growth), peak resident %ld KiB\n",
              kLag, rssLagging - rssBefore, rssBefore, rssLagging, blocks, blockBytes / 1024,
              rssLagging > rssBefore ? 100.0 * (blockBytes / 1024.0) / double(rssLagging - rssBefore) : 0.0,
              statusKb("VmHWM:"));
}

constexpr int kRounds = 5;
const int64_t kSizes[] = {0, 1024, 65536};

class RateReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.function_name + "/" + run.run_name.args] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

std::string name(const char* kind, int round) { return std::string(kind) + "/round:" + std::to_string(round); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// "1.02 [0.95-1.10]": the median and the range of per-round ratios.
std::string withRange(std::vector<double> v) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[64];
  std::snprintf(text, sizeof text, "%.2f [%.2f-%.2f]", median(v), v.front(), v.back());
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  // As the core does at start-up, so the figures are the product's; the
  // reference loop in this process gets the same settings.
  hv::core::tuneAllocator();
  const bool listing = hv::bench::listingOnly(argc, argv);
  benchmark::Initialize(&argc, argv);
  const bool framework = frameworkInstalled();
  for (int round = 1; round <= kRounds; ++round) {
    for (int64_t size : kSizes) {
      for (int64_t oneCpu : {0, 1}) {
        for (int64_t consumers : {1, 4}) {
          benchmark::RegisterBenchmark(name("dispatch", round).c_str(), BM_Dispatch)
              ->Args({size, consumers, oneCpu})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
          if (oneCpu == 0) {
            benchmark::RegisterBenchmark(name("dispatch-checked", round).c_str(), BM_DispatchChecked)
                ->Args({size, consumers, oneCpu})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
          }
        }
        benchmark::RegisterBenchmark(name("dispatch-reference", round).c_str(), BM_Reference)
            ->Args({size, oneCpu})->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
      if (framework) {
        benchmark::RegisterBenchmark(name("dispatch-framework", round).c_str(), BM_Framework)
            ->Arg(size)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
  if (listing) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Per round, one rate of a kind for a case; nothing when it did not run.
  auto rate = [&](const char* kind, int round, const std::string& args) -> double {
    auto it = reporter.rates.find(name(kind, round) + "/" + args);
    return it == reporter.rates.end() ? 0.0 : it->second;
  };
  std::printf("\nmedians over %d rounds, %lld records per run; ratios are medians of each round's ratio, "
              "[lowest-highest]\ntwo CPUs: every thread free on every CPU; one CPU: every thread on one\n"
              "%-8s %-9s | %-58s | %-44s | %-31s | %s\n"
              "%-8s %-9s | %12s %12s %12s %18s | %12s %12s %18s | %12s %18s | %12s %18s\n",
              kRounds, static_cast<long long>(kRecords), "", "", "two CPUs", "one CPU", "framework (two CPUs)",
              "checked mode (two CPUs)", "payload", "consumers", "ours rec/s", "ns/delivery", "reference/s",
              "ours/ref", "ours rec/s", "reference/s", "ours/ref", "framework/s", "ours/framework", "checked/s",
              "checked/ours");
  for (int64_t size : kSizes) {
    for (int64_t consumers : {1, 4}) {
      const std::string sz = std::to_string(size), n = std::to_string(consumers);
      std::vector<double> ours[2], ref[2], ratio[2], fw, fwRatio, chk, chkRatio;
      for (int round = 1; round <= kRounds; ++round) {
        for (int one = 0; one < 2; ++one) {
          const double o = rate("dispatch", round, sz + "/" + n + "/" + std::to_string(one));
          const double r = rate("dispatch-reference", round, sz + "/" + std::to_string(one));
          if (o <= 0 || r <= 0) continue;
          ours[one].push_back(o);
          ref[one].push_back(r);
          ratio[one].push_back(o / r);
          if (one != 0) continue;
          if (const double c = rate("dispatch-checked", round, sz + "/" + n + "/0"); c > 0) {
            chk.push_back(c);
            chkRatio.push_back(c / o);
          }
          if (const double f = rate("dispatch-framework", round, sz); f > 0) {
            fw.push_back(f);
            fwRatio.push_back(o / f);
          }
        }
      }
      const double twoCpus = median(ours[0]);
      std::printf("%-8lld %-9lld | %12.0f %12.0f %12.0f %18s | %12.0f %12.0f %18s | %12.0f %18s | %12.0f %18s\n",
                  static_cast<long long>(size), static_cast<long long>(consumers), twoCpus,
                  twoCpus > 0 ? 1e9 / (twoCpus * double(consumers)) : 0.0, median(ref[0]), withRange(ratio[0]).c_str(),
                  median(ours[1]), median(ref[1]), withRange(ratio[1]).c_str(), median(fw), withRange(fwRatio).c_str(),
                  median(chk), withRange(chkRatio).c_str());
    }
  }
  if (!framework) std::printf("framework column skipped: %s is not installed\n", kFramework);
  reportLaggingConsumer();
  benchmark::Shutdown();
  return 0;
}
