// Records per second from one producer through the event callback into the
// queue and out again on a draining thread that gives back the core's
// reference, next to a minimal loop doing only what any design must: hand a
// record over with a mutex and a condition variable, and malloc/copy/free its
// payload. Prints ours / reference per payload size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/event.h>

#include "core/dvrcore.h"
#include "listing.h"

namespace {

using namespace hv::core;

EventParms liveVideo(const std::vector<char>& payload) {
  EventParms e = makeEvent();
  e.type = kVideo;
  e.flags = kLive;
  e.deviceId = 0x00070001;
  e.data = payload.empty() ? nullptr : payload.data();
  e.length = static_cast<uint32_t>(payload.size());
  return e;
}

// Runs the producer loop; the last iteration also waits for the drain, so the
// figure is records through the whole hand-off, not just into the queue.
template <class Produce, class Drained>
void produce(benchmark::State& state, Produce&& one, Drained&& drained) {
  int64_t n = 0;
  for (auto _ : state) {
    one();
    if (++n == static_cast<int64_t>(state.max_iterations)) {
      while (!drained(n)) std::this_thread::yield();
    }
  }
  state.SetItemsProcessed(n);
}

void BM_Intake(benchmark::State& state) {
  static DvrCore core("/nonexistent/hvcore");
  setCore(&core);
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'v');
  std::atomic<int64_t> taken{0};
  std::atomic<bool> quit{false};

  std::thread drain([&] {
    for (;;) {
      EventParms e;
      {
        hv::core::UniqueLock lock(core.queueMutex);
        lock.wait(core.queueCond, [&] { return !core.eventQueue.empty() || quit.load(); });
        if (core.eventQueue.empty()) return;
        e = core.eventQueue.front();
        core.eventQueue.pop_front();
      }
      core.decRef(e.data, 0);
      taken.fetch_add(1, std::memory_order_release);
    }
  });

  produce(
      state,
      [&] {
        EventParms e = liveVideo(payload);
        benchmark::DoNotOptimize(DvrCore::eventReceiver(&e, nullptr));
      },
      [&](int64_t n) { return taken.load(std::memory_order_acquire) == n; });

  {
    std::lock_guard lock(core.queueMutex);
    quit = true;
  }
  core.queueCond.notify_all();
  drain.join();
}

struct Reference {
  std::mutex mutex;
  std::condition_variable cond;
  std::deque<EventParms> queue;
};

void BM_Reference(benchmark::State& state) {
  Reference ref;
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'v');
  std::atomic<int64_t> taken{0};
  std::atomic<bool> quit{false};

  std::thread drain([&] {
    for (;;) {
      EventParms e;
      {
        std::unique_lock lock(ref.mutex);
        ref.cond.wait(lock, [&] { return !ref.queue.empty() || quit.load(); });
        if (ref.queue.empty()) return;
        e = ref.queue.front();
        ref.queue.pop_front();
      }
      std::free(const_cast<char*>(e.data));
      taken.fetch_add(1, std::memory_order_release);
    }
  });

  produce(
      state,
      [&] {
        EventParms e = liveVideo(payload);
        EventParms copy = e;
        copy.data = nullptr;
        if (e.length != 0) {
          char* p = static_cast<char*>(std::malloc(e.length));
          std::memcpy(p, e.data, e.length);
          copy.data = p;
        }
        {
          std::lock_guard lock(ref.mutex);
          ref.queue.push_back(copy);
        }
        ref.cond.notify_one();
      },
      [&](int64_t n) { return taken.load(std::memory_order_acquire) == n; });

  {
    std::lock_guard lock(ref.mutex);
    quit = true;
  }
  ref.cond.notify_all();
  drain.join();
}

// The same work with the draining done on the producer's own thread: the CPU
// cost per record without the wake-ups, which dominate the two-thread figures
// and make them swing with machine load.
void BM_IntakeInline(benchmark::State& state) {
  static DvrCore core("/nonexistent/hvcore");
  setCore(&core);
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    EventParms e = liveVideo(payload);
    benchmark::DoNotOptimize(DvrCore::eventReceiver(&e, nullptr));
    {
      std::lock_guard lock(core.queueMutex);
      e = core.eventQueue.front();
      core.eventQueue.pop_front();
    }
    core.decRef(e.data, 0);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ReferenceInline(benchmark::State& state) {
  Reference ref;
  std::vector<char> payload(static_cast<std::size_t>(state.range(0)), 'v');
  for (auto _ : state) {
    EventParms e = liveVideo(payload);
    EventParms copy = e;
    copy.data = nullptr;
    if (e.length != 0) {
      char* p = static_cast<char*>(std::malloc(e.length));
      std::memcpy(p, e.data, e.length);
      copy.data = p;
    }
    {
      std::lock_guard lock(ref.mutex);
      ref.queue.push_back(copy);
    }
    ref.cond.notify_one();
    {
      std::lock_guard lock(ref.mutex);
      e = ref.queue.front();
      ref.queue.pop_front();
    }
    std::free(const_cast<char*>(e.data));
  }
  state.SetItemsProcessed(state.iterations());
}

constexpr int64_t kIterations = 100000;
constexpr int kRounds = 11;
const int64_t kSizes[] = {0, 1024, 65536};

// Collects records/s of every run by name.
class RateReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.benchmark_name()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

std::string runName(const char* kind, int round) {
  return std::string(kind) + "/round:" + std::to_string(round);
}

// The name the library reports for a registered run.
std::string reportedName(const char* kind, int round, int64_t size) {
  return runName(kind, round) + "/" + std::to_string(size) + "/iterations:" + std::to_string(kIterations)
         + "/real_time";
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void printTable(const RateReporter& reporter, const char* title, const char* ours, const char* reference) {
  std::printf("\n%s, medians over %d rounds\n%-10s %16s %16s %8s\n", title, kRounds, "payload",
              "ours rec/s", "reference rec/s", "ours/ref");
  for (int64_t size : kSizes) {
    std::vector<double> o, r, ratio;
    for (int round = 1; round <= kRounds; ++round) {
      auto a = reporter.rates.find(reportedName(ours, round, size));
      auto b = reporter.rates.find(reportedName(reference, round, size));
      if (a == reporter.rates.end() || b == reporter.rates.end()) continue;
      o.push_back(a->second);
      r.push_back(b->second);
      ratio.push_back(a->second / b->second);
    }
    std::printf("%-10lld %16.0f %16.0f %8.2f\n", static_cast<long long>(size), median(o), median(r),
                median(ratio));
  }
}

}  // namespace

// Ours and the reference run alternately, round after round, so that a change
// in machine load between runs hits both; the ratio is taken per round.
int main(int argc, char** argv) {
  const bool listing = hv::bench::listingOnly(argc, argv);
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= kRounds; ++round) {
    for (int64_t size : kSizes) {
      benchmark::RegisterBenchmark(runName("intake", round).c_str(), BM_Intake)
          ->Arg(size)->Iterations(kIterations)->UseRealTime();
      benchmark::RegisterBenchmark(runName("reference", round).c_str(), BM_Reference)
          ->Arg(size)->Iterations(kIterations)->UseRealTime();
      benchmark::RegisterBenchmark(runName("intake-inline", round).c_str(), BM_IntakeInline)
          ->Arg(size)->Iterations(kIterations)->UseRealTime();
      benchmark::RegisterBenchmark(runName("reference-inline", round).c_str(), BM_ReferenceInline)
          ->Arg(size)->Iterations(kIterations)->UseRealTime();
    }
  }
  if (listing) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  printTable(reporter, "drained by another thread", "intake", "reference");
  printTable(reporter, "drained on the producer's thread", "intake-inline", "reference-inline");
  benchmark::Shutdown();
  return 0;
}
