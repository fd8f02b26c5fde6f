// Records per second from one producer through the event callback into the
// queue and out again on a draining thread that gives back the core's
// reference, next to a minimal loop doing only what any design must: hand a
// record over with a mutex and a condition variable, and malloc/copy/free its
// payload. Prints ours / reference per payload size.
#include <benchmark/benchmark.h>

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
        std::unique_lock lock(core.queueMutex);
        core.queueCond.wait(lock, [&] { return !core.eventQueue.empty() || quit.load(); });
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
        std::lock_guard lock(ref.mutex);
        ref.queue.push_back(copy);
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

constexpr int64_t kIterations = 200000;

BENCHMARK(BM_Intake)->Arg(0)->Arg(1024)->Arg(65536)->Iterations(kIterations)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();
BENCHMARK(BM_Reference)->Arg(0)->Arg(1024)->Arg(65536)->Iterations(kIterations)->Repetitions(5)
    ->ReportAggregatesOnly(true)->UseRealTime();

// Keeps the median records/s of every run for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.aggregate_name != "median") continue;
      auto it = run.counters.find("items_per_second");
      if (it != run.counters.end()) rates[run.run_name.str()] = it->second.value;
    }
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n%-10s %16s %16s %8s\n", "payload", "ours rec/s", "reference rec/s", "ratio");
  for (const char* size : {"0", "1024", "65536"}) {
    const std::string suffix = std::string("/") + size + "/iterations:" + std::to_string(kIterations)
                               + "/repeats:5/real_time";
    auto ours = reporter.rates.find("BM_Intake" + suffix);
    auto ref = reporter.rates.find("BM_Reference" + suffix);
    if (ours == reporter.rates.end() || ref == reporter.rates.end()) continue;
    std::printf("%-10s %16.0f %16.0f %8.2f\n", size, ours->second, ref->second, ours->second / ref->second);
  }
  benchmark::Shutdown();
  return 0;
}
