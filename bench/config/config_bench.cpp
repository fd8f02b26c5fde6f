// The configuration's costs, each beside a reference in the same run:
// - the dispatcher's configuration updater on 4 KB configuration events that
//   are not deltas, against parsing such an event (what recognising a delta
//   would cost without the two bounded searches);
// - postConfig with 20 plugins, with the file calls stubbed (the publication
//   itself: time and heap allocations) and with the real save;
// - a save of a 4 KB file through the store, with and without the directory
//   sync, against an in-place write with fsync.
// Rounds alternate ours and the reference so that machine load hits both;
// the table gives medians over the rounds.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <hvcore/config_store.h>

#include "config/store_io.h"
#include "core/dvrcore.h"
#include "plugins/plugin.h"
#include "support/core_access.h"
#include "xml/xml.h"

// Every heap allocation of the process, for allocations per publication.
static std::atomic<uint64_t> heapAllocations{0};

void* operator new(std::size_t size) {
  heapAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using namespace hv::core;

// A plugin's configuration document of about 4 KB, with neither delta mark.
std::string cameraDocument() {
  std::string text = "<?xml version=\"1.0\"?><hDVR><Cameras>";
  for (int i = 0; text.size() < 4000; ++i) {
    text += "<Camera ID=\"" + std::to_string(i) + "\" Name=\"Camera " + std::to_string(i) +
            "\" Url=\"rtsp://10.0.0." + std::to_string(i) + "/stream1\" Fps=\"25\" Enabled=\"1\"/>";
  }
  return text + "</Cameras></hDVR>";
}

EventParms configEvent(const std::string& text) {
  EventParms e = makeEvent();
  e.type = kConfig;
  e.flags = kLive | kXmlPayload;
  e.deviceId = 0x00050000;
  e.data = text.data();
  e.length = static_cast<uint32_t>(text.size());
  return e;
}

// A core in a scratch working directory, with 20 plugins to list.
struct BenchCore {
  BenchCore() : dir(fs::temp_directory_path() / ("hvcore-config-bench-" + std::to_string(::getpid()))) {
    fs::create_directories(dir);
    previous = fs::current_path();
    fs::current_path(dir);
    setCore(&core);
    for (int i = 0; i < 20; ++i) {
      auto p = Plugin::CreateAndLoad("/nonexistent/Plugin" + std::to_string(i) + "PI.so", &DvrCore::eventReceiver, "");
      p->info.identifier = static_cast<uint32_t>(i + 2) << 16;
      p->loadTime = 2'000'000 + i;
      p->openTime = 1'000'000;
      p->loadCode = 0;
      hv::test::addPlugin(core, std::move(p));
    }
  }
  ~BenchCore() {
    drain();
    setCore(nullptr);
    fs::current_path(previous);
    fs::remove_all(dir);
  }
  void drain() { hv::test::giveBackQueued(core); }
  fs::path dir;
  fs::path previous;
  DvrCore core{"/opt/hv/hvcore"};
};

BenchCore& benchCore() {
  static BenchCore c;
  return c;
}

// ---- the updater -------------------------------------------------------------

void BM_Update(benchmark::State& state) {
  DvrCore& core = benchCore().core;
  const std::string text = cameraDocument();
  const EventParms e = configEvent(text);
  for (auto _ : state) {
    core.updateConfig(e);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_UpdateParseRef(benchmark::State& state) {
  const std::string text = cameraDocument();
  for (auto _ : state) {
    xmlDocument doc;
    doc.parse(text);
    benchmark::DoNotOptimize(doc.firstNode());
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- the publication -----------------------------------------------------------

// File calls that do nothing: what postConfig costs without its save.
int stubOpen(const char*, int flags, mode_t) { return (flags & O_DIRECTORY) != 0 ? -1 : 1000; }
ssize_t stubWrite(int, const void*, size_t n) { return static_cast<ssize_t>(n); }
int stubClose(int) { return 0; }
int stubRename(const char*, const char*) { return 0; }

void runPostConfig(benchmark::State& state) {
  BenchCore& c = benchCore();
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = heapAllocations.load(std::memory_order_relaxed);
    c.core.postConfig();
    allocations += heapAllocations.load(std::memory_order_relaxed) - before;
    state.PauseTiming();
    c.drain();
    state.ResumeTiming();
  }
  state.counters["allocs"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_PostStubbed(benchmark::State& state) {
  const hvcfg::detail::StoreIo saved = hvcfg::detail::io;
  hvcfg::detail::io.open = stubOpen;
  hvcfg::detail::io.write = stubWrite;
  hvcfg::detail::io.close = stubClose;
  hvcfg::detail::io.rename = stubRename;
  runPostConfig(state);
  hvcfg::detail::io = saved;
}

void BM_PostSaved(benchmark::State& state) { runPostConfig(state); }

// ---- the save ------------------------------------------------------------------

std::string fourKbFile() {
  std::string text = "<?xml?>\n<hDVR>\n";
  for (int i = 0; text.size() < 4000; ++i) {
    text += "\t<Plugin ID=\"" + std::to_string(i << 16) + "\" Filename=\"Plugin" + std::to_string(i) +
            "PI.so\" Opened=\"1\" LogLevel=\"-1\"/>\n";
  }
  return text + "</hDVR>\n\n";
}

void BM_Save(benchmark::State& state) {
  const std::string path = (benchCore().dir / "saved.xml").string();
  const std::string text = fourKbFile();
  for (auto _ : state) hvcfg::saveConfig(path, text);
  state.SetItemsProcessed(state.iterations());
}

int noDirectoryOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_DIRECTORY) != 0) return -1;
  return hvcfg::detail::kSystemIo.open(path, flags, mode);
}

void BM_SaveNoDirSync(benchmark::State& state) {
  const hvcfg::detail::StoreIo saved = hvcfg::detail::io;
  hvcfg::detail::io.open = noDirectoryOpen;
  BM_Save(state);
  hvcfg::detail::io = saved;
}

// Overwriting the file in place and syncing it: what a save without a
// companion costs (and what a power cut can tear).
void BM_SaveInPlaceRef(benchmark::State& state) {
  const std::string path = (benchCore().dir / "in-place.xml").string();
  const std::string text = fourKbFile();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("in-place write failed");
    }
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
}

// ---- rounds and the table -------------------------------------------------------

constexpr int kRounds = 5;

struct Kind {
  const char* name;
  void (*function)(benchmark::State&);
  int64_t iterations;
};

const Kind kKinds[] = {
    {"config-update", BM_Update, 2'000'000},
    {"config-update-parse-ref", BM_UpdateParseRef, 20'000},
    {"config-post-stubbed", BM_PostStubbed, 20'000},
    {"config-post-saved", BM_PostSaved, 100},
    {"config-save", BM_Save, 100},
    {"config-save-nodirsync", BM_SaveNoDirSync, 100},
    {"config-save-inplace-ref", BM_SaveInPlaceRef, 100},
};

std::string runName(const char* kind, int round) { return std::string(kind) + "/round:" + std::to_string(round); }

// Nanoseconds per iteration and allocations per iteration of every run, by kind and round.
class TimeReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      const std::string name = run.benchmark_name();
      const std::string kind = name.substr(0, name.find('/'));
      ns[kind].push_back(run.real_accumulated_time * 1e9 / static_cast<double>(run.iterations));
      if (auto a = run.counters.find("allocs"); a != run.counters.end()) allocs[kind] = a->second.value;
    }
  }
  std::map<std::string, std::vector<double>> ns;
  std::map<std::string, double> allocs;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void printRow(const TimeReporter& r, const char* kind) {
  auto it = r.ns.find(kind);
  if (it == r.ns.end()) return;
  const double ns = median(it->second);
  std::printf("%-26s %14.1f ns %12.3f ms", kind, ns, ns / 1e6);
  if (auto a = r.allocs.find(kind); a != r.allocs.end()) std::printf("  %6.1f allocs", a->second);
  std::printf("\n");
}

void printRatio(const TimeReporter& r, const char* ours, const char* reference) {
  auto a = r.ns.find(ours);
  auto b = r.ns.find(reference);
  if (a == r.ns.end() || b == r.ns.end()) return;
  std::printf("  %s / %s = %.3f\n", ours, reference, median(a->second) / median(b->second));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  for (int round = 1; round <= kRounds; ++round) {
    for (const Kind& k : kKinds) {
      benchmark::RegisterBenchmark(runName(k.name, round).c_str(), k.function)
          ->Iterations(k.iterations)
          ->UseRealTime()
          ->Unit(benchmark::kMicrosecond);
    }
  }
  TimeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nmedians over %d rounds (shared machine: figures are noisy, ratios steadier)\n", kRounds);
  for (const Kind& k : kKinds) printRow(reporter, k.name);
  printRatio(reporter, "config-update", "config-update-parse-ref");
  printRatio(reporter, "config-post-saved", "config-post-stubbed");
  printRatio(reporter, "config-save", "config-save-nodirsync");
  printRatio(reporter, "config-save", "config-save-inplace-ref");
  benchmark::Shutdown();
  return 0;
}
