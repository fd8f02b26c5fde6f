// The once-a-minute status line, called as the dispatcher calls it, with a
// fake steady clock and real plugin libraries for the holders' names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <hvcore/memstats.h>
#include <hvcore/status.h>

#include "core/counters.h"
#include "core/fake_readings.h"
#include "log/log.h"
#include "support/running_core.h"
#include "routing/dispatcher.h"
#include "support/core_access.h"

namespace {

using namespace hv::core;
using namespace std::chrono_literals;
using hv::test::FakeReadings;

// A number as {:L} prints it with the process locale.
std::string g(int64_t n) { return fmt::format(getLoc(), "{:L}", n); }

// The counters a report clears at the end of each period. SetUp zeroes them because they are
// shared by every test in the process, and LineHasEveryFieldInOrder checks each is back to zero
// after a report.
Counter* const kResetCounters[] = {&throttledVideo, &throttledAudio, &ipcRequestCount, &ipcResultCount,
                                   &ipcResultBytes, &searchRequests, &searchCancels,   &searchResults,
                                   &searchResultBytes};

// Loads two plugin libraries so that reference slots 2 and 3 have names: slot 2 shows as "Cam" and
// slot 3 as "Store", while slot 0 shows as "Core" and slots with no loaded plugin show as
// "unknown".
class StatusReport : public CoreWithPlugins {
protected:
  void SetUp() override {
    CoreWithPlugins::SetUp();
    for (Counter* c : kResetCounters) c->store(0);
    deviceConfigCount = 0;
    memoryInUse = 0;
    memoryInUseAtLastReport = 0;
    plugin("Cam.v2.so", 0x00020000);
    plugin("Store.so", 0x00030000);
    core->loadPlugins();
    // Throws away the lines the load wrote, so the first report() sees only the status line.
    takeLines();
    // Starts with no references and no blocks held, so each test's holder list and block count
    // show only what that test adds.
    for (unsigned slot = 0; slot < 256; ++slot) ASSERT_EQ(hvmem::stats.refs[slot].load(), 0u) << slot;
    ASSERT_EQ(hvmem::stats.blocks.load(), 0u);
    // Setting the last report one full period back makes the first report() due at once, with no
    // advance of the clock.
    state.lastReport = FakeReadings::steadyNow() - kStatusPeriod;
  }
  void TearDown() override {
    deviceConfigCount = 0;
    CoreWithPlugins::TearDown();
  }
  // The texts of the log records queued since the last call; the records are
  // given back.
  std::vector<std::string> takeLines() {
    std::vector<std::string> lines;
    // Only log records count as lines; the other record types drained here are dropped.
    for (auto& q : hv::test::drainTexts(*core)) {
      if (q.type == kLog) lines.push_back(std::move(q.text));
    }
    return lines;
  }
  // Runs the step; the status line it wrote, or "" when it wrote none.
  std::string report() {
    statusReport(*core, state);
    const auto lines = takeLines();
    EXPECT_LE(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  }
  // Runs a due report with these references held, then gives them back.
  std::string reportWithRefs(const std::map<unsigned, uint32_t>& refs) {
    // The references are added only around the one report and then taken back, so the next case,
    // and SetUp's zero check in the next test, start clean. Advancing a full period makes the
    // report due.
    for (const auto& [slot, n] : refs) hvmem::stats.refs[slot] += n;
    FakeReadings::advance(kStatusPeriod);
    statusReport(*core, state);
    for (const auto& [slot, n] : refs) hvmem::stats.refs[slot] -= n;
    const auto lines = takeLines();
    return lines.empty() ? std::string() : lines.back();
  }
  // Returns the text between `from` and `to`, or from `from` to the end of the line when `to` is
  // empty. A missing `from` gives a marker that makes EXPECT_EQ fail with a readable value.
  static std::string between(const std::string& line, const std::string& from, const std::string& to) {
    const auto a = line.find(from);
    if (a == std::string::npos) return "<missing " + from + ">";
    const auto b = to.empty() ? line.size() : line.find(to, a + from.size());
    return line.substr(a + from.size(), b - a - from.size());
  }

  FakeReadings readings;
  // The dispatcher's state as statusReport reads and clears it: per-period counts, the queue
  // length and the time of the last report.
  DispatchState state;
};

TEST_F(StatusReport, ReportsAtTheFirstChanceThenOncePerPeriod) {
  throttledVideo = 7;
  state.eventsDispatched = 4;
  const std::string first = report();
  EXPECT_NE(first.find("events:4 "), std::string::npos) << first;
  EXPECT_NE(first.find("throttled[v:7 "), std::string::npos) << first;
  // A written report clears both the shared counters and the state's per-period counts.
  EXPECT_EQ(throttledVideo.load(), 0u);
  EXPECT_EQ(state.eventsDispatched, 0u);

  throttledVideo = 3;
  state.eventsDispatched = 5;
  state.idleWaits = 2;
  // One nanosecond short of a period, nothing is written and nothing is cleared. The next
  // nanosecond makes the report due, so a report is due once a full period has passed.
  FakeReadings::advance(kStatusPeriod - 1ns);
  EXPECT_EQ(report(), "");
  EXPECT_EQ(throttledVideo.load(), 3u) << "reset without a report";
  EXPECT_EQ(state.eventsDispatched, 5u);
  EXPECT_EQ(state.idleWaits, 2u);

  FakeReadings::advance(1ns);
  const std::string second = report();
  EXPECT_NE(second.find("events:5 idle:2s throttled[v:3 "), std::string::npos) << second;
}

TEST_F(StatusReport, LineHasEveryFieldInOrder) {
  state.queueLength = 1234;
  state.eventsDispatched = 2345;
  state.idleWaits = 1234;
  state.logTimeUs = 123456;
  throttledVideo = 1001;
  throttledAudio = 1002;
  ipcRequestCount = 1003;
  ipcResultCount = 1004;
  ipcResultBytes = 150000;
  searchRequests = 1005;
  searchCancels = 1006;
  searchResults = 1007;
  searchResultBytes = 1536000;
  deviceConfigCount = 1234;
  memoryInUse = 1048576;
  memoryInUseAtLastReport = 1048576;
  hvmem::stats.blocks += 3;
  hvmem::stats.bytes += 204800;
  // With 1234 references held in slot 2, the line ends with "top: Cam" followed by the count.
  const std::string line = reportWithRefs({{2, 1234}});
  hvmem::stats.blocks -= 3;
  hvmem::stats.bytes -= 204800;

  // Most counts use the locale's grouping through g(). idle and cDev are printed without it. Byte
  // totals take units: 204800 bytes show as "200KiB" and 1048576 as "1MiB".
  EXPECT_EQ(line, "InQ:" + g(1234) + " events:" + g(2345) + " idle:1234s throttled[v:" + g(1001) + " a:" + g(1002) +
                      "]\nltm:" + g(123456) + "us ipc[r:" + g(1003) + " p:" + g(1004) + " d:146.49KiB] srch[r:" +
                      g(1005) + " c:" + g(1006) + " p:" + g(1007) + " d:1.47MiB] cDev:1234\nmemory[inuse:1MiB] " +
                      "refblks:3(200KiB) top: Cam " + g(1234));

  for (Counter* c : kResetCounters) EXPECT_EQ(c->load(), 0u);
  EXPECT_EQ(state.eventsDispatched, 0u);
  EXPECT_EQ(state.idleWaits, 0u);
  EXPECT_EQ(state.logTimeUs, 0);
  // The failure messages name the two values a report keeps: the queue length and cDev.
  EXPECT_EQ(state.queueLength, 1234u) << "the queue length is not a per-interval count";
  EXPECT_EQ(deviceConfigCount.load(), 1234u) << "cDev is never reset";
}

TEST_F(StatusReport, AboveInfoThresholdNothingIsWrittenButEverythingIsReset) {
  // Sets the stored log level for slot 0 to Warning, so the report's info line is not written.
  hv::test::setStoredLevel(*core, 0, Warning);
  // Two rounds show the clearing and the update of memoryInUseAtLastReport happen each period even
  // though no line is written.
  for (int minute = 0; minute < 2; ++minute) {
    SCOPED_TRACE(minute);
    throttledAudio = 9;
    searchResultBytes = 4096;
    state.logTimeUs = 77;
    memoryInUse = 5000u + minute;
    FakeReadings::advance(kStatusPeriod);
    EXPECT_EQ(report(), "");
    EXPECT_EQ(throttledAudio.load(), 0u);
    EXPECT_EQ(searchResultBytes.load(), 0u);
    EXPECT_EQ(state.logTimeUs, 0);
    EXPECT_EQ(memoryInUseAtLastReport.load(), 5000u + minute);
  }
}

TEST_F(StatusReport, TopHoldersAreTheFiveLargestWithTiesInSlotOrder) {
  struct Case {
    const char* name;
    std::map<unsigned, uint32_t> refs;
    const char* top;
  } cases[] = {
      {"nine to one", {{2, 9}, {3, 7}, {4, 7}, {5, 5}, {6, 3}, {7, 2}, {8, 1}},
       "Cam 9, Store 7, unknown 7, unknown 5, unknown 3"},
      {"ascending", {{2, 1}, {3, 2}, {4, 3}, {5, 4}, {6, 5}, {7, 6}},
       "unknown 6, unknown 5, unknown 4, unknown 3, Store 2"},
      {"the core and a tie", {{9, 2}, {0, 2}, {3, 5}}, "Store 5, Core 2, unknown 2"},
      {"the last slot", {{255, 1}}, "unknown 1"},
      {"none", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = reportWithRefs(c.refs);
    ASSERT_NE(line.find(" top: "), std::string::npos) << line;
    // The offset 6 is the length of " top: ".
    EXPECT_EQ(line.substr(line.find(" top: ") + 6), c.top);
  }
}

TEST_F(StatusReport, HolderWhosePluginIsGoneIsUnknown) {
  EXPECT_EQ(between(reportWithRefs({{3, 4}}), " top: ", ""), "Store 4");
  // The holder's name is looked up at each report: once Store.so is removed, slot 3 is unknown.
  hv::test::removePlugin(*core, "Store.so");
  EXPECT_EQ(between(reportWithRefs({{3, 4}}), " top: ", ""), "unknown 4");
}

TEST_F(StatusReport, MemoryShowsItsChangeSinceTheLastReport) {
  struct Case {
    uint32_t atLastReport, inUse;
    std::string text;
  } cases[] = {
      {150000, 150000, "146.49KiB"},
      {150000, 154096, "150.49KiB +" + g(4096)},
      {1253376, 1048576, "1MiB -200KiB"},
      {0, 5000, g(5000) + " +" + g(5000)},
      {0xFFFFFFFFu, 0, "0 -4GiB"},  // a signed 64-bit difference, not a wrapped one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    memoryInUseAtLastReport = c.atLastReport;
    memoryInUse = c.inUse;
    EXPECT_EQ(between(reportWithRefs({}), "memory[inuse:", "] "), c.text);
    // Each report stores the current use as the base for the next line's change.
    EXPECT_EQ(memoryInUseAtLastReport.load(), c.inUse);
  }
}

// What the report clears stays in the snapshot's totals: a reader never sees
// a total go back, and after the counting ends the totals hold every count,
// however often the report ran meanwhile.
TEST_F(StatusReport, SnapshotTotalsKeepWhatTheReportClears) {
  auto snapshot = [] {
    CoreStatus s{};
    // The size word asks for the whole structure, and HvCoreStatus returns 0 when it fills it.
    s.size = sizeof s;
    EXPECT_EQ(HvCoreStatus(&s), 0);
    return s;
  };
  const CoreStatus before = snapshot();
  constexpr uint32_t kCounts = 200'000;
  std::atomic<bool> counted{false}, readerFailed{false};
  // One thread counts, a second reads snapshots, and the main thread runs reports the whole time,
  // so the clears race with both.
  std::thread counter([&] {
    for (uint32_t i = 0; i < kCounts; ++i) {
      bump(throttledVideo);
      bump(searchResultBytes, 3);
    }
    counted = true;
  });
  std::thread reader([&] {
    uint32_t last = 0;
    while (!counted.load()) {
      const CoreStatus s = snapshot();
      const uint32_t seen = s.throttledVideo - before.throttledVideo;
      // A total below the last reading means a cleared count went missing from the total. A total
      // above kCounts means a count was added twice.
      if (seen < last || seen > kCounts) readerFailed = true;
      last = seen;
    }
  });
  while (!counted.load()) {
    FakeReadings::advance(kStatusPeriod);
    statusReport(*core, state);
    takeLines();
  }
  counter.join();
  reader.join();
  EXPECT_FALSE(readerFailed.load()) << "a reading lost or doubled a count";
  // A last report after the counting ends clears the interval once more, and the totals must still
  // hold every count.
  FakeReadings::advance(kStatusPeriod);
  statusReport(*core, state);
  takeLines();
  const CoreStatus after = snapshot();
  EXPECT_EQ(after.throttledVideo - before.throttledVideo, kCounts);
  EXPECT_EQ(after.searchResultBytes - before.searchResultBytes, 3 * kCounts);
  EXPECT_EQ(throttledVideo.load(), 0u) << "the report no longer clears its interval";
}

// The faults the core names are in the snapshot by plugin id, as totals.
TEST(CoreStatusSnapshot, CarriesEachPluginsFaultCounts) {
  const struct {
    std::array<Counter, 256>& counter;
    // A pointer to the matching 256-entry array in CoreStatus, so one loop checks each counter
    // array against its own field.
    uint32_t (CoreStatus::*field)[256];
  } cases[] = {{pluginRefusedReleases, &CoreStatus::pluginRefusedReleases},
               {pluginExceptions, &CoreStatus::pluginExceptions},
               {pluginStalls, &CoreStatus::pluginStalls},
               {pluginSlowEpisodes, &CoreStatus::pluginSlowEpisodes}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const auto& c = cases[i];
    CoreStatus before{};
    before.size = sizeof before;
    ASSERT_EQ(HvCoreStatus(&before), 0);
    // Slot 0x7e gets three counts and the last slot, 0xff, gets one. Slot 0x7d is left alone to
    // show that the counts land only in their own slot. The checks use differences because the
    // counters are shared by the whole process.
    bump(c.counter[0x7e], 3);
    bump(c.counter[0xff]);
    CoreStatus after{};
    after.size = sizeof after;
    ASSERT_EQ(HvCoreStatus(&after), 0);
    EXPECT_EQ((after.*c.field)[0x7e] - (before.*c.field)[0x7e], 3u);
    EXPECT_EQ((after.*c.field)[0xff] - (before.*c.field)[0xff], 1u);
    EXPECT_EQ((after.*c.field)[0x7d], (before.*c.field)[0x7d]);
  }
}

// The snapshot fills what the caller's size word asks for, never more, and
// says how much it filled.
TEST(CoreStatusSnapshot, FillsAsMuchAsTheCallerKnows) {
  EXPECT_EQ(HvCoreStatus(nullptr), -1);
  struct Case {
    uint32_t size;
    int result;
    uint32_t filled;
  // 80: a plugin built against the first version, before the per-plugin
  // times; 2128: the second, before the per-plugin faults.
  } cases[] = {{0, -1, 0},      {7, -1, 7},       {8, 0, 8}, {12, 0, 12}, {80, 0, 80}, {2128, 0, 2128},
               {sizeof(CoreStatus), 0, sizeof(CoreStatus)}, {sizeof(CoreStatus) + 40, 0, sizeof(CoreStatus)}};
  for (const Case& c : cases) {
    // A newer caller's block: the core's part, then fields it does not know.
    struct {
      CoreStatus known;
      uint32_t newer[10];
    } block;
    // The 0xAB pattern shows any byte written past the filled size, including into the fields only
    // a newer caller knows.
    std::memset(&block, 0xAB, sizeof block);
    block.known.size = c.size;
    EXPECT_EQ(HvCoreStatus(&block.known), c.result) << c.size;
    EXPECT_EQ(block.known.size, c.filled) << c.size;
    if (c.result == 0) {
      EXPECT_EQ(block.known.version, kCoreStatusVersion) << c.size;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(&block);
    // The scan starts at byte 4 at the least, because the test writes the size word itself.
    for (std::size_t at = std::max<std::size_t>(c.filled, 4); at < sizeof block; ++at)
      ASSERT_EQ(bytes[at], 0xAB) << "byte " << at << " written for size " << c.size;
  }
}

}  // namespace
