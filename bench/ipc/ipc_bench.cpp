// The channel to the parent, side by side with plain socket loops, round
// after round:
// - results, parent to plugin: packets of 1 KiB and 64 KiB written into the
//   pipe and routed through a running core to a real plugin's OnIpcResult,
//   against one thread that reads a socket pair into a 64 KiB buffer and
//   splits the same packets (blocking recv, no event loop);
// - requests, plugin to parent: 1 KiB requests through the event callback
//   from 1 and 4 threads until the parent has read every byte, against the
//   same threads calling send on a socket pair, in bursts of 4 MB and 40 MB.
// Prints packets/s, MB/s and ours/reference per case (medians).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/ipc.h>

#include "core/allocator.h"
#include "core/dvrcore.h"
#include "plugins/plugin.h"
#include "support/core_access.h"
#include "support/probe.h"

namespace {

using namespace hv::core;
using Clock = std::chrono::steady_clock;

constexpr unsigned kSinkId = 3;

std::atomic<int64_t> received{0};
int32_t countResult(const char*, uint32_t) {
  received.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// `count` result packets of `size` bytes for the sink, back to back.
std::string results(std::size_t size, int64_t count) {
  std::string one(size, 'r');
  const IpcHeader h{static_cast<uint32_t>(size), ipcReplyTag(kSinkId), 1, 0};
  std::memcpy(one.data(), &h, sizeof h);
  std::string all;
  all.reserve(size * static_cast<std::size_t>(count));
  for (int64_t i = 0; i < count; ++i) all += one;
  return all;
}

void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    done += static_cast<std::size_t>(n);
  }
}

// A running channel: a core with the sink plugin, attached to one end of a
// socket pair, its I/O context on a thread of its own.
class Rig {
public:
  Rig() {
    probe::reset();
    TpConfig& sink = probe::config("Sink.so");
    sink.info.identifier = kSinkId << 16;
    sink.ipcHook = &countResult;
    dir.install("plugins/Sink.so", LIB_TP_FULL);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    parent = fds[1];
    core = std::make_unique<DvrCore>((dir.path() / "hvcore").string());
    setCore(core.get());
    hv::test::setStoredLevel(*core, 0, 100);  // keep the console quiet
    if (!core->Init(fds[0])) std::abort();
    core->loadPlugins();
    core->openPlugins();
    hv::test::onIoThread(*core, [this] { core->ipcPostRead(); });
    io = std::thread([this] { hv::test::runIo(*core); });
  }
  ~Rig() {
    hv::test::stopIo(*core);
    io.join();
    core->closePlugins();
    core->unloadPlugins();
    core.reset();
    setCore(nullptr);
    ::close(parent);
  }

  probe::TempDir dir;
  std::unique_ptr<DvrCore> core;
  std::thread io;
  int parent = -1;
};

int64_t packetsFor(std::size_t size) { return size >= 65536 ? 2000 : 40000; }

void BM_Results(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int64_t count = packetsFor(size);
  const std::string stream = results(size, count);
  Rig rig;
  for (auto _ : state) {
    received = 0;
    const auto t0 = Clock::now();
    writeAll(rig.parent, stream);
    while (received.load(std::memory_order_relaxed) < count) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(size));
}

// The same packets read and split by a plain blocking loop.
void BM_ResultsReference(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const int64_t count = packetsFor(size);
  const std::string stream = results(size, count);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  int32_t (*deliver)(const char*, uint32_t) = &countResult;  // a call through a pointer, like a plugin's
  std::thread reader([&] {
    std::vector<char> buffer(kIpcMaxPacket);
    uint32_t fill = 0;
    for (;;) {
      const ssize_t n = ::recv(fds[0], buffer.data() + fill, buffer.size() - fill, 0);
      if (n <= 0) return;
      fill += static_cast<uint32_t>(n);
      uint32_t at = 0;
      while (fill - at >= kIpcHeaderSize) {
        uint32_t length;
        std::memcpy(&length, buffer.data() + at, sizeof length);
        if (fill - at < length) break;
        deliver(buffer.data() + at, length);
        at += length;
      }
      std::memmove(buffer.data(), buffer.data() + at, fill - at);
      fill -= at;
    }
  });
  for (auto _ : state) {
    received = 0;
    const auto t0 = Clock::now();
    writeAll(fds[1], stream);
    while (received.load(std::memory_order_relaxed) < count) std::this_thread::yield();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  ::shutdown(fds[1], SHUT_WR);
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * count * static_cast<int64_t>(size));
}

constexpr std::size_t kRequestSize = 1024;
// Requests per run, shared among the threads: a burst of 4 MB, and a flood of
// 40 MB that outruns the one writer thread, so the backlog (plugins never
// wait) grows the heap of every sending thread by megabytes each run.
const int64_t kBursts[] = {4000, 40000};

// Reads from fd until `bytes` have arrived.
void drain(int fd, std::size_t bytes) {
  std::vector<char> buffer(1 << 16);
  std::size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) std::abort();
    got += static_cast<std::size_t>(n);
  }
}

// `threads` long-lived sender threads, as a plugin's threads are; each run
// they send `requests` / threads requests each while the calling thread reads
// them all as the parent.
class Senders {
public:
  template <class SendOne>
  Senders(int threads, int64_t requests, SendOne sendOne) : each_(requests / threads) {
    for (int t = 0; t < threads; ++t)
      threads_.emplace_back([this, sendOne] {
        for (int64_t seen = 0;;) {
          {
            std::unique_lock lock(mutex_);
            cond_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
          }
          for (int64_t i = 0; i < each_; ++i) sendOne();
        }
      });
  }
  ~Senders() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cond_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // One run; returns the seconds until the parent has read every byte.
  double run(int parent) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    cond_.notify_all();
    drain(parent, static_cast<std::size_t>(each_) * threads_.size() * kRequestSize);
    return std::chrono::duration<double>(Clock::now() - t0).count();
  }

private:
  const int64_t each_;
  std::mutex mutex_;
  std::condition_variable cond_;
  int64_t generation_ = 0;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

void BM_Requests(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  Rig rig;
  const std::string request(kRequestSize, 'q');
  Senders senders(threads, state.range(1), [&] {
    EventParms e = makeEvent();
    e.type = kIpc;
    e.deviceId = kSinkId << 16;
    e.data = request.data();
    e.length = kRequestSize;
    if (DvrCore::eventReceiver(&e, nullptr) != 0) std::abort();
  });
  for (auto _ : state) state.SetIterationTime(senders.run(rig.parent));
  state.SetItemsProcessed(state.iterations() * (state.range(1) / threads) * threads);
  state.SetBytesProcessed(state.iterations() * (state.range(1) / threads) * threads * int64_t(kRequestSize));
}

void BM_RequestsReference(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  const std::string request(kRequestSize, 'q');
  {
    Senders senders(threads, state.range(1), [&] {
      if (::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(kRequestSize)) std::abort();
    });
    for (auto _ : state) state.SetIterationTime(senders.run(fds[1]));
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetItemsProcessed(state.iterations() * (state.range(1) / threads) * threads);
  state.SetBytesProcessed(state.iterations() * (state.range(1) / threads) * threads * int64_t(kRequestSize));
}

constexpr int kRounds = 5;

struct Rates {
  double items = 0, bytes = 0;
};

class RateReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      Rates r;
      if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) r.items = it->second.value;
      if (auto it = run.counters.find("bytes_per_second"); it != run.counters.end()) r.bytes = it->second.value;
      rates[run.run_name.function_name + "/" + run.run_name.args] = r;
    }
  }
  std::map<std::string, Rates> rates;
};

std::string name(const char* kind, int round) { return std::string(kind) + "/round:" + std::to_string(round); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One summary line: medians of ours, the reference and their ratio.
void summarise(const RateReporter& reporter, const char* ours, const char* ref, const std::string& arg,
               const char* label) {
  std::vector<double> items, bytes, refItems, ratio;
  for (int round = 1; round <= kRounds; ++round) {
    auto o = reporter.rates.find(name(ours, round) + "/" + arg);
    auto r = reporter.rates.find(name(ref, round) + "/" + arg);
    if (o == reporter.rates.end() || r == reporter.rates.end() || r->second.items == 0) continue;
    items.push_back(o->second.items);
    bytes.push_back(o->second.bytes);
    refItems.push_back(r->second.items);
    ratio.push_back(o->second.items / r->second.items);
  }
  if (items.empty()) return;
  std::printf("%-34s %14.0f %10.1f %16.0f %9.2f\n", label, median(items), median(bytes) / 1e6, median(refItems),
              median(ratio));
}

}  // namespace

int main(int argc, char** argv) {
  hv::core::tuneAllocator();  // as the core does at start-up
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= kRounds; ++round) {
    for (int64_t size : {1024, 65536}) {
      benchmark::RegisterBenchmark(name("ipc-results", round).c_str(), BM_Results)
          ->Arg(size)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(name("ipc-results-reference", round).c_str(), BM_ResultsReference)
          ->Arg(size)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
    }
    for (int64_t requests : kBursts) {
      for (int64_t threads : {1, 4}) {
        const int iterations = requests > 10000 ? 3 : 20;
        benchmark::RegisterBenchmark(name("ipc-requests", round).c_str(), BM_Requests)
            ->Args({threads, requests})->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(name("ipc-requests-reference", round).c_str(), BM_RequestsReference)
            ->Args({threads, requests})->Iterations(iterations)->UseManualTime()->Unit(benchmark::kMillisecond);
      }
    }
  }
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  std::printf("\nmedians over %d rounds\n%-34s %14s %10s %16s %9s\n", kRounds, "case", "ours pkt/s", "ours MB/s",
              "reference pkt/s", "ours/ref");
  summarise(reporter, "ipc-results", "ipc-results-reference", "1024", "results 1 KiB -> plugin");
  summarise(reporter, "ipc-results", "ipc-results-reference", "65536", "results 64 KiB -> plugin");
  for (int64_t requests : kBursts) {
    for (int threads : {1, 4}) {
      const std::string label = "requests 1 KiB, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                                ", " + std::to_string(requests / 1000) + " MB";
      summarise(reporter, "ipc-requests", "ipc-requests-reference",
                std::to_string(threads) + "/" + std::to_string(requests), label.c_str());
    }
  }
  benchmark::Shutdown();
  return 0;
}
