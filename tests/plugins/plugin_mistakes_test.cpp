// Plugins that make mistakes, in a running core: the core names the plugin,
// refuses what would corrupt another's frames, and goes on or stops in order.
// Checked mode is on for every case here.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <hvcore/memstats.h>

#include "core/counters.h"
#include "core/sanitizers.h"
#include "events/checked_refs.h"
#include "plugins/plugin.h"
#include "plugins/plugin_codes.h"
#include "support/core_access.h"
#include "support/running_core.h"

using namespace hv::core;

namespace {

constexpr uint32_t kProbeId = 0x00300000;  // the tp_full probe that drains the queue

class Mistakes : public RunningCore {
protected:
  void SetUp() override {
    checked::setEnabled(true);
    checked::clearRefusals();
    RunningCore::SetUp();
    plugin("Probe.so", kProbeId);
  }
  void TearDown() override {
    RunningCore::TearDown();
    checked::setEnabled(false);
  }
  // Starts the core with the mistake plugin installed as `file`, sends it
  // `videos` frames and waits until they have been delivered.
  void startWith(const std::string& file, int videos) {
    install(file, LIB_MISTAKES);
    start({"Probe.so"});
    for (int i = 0; i < videos; ++i) ASSERT_EQ(send(record({.type = kVideo, .deviceId = 0x00310000, .payload = "frame " + std::to_string(i)})), 0);
    drain(kProbeId, "Probe.so");
  }
  size_t count(const std::string& text) {
    const std::string all = console();
    size_t n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  static std::vector<checked::Refusal> refusalsBy(unsigned pluginId) {
    std::vector<checked::Refusal> mine;
    for (const auto& r : checked::refusals()) {
      if (r.pluginId == pluginId) mine.push_back(r);
    }
    return mine;
  }
};

// Each mistake gives its line (once where a repeated mistake is reported
// once), the core runs on to an orderly stop, and no block is left alive but
// those the plugin kept.
struct Line {
  std::string text;
  size_t times = 1;
};
struct Case {
  const char* file;
  int videos;
  std::vector<Line> whileRunning;  // by the time the frames are through
  std::vector<Line> afterStop;
  uint32_t kept = 0;  // blocks the plugin still holds after the stop
};

const Case kCases[] = {
    {"ThrowLoadPI.so", 1,
     // Before its Load returns a plugin has no id: it is named by its file.
     {{"ThrowLoadPI.so Load threw: Failed to open ThrowLoadPI.xml - no such file\n"},
      {"00:ThrowLoadPI", 0},
      {"Failed to load plugin ThrowLoadPI.so: Load threw: Failed to open ThrowLoadPI.xml - no such file\n"}},
     {}},
    {"ThrowOpenPI.so", 1, {{"42:ThrowOpenPI Open threw: camera not found\n"}}, {{"Unloading 42:ThrowOpenPI\n"}}},
    {"ThrowEventPI.so", 5, {{"43:ThrowEventPI OnEvent threw: frame decoder not ready\n"}}, {}},
    {"ThrowClosePI.so", 1, {},
     {{"44:ThrowClosePI Close threw: closed twice\n"}, {"44:ThrowClosePI Unload threw: settings file vanished\n"}}},
    // Frames 0 and 1 are each given back twice, on the next frame; frame 2 is
    // kept. The second refusal comes within a second of the first: not shown.
    {"TwiceDecrefPI.so", 3,
     {{"checked: 45:TwiceDecrefPI decref record refused (its block was already freed): block of 15 bytes, "
       "video event from 31, freed ",
       1}},
     {{"checked: 45:TwiceDecrefPI unloaded holding 1 references to 15 of event memory"}}, 1},
    {"NotKeptDecrefPI.so", 2,
     {{"checked: 46:NotKeptDecrefPI the core's release of a delivery not kept refused (a second release): "
       "block of 15 bytes, video event from 31, ",
       1}},
     {}},
    {"KeepPI.so", 3, {},
     {{"checked: 47:KeepPI unloaded holding 3 references to 45 of event memory, the oldest "}, {" ms old (video)\n"}},
     3},
    {"BadWordsPI.so", 4,
     {{"checked: 48:BadWordsPI sends records with structSize 100 (the SDK's is " + std::to_string(kEventSize) +
       "); handled as designed, reported once\n"},
      {"checked: 48:BadWordsPI sends records whose type 0x404 has more than one type bit; handled as designed, "
       "reported once\n"}},
     {}},
    // A C plugin cancels in Close the worker thread the core runs for it,
    // while that thread waits inside IOCTL: the thread ends, the core goes on.
    {"CancelWorkerPI.so", 1, {},
     {{"4a:CancelWorkerPI ended the worker thread the core runs for it inside IOCTL; return from IOCTL instead\n"}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class EachMistake : public Mistakes, public ::testing::WithParamInterface<Case> {};

TEST_P(EachMistake, IsNamedAndTheCoreGoesOnAndStopsInOrder) {
  const Case& c = GetParam();
#if defined(HV_THREAD_SANITIZER)
  // The thread sanitizer stops tracking a thread cancelled inside a blocking
  // call it intercepts (it turns its own interceptors off there): every lock
  // the unwinding thread takes afterwards is invisible, and it reports races
  // that the locks prevent.
  if (std::string_view(c.file) == "CancelWorkerPI.so") {
    GTEST_SKIP() << "the thread sanitizer loses track of a thread cancelled in a blocking call";
  }
#endif
  startWith(c.file, c.videos);
  for (const auto& line : c.whileRunning) EXPECT_EQ(count(line.text), line.times) << line.text << "\n" << console();
  // The core goes on: the probe still gets what is sent after the mistake.
  drain(kProbeId, "Probe.so");
  ASSERT_TRUE(stopWithin()) << console();
  for (const auto& line : c.afterStop) EXPECT_EQ(count(line.text), line.times) << line.text << "\n" << console();
  EXPECT_EQ(count("unknown exception"), 0u) << console();
  EXPECT_EQ(hvmem::stats.blocks.load(), c.kept) << console();
}

INSTANTIATE_TEST_SUITE_P(Plugins, EachMistake, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

TEST_F(Mistakes, AThrowingLoadOrOpenIsRecordedAsAFailureWithItsText) {
  install("ThrowLoadPI.so", LIB_MISTAKES);
  install("ThrowOpenPI.so", LIB_MISTAKES);
  start({"Probe.so"});
  const auto failed = hv::test::failedPlugins(*core);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]->loadCode, kLoadThrew);
  EXPECT_EQ(failed[0]->error, "Load threw: Failed to open ThrowLoadPI.xml - no such file");
  const auto loaded = hv::test::loadedPlugins(*core);
  const auto opened =
      std::find_if(loaded.begin(), loaded.end(), [](const auto& p) { return p->name == "ThrowOpenPI.so"; });
  ASSERT_NE(opened, loaded.end());
  EXPECT_EQ((*opened)->openCode, kOpenThrew);
  EXPECT_EQ((*opened)->error, "Open threw: camera not found");
  // A plugin whose open failed gets no deliveries.
  ASSERT_EQ(send(record({.type = kVideo, .deviceId = 0x00310000, .payload = "frame"})), 0);
  drain(kProbeId, "Probe.so");
  EXPECT_EQ(hvmem::stats.refs[0x42].load(), 0u);
}

TEST_F(Mistakes, DeliveriesThatThrowAreReportedOnceASecondWithACountOfTheOthers) {
  const uint32_t thrown = pluginExceptions[0x43].load();
  startWith("ThrowEventPI.so", 5);
  // Every one is counted for the plugin's metrics, shown or not.
  EXPECT_EQ(pluginExceptions[0x43].load() - thrown, 5u);
  EXPECT_EQ(count("43:ThrowEventPI OnEvent threw: frame decoder not ready\n"), 1u) << console();
  EXPECT_EQ(hvmem::stats.refs[0x43].load(), 0u);  // a throw counts as not kept
  // The next report, a second later, counts the four not shown.
  const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  while (std::chrono::steady_clock::now() < next) std::this_thread::yield();
  ASSERT_EQ(send(record({.type = kVideo, .deviceId = 0x00310000, .payload = "late frame"})), 0);
  EXPECT_TRUE(waitForConsole("43:ThrowEventPI OnEvent threw: frame decoder not ready (4 more not shown)\n"))
      << console();
}

// Checked mode's refusal lines likewise: a plugin that gives back every
// frame twice would otherwise fill the log at the frame rate. The record keeps
// every refusal.
TEST_F(Mistakes, RefusalLinesAreReportedOnceASecondWithACountOfTheOthers) {
  const uint32_t refused = pluginRefusedReleases[0x45].load();
  startWith("TwiceDecrefPI.so", 3);
  const std::string line = "checked: 45:TwiceDecrefPI decref record refused (its block was already freed)";
  EXPECT_EQ(count(line), 1u) << console();
  EXPECT_EQ(refusalsBy(0x45).size(), 2u);
  const auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(1100);
  while (std::chrono::steady_clock::now() < next) std::this_thread::yield();
  // Frame 2 is given back twice when this one arrives.
  ASSERT_EQ(send(record({.type = kVideo, .deviceId = 0x00310000, .payload = "late frame"})), 0);
  EXPECT_TRUE(waitForConsole(" (1 more not shown)\n")) << console();
  EXPECT_EQ(count(line), 2u) << console();
  EXPECT_EQ(refusalsBy(0x45).size(), 3u);
  EXPECT_EQ(pluginRefusedReleases[0x45].load() - refused, 3u) << "every refusal counted for the plugin's metrics";
}

// pthread_exit in OnEvent, on the start-up configuration, ends the
// dispatcher's thread (the main thread in the process; here the test's run
// thread): routing cannot go on, so the core says so, closes and unloads every
// plugin and marks the run failed as the thread ends. The delivery counts as
// not kept. (tests/core/run_failure_test.cpp runs the process.)
TEST_F(Mistakes, APluginEndingTheDispatchersThreadStopsTheCoreInOrderAndFailsTheRun) {
  install("ExitEventPI.so", LIB_MISTAKES);
  start({"Probe.so"}, /*awaitConfig=*/false);
  ASSERT_TRUE(probe::waitForCount("Probe.so", "Unload", 1)) << console();
  runner.join();
  EXPECT_FALSE(runReturned.load());
  EXPECT_TRUE(hv::test::switches(*core).runFailed);
  EXPECT_EQ(count("4b:ExitEventPI ended the core's main thread inside OnEvent, which would stop all routing: the core "
                  "stops in order and the run fails (a plugin must return from OnEvent instead)\n"),
            1u)
      << console();
  EXPECT_EQ(count("Unloading 4b:ExitEventPI\n"), 1u) << console();
  EXPECT_EQ(count("threw"), 0u) << console();
  EXPECT_EQ(hvmem::stats.refs[0x4b].load(), 0u);
}

TEST_F(Mistakes, RefusedReleasesAreRecordedWithTheBlockAndLeaveTheCountersAlone) {
  startWith("TwiceDecrefPI.so", 3);
  // Frames 0 and 1 were each given back twice on the next frame: the first
  // release freed the block, the second was refused.
  const auto refused = refusalsBy(0x45);
  ASSERT_EQ(refused.size(), 2u);
  for (const auto& r : refused) {
    EXPECT_EQ(r.via, RefVia::kDecrefRecord);
    EXPECT_EQ(r.why, "its block was already freed");
    EXPECT_TRUE(r.block.freed);
    EXPECT_EQ(r.block.type, kVideo);
    EXPECT_EQ(r.block.sender, 0x31u);
  }
  // The third frame is kept: one reference, one block; nothing went negative.
  // The refusals' own Error lines are queued behind the frames: delivered first.
  drain(kProbeId, "Probe.so");
  EXPECT_EQ(hvmem::stats.refs[0x45].load(), 1u);
  EXPECT_EQ(hvmem::stats.blocks.load(), 1u);
  EXPECT_EQ(checked::holding(0x45).references, 1u);
}

TEST_F(Mistakes, TheRecordTellsWhatAPluginHolds) {
  startWith("KeepPI.so", 3);
  const checked::Holding h = checked::holding(0x47);
  EXPECT_EQ(h.references, 3u);
  EXPECT_EQ(h.bytes, 3u * (8 + 7));  // "frame N" and the block header
  EXPECT_EQ(h.types, std::vector<uint32_t>{kVideo});
  const auto all = checked::holders();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.front().pluginId, 0x47u);
  EXPECT_TRUE(checked::refusals().empty());
}

}  // namespace
