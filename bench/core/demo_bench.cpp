// The demo's budgets, measured on real processes: the core under hvparent with
// the sample plugins, as tools/run.sh starts it. Start-up to dispatching with
// 20 plugins against the core with its log plugin alone; the idle resident
// memory of the demo core against that same bare core; CPU per 1,000 frames
// delivered end to end (camera -> storage -> search -> viewer), as the
// difference between a fast and an almost idle camera.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "listing.h"
#include "support/text_match.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// ---- a demo installation and its run ----------------------------------------

struct Copy {
  const char* library;  // built sample
  std::string name;     // file stem in plugins/
  std::string settings; // attributes of its settings element
};

class DemoDir {
public:
  explicit DemoDir(const std::vector<Copy>& plugins) {
    std::string templ = (fs::temp_directory_path() / "hvcore-demo-bench-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = templ;
    fs::create_directories(path_ / "plugins");
    fs::create_directories(path_ / "scripts");
    fs::copy_file(HVCORE_EXE, path_ / "hvcore");
    fs::copy_file(LIB_LOGPI, path_ / "plugins/LogPI.so");
    for (const auto& c : plugins) {
      fs::copy_file(c.library, path_ / "plugins" / (c.name + ".so"));
      std::ofstream(path_ / (c.name + ".xml")) << "<?xml version=\"1.0\"?>\n<" << c.name << " " << c.settings << "/>\n";
    }
    std::ofstream(path_ / "scripts/get_id.sh") << "#!/bin/sh\necho " << std::string(64, 'a') << "\n";
    fs::permissions(path_ / "scripts/get_id.sh", fs::perms::owner_all);
  }
  ~DemoDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// hvparent with the core, its output read through a pipe.
class DemoRun {
public:
  explicit DemoRun(const DemoDir& dir) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
    const std::string core = (dir.path() / "hvcore").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
      ::execl(HVPARENT_EXE, HVPARENT_EXE, core.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    out_ = out[0];
  }
  ~DemoRun() {
    if (pid_ > 0) stop();
    ::close(out_);
  }
  // Reads until the output shows `text`; false after 60 s or at its end.
  bool waitFor(const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (seen_.find(text, scanned_) == std::string::npos) {
      scanned_ = seen_.size() > text.size() ? seen_.size() - text.size() : 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{out_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char buf[8192];
      const ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<std::size_t>(n));
    }
    scanned_ = seen_.find(text, scanned_) + text.size();
    return true;
  }
  // The core's process id: hvparent's one child.
  pid_t corePid() const {
    std::ifstream children("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
    pid_t core = 0;
    children >> core;
    return core;
  }
  // Stops the demo as Ctrl-C would; the CPU time hvparent and the core used.
  double stop() {
    ::kill(pid_, SIGINT);
    // Drain the output so that neither process blocks on a full pipe.
    char buf[8192];
    ssize_t n;
    while ((n = ::read(out_, buf, sizeof buf)) > 0) seen_.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    rusage usage{};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  const std::string& output() const { return seen_; }

private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string seen_;
  std::size_t scanned_ = 0;
};

// The first status line is written in the dispatcher's first pass.
constexpr const char* kDispatching = "InQ:";

// LogPI plus 19 copies of the other samples under their own names and ids.
std::vector<Copy> twentyPlugins() {
  std::vector<Copy> copies;
  for (int i = 0; i < 19; ++i) {
    const int id = 0x40 + i;
    const char* kinds[][2] = {{LIB_CAMSIMPI, "CamSim"}, {LIB_STOREPI, "Store"}, {LIB_VIEWPI, "View"}};
    const auto& kind = kinds[i % 3];
    copies.push_back({kind[0], std::string(kind[1]) + std::to_string(i) + "PI", "PluginId=\"" + std::to_string(id) + "\""});
  }
  return copies;
}

std::vector<Copy> demoPlugins(const std::string& camera, const std::string& store) {
  return {{LIB_CAMSIMPI, "CamSimPI", camera}, {LIB_STOREPI, "StorePI", store}, {LIB_VIEWPI, "ViewPI", ""}};
}

uint64_t residentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) << 10;
  return 0;
}

// ---- the benchmarks ---------------------------------------------------------

// Figures for the summary, by argument (0: log plugin alone, 1: the plugins).
double startupSeconds[2];  // the fastest start
double residentMiB[2];

// From starting hvparent to the core's first dispatcher pass; arg 1: the
// twenty plugins, 0: the log plugin alone.
void BM_StartUp(benchmark::State& state) {
  const DemoDir dir(state.range(0) ? twentyPlugins() : std::vector<Copy>{});
  {
    DemoRun warm(dir);  // page cache, and the settings files the samples write
    warm.waitFor(kDispatching);
  }
  for (auto _ : state) {
    const auto t0 = Clock::now();
    DemoRun run(dir);
    if (!run.waitFor(kDispatching)) state.SkipWithError("the core did not start dispatching");
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(seconds);
    double& best = startupSeconds[state.range(0) ? 1 : 0];
    if (best == 0 || seconds < best) best = seconds;
    if (state.range(0) && run.output().find("Loaded plugin 52:") == std::string::npos)
      state.SkipWithError("not all twenty plugins loaded");
  }
}

// The core's resident size once the demo runs steadily; arg 1: the demo's four
// samples, with the storage keeping a single frame (its kept frames are not
// counted); 0: the log plugin alone.
void BM_IdleResident(benchmark::State& state) {
  const DemoDir dir(state.range(0) ? demoPlugins("", "KeepBytes=\"1\"") : std::vector<Copy>{});
  for (auto _ : state) {
    DemoRun run(dir);
    const bool steady = state.range(0) ? run.waitFor("ViewPI: search ") && run.waitFor("ViewPI: search ")
                                       : run.waitFor(kDispatching);
    if (!steady) state.SkipWithError("the demo did not reach its steady state");
    const double mib = double(residentBytes(run.corePid())) / (1 << 20);
    state.counters["rss_MiB"] = mib;
    residentMiB[state.range(0) ? 1 : 0] = mib;
    state.SetIterationTime(1);
  }
}

// CPU of the whole run per frame the storage received, as the difference
// between a camera at 1,000 frames/s and one at 1 frame/s over the same span
// (start-up, stop, the status line and the searches' own cost cancel out).
void BM_EndToEndCpu(benchmark::State& state) {
  const std::string bytes = std::to_string(state.range(0));
  const auto cpuAndFrames = [&](const char* rate) {
    const DemoDir dir(demoPlugins("FrameBytes=\"" + bytes + "\" FramesPerSecond=\"" + rate + "\"",
                                  "KeepBytes=\"" + std::to_string(2 * 1000 * state.range(0)) + "\""));
    DemoRun run(dir);
    run.waitFor("ViewPI: search ");
    run.waitFor("ViewPI: search ");
    run.waitFor("ViewPI: search ");
    const double cpu = run.stop();
    const auto figure = [&run](const char* pattern) {
      const auto m = hv::test::firstMatch(run.output(), pattern);
      return m.empty() ? 0.0 : std::stod(m[1]);
    };
    const double frames = figure(R"(StorePI: received (\d+) frames)");
    const double found = figure(R"(answered \d+ searches with (\d+) frames)");
    return std::array<double, 3>{cpu, frames, found};
  };
  for (auto _ : state) {
    const auto fast = cpuAndFrames("1000");
    const auto idle = cpuAndFrames("1");
    const double frames = fast[1] - idle[1];
    if (frames <= 0) state.SkipWithError("no frames");
    state.counters["cpu_ms_per_1000_frames"] = (fast[0] - idle[0]) / frames * 1e6;
    // Each frame is dispatched twice (live to the storage, stored to the viewer):
    // compare with twice the dispatch benchmark's ns per delivery.
    state.counters["cpu_ns_per_frame"] = (fast[0] - idle[0]) / frames * 1e9;
    state.counters["frames"] = frames;
    state.counters["searched_frames"] = fast[2];
    state.SetIterationTime(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool listing = hv::bench::listingOnly(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("demo/startup_to_dispatch/plugins_20_vs_log_only", BM_StartUp)
      ->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("demo/idle_resident/samples_vs_log_only", BM_IdleResident)
      ->Arg(0)->Arg(1)->Iterations(1)->UseManualTime();
  benchmark::RegisterBenchmark("demo/end_to_end_cpu/frame_bytes", BM_EndToEndCpu)
      ->Arg(1024)->Arg(32768)->Iterations(1)->UseManualTime();
  if (listing) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nstart-up to dispatching, fastest: 20 plugins %.1f ms, log plugin alone %.1f ms, ratio %.2f (goal 50 ms)\n",
              startupSeconds[1] * 1e3, startupSeconds[0] * 1e3,
              startupSeconds[0] > 0 ? startupSeconds[1] / startupSeconds[0] : 0.0);
  std::printf("idle resident: demo core %.2f MiB, log plugin alone %.2f MiB, ratio %.2f (goal 6 MiB)\n", residentMiB[1],
              residentMiB[0], residentMiB[0] > 0 ? residentMiB[1] / residentMiB[0] : 0.0);
  benchmark::Shutdown();
  return 0;
}
