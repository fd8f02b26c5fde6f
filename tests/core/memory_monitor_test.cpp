// The memory monitor driven by hand through fake clocks and memory readings:
// limits, checks, low-memory episodes and their alarms, wall-clock jumps.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>


#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/fake_readings.h"
#include "core/readings.h"
#include "log/console.h"
#include "log/log.h"
#include "support/core_access.h"

namespace {

using namespace hv::core;
using namespace std::chrono_literals;
using hv::test::FakeReadings;

constexpr uint64_t k256MiB = 256ull << 20;
constexpr uint64_t k1GiB = 1ull << 30;

struct Logged {
  int level;
  std::string text;
};

// A fresh core whose monitor the test drives by calling memCheck as the timer
// would. What the monitor queues (log lines and alarms) is collected and
// released; console lines go to a scratch file.
class MemoryMonitor : public ::testing::Test {
protected:
  void SetUp() override {
    out = std::tmpfile();
    savedOut = consoleOut;
    consoleOut = out;
    fresh();
  }
  void TearDown() override {
    collect();
    core.reset();
    setCore(nullptr);
    consoleOut = savedOut;
    std::fclose(out);
  }
  void fresh() {
    collect();
    core = std::make_unique<DvrCore>("/nonexistent/hvcore");
    setCore(core.get());
  }
  // One timer completion after `d` of both clocks.
  void fire(std::chrono::nanoseconds d = 0ns) {
    FakeReadings::advance(d);
    hv::test::completeMemoryCheck(*core);
  }
  // Takes what was queued since the last call.
  void collect() {
    if (!core) return;
    for (auto& q : hv::test::drainTexts(*core)) {
      if (q.type == kLog) logged.push_back({q.param, q.text});
      if (q.type == kAlarm) alarms.push_back(std::move(q.text));
    }
  }
  std::vector<std::string> texts(int level) {
    collect();
    std::vector<std::string> found;
    for (const auto& l : logged) {
      if (l.level == level) found.push_back(l.text);
    }
    return found;
  }
  std::vector<std::string> takeAlarms() {
    collect();
    return std::exchange(alarms, {});
  }
  // The designed warnings; the holders line that follows the start of an
  // episode goes to holderLines, checked apart.
  std::vector<std::string> takeWarnings() {
    auto w = texts(Warning);
    logged.clear();
    holderLines.clear();
    std::erase_if(w, [this](const std::string& line) {
      if (line.rfind("top holders of event memory: ", 0) != 0) return false;
      holderLines.push_back(line);
      return true;
    });
    return w;
  }
  std::vector<std::string> holderLines;
  // The Throttling attribute of an alarm's text.
  static std::string throttlingOf(const std::string& alarm) {
    const auto at = alarm.find("Throttling=\"");
    return at == std::string::npos ? "?" : alarm.substr(at + 12, 1);
  }

  FakeReadings readings;
  std::unique_ptr<DvrCore> core;
  std::vector<Logged> logged;
  std::vector<std::string> alarms;
  std::FILE* out = nullptr;
  std::FILE* savedOut = nullptr;
};

TEST_F(MemoryMonitor, LimitComesFromTheMachinesRam) {
  struct Case {
    const char* name;
    uint64_t totalRam;
    unsigned memUnit;
    bool fails;
    uint64_t limit;
  } cases[] = {
      {"256 MiB", k256MiB, 1, false, 199229440},
      {"1 GiB", k1GiB, 1, false, 858993440},
      {"1 GiB in pages", k1GiB / 4096, 4096, false, 858993440},
      {"just under 512 MiB", (512ull << 20) - 1, 1, false, 199229440},
      {"512 MiB", 512ull << 20, 1, false, 429496720},
      {"8 GiB, more than 32 bits", 1ull << 20, 8192, false, 6871947600},
      {"sysinfo fails", k1GiB, 1, true, 199229440},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    FakeReadings::totalRam = c.totalRam;
    FakeReadings::memUnit = c.memUnit;
    FakeReadings::sysinfoFails = c.fails;
    FakeReadings::resident = c.limit > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<unsigned>(c.limit);
    fire();
    fire(1s);
    EXPECT_FALSE(hv::test::switches(*core).throttling) << "a reading equal to the limit is not above it";
    if (c.limit < 0xFFFFFFFFu) {
      FakeReadings::resident = static_cast<unsigned>(c.limit + 1);
      fire(1s);
      EXPECT_TRUE(hv::test::switches(*core).throttling);
    }
    const auto info = texts(Info);
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front().rfind("memory limits, throttling:" + formatSize(static_cast<int64_t>(c.limit)) + " stack:", 0),
              0u)
        << info.front();
    logged.clear();
  }
}

TEST_F(MemoryMonitor, ChecksAtLeastOneSecondApartAndLogsTheLimitsOnce) {
  FakeReadings::resident = 4096;
  fire();  // the first run: limits, no check yet
  EXPECT_EQ(FakeReadings::residentReads.load(), 0u);
  EXPECT_EQ(texts(Info).size(), 1u);

  for (int i = 0; i < 3; ++i) fire(250ms);
  EXPECT_EQ(FakeReadings::residentReads.load(), 0u) << "750 ms after the first run";
  fire(250ms);
  EXPECT_EQ(FakeReadings::residentReads.load(), 1u);
  EXPECT_EQ(memoryInUse.load(), 4096u);

  fire(999ms);
  EXPECT_EQ(FakeReadings::residentReads.load(), 1u);
  fire(1ms);
  EXPECT_EQ(FakeReadings::residentReads.load(), 2u);
  EXPECT_EQ(texts(Info).size(), 1u) << "the limits are logged on the first run only";
  // Every check gives free heap back just before it reads the size, and only a
  // check does.
  EXPECT_EQ(FakeReadings::trims.load(), 2u);
  EXPECT_EQ(FakeReadings::readsAtLastTrim.load(), 1u);

  // A steady-clock gap of a day or more is reported like a new start.
  fire(24h);
  EXPECT_EQ(texts(Info).size(), 2u);
  EXPECT_EQ(FakeReadings::residentReads.load(), 3u);
}

// A slow first run (a loaded box, an emulator): the clock moves on by 5 ms
// between every reading, the set-up's included. The limits are still logged,
// once.
TEST_F(MemoryMonitor, ASlowFirstRunStillLogsTheLimits) {
  FakeReadings::steadyStep = std::chrono::nanoseconds(5ms).count();
  fire();
  EXPECT_EQ(texts(Info).size(), 1u);
  fire(250ms);
  fire(1s);
  EXPECT_EQ(texts(Info).size(), 1u);
}

TEST_F(MemoryMonitor, EpisodeIsAnnouncedAtItsStartAndAfterSixtyQuietSeconds) {
  const unsigned high = 200u << 20, low = 100u << 20;
  fire();
  takeWarnings();

  // Ten minutes above the limit: one message, one alarm.
  for (int s = 0; s < 600; ++s) {
    FakeReadings::resident = high;
    fire(1s);
    ASSERT_TRUE(hv::test::switches(*core).throttling);
  }
  EXPECT_EQ(takeWarnings(), std::vector<std::string>{"available system memory is low, throttling audio/video"});
  // The start-up alarm is still queued: the core is the one holder.
  ASSERT_EQ(holderLines.size(), 1u);
  EXPECT_EQ(holderLines[0].rfind("top holders of event memory: 00:Core 1 references (~", 0), 0u) << holderLines[0];
  auto a = takeAlarms();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(throttlingOf(a[0]), "1");

  struct Step {
    int afterSeconds;
    unsigned resident;
    bool throttling;
    const char* message;  // or null
    const char* alarm;    // Throttling attribute, or null
  } steps[] = {
      {1, low, false, nullptr, nullptr},    // dropping follows the reading at once
      {29, low, false, nullptr, nullptr},
      {1, high, true, nullptr, nullptr},    // 30 s after a low one: still the same episode
      {1, low, false, nullptr, nullptr},
      {58, low, false, nullptr, nullptr},   // 59 s after the last high reading
      {1, low, false, "available system memory ok, not throttling audio/video", "0"},
      {30, low, false, nullptr, nullptr},   // no episode: nothing to end
      {1, high, true, "available system memory is low, throttling audio/video", "1"},
  };
  int t = 600;
  for (const auto& step : steps) {
    t += step.afterSeconds;
    SCOPED_TRACE("t = " + std::to_string(t) + " s");
    FakeReadings::resident = step.resident;
    fire(std::chrono::seconds(step.afterSeconds));
    EXPECT_EQ(hv::test::switches(*core).throttling, step.throttling);
    const auto warnings = takeWarnings();
    const auto stepAlarms = takeAlarms();
    if (step.message == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
      EXPECT_TRUE(stepAlarms.empty());
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{step.message});
      EXPECT_EQ(holderLines.size(), step.throttling ? 1u : 0u);
      ASSERT_EQ(stepAlarms.size(), 1u);
      EXPECT_EQ(throttlingOf(stepAlarms[0]), step.alarm);
    }
  }
}

TEST_F(MemoryMonitor, WithThrottlingDisabledMeasuresButNeverThrottlesOrAlarms) {
  hv::test::set(*core, {.throttlingEnabled = false});
  FakeReadings::resident = 500u << 20;
  fire();
  for (int s = 0; s < 120; ++s) fire(1s);
  EXPECT_FALSE(hv::test::switches(*core).throttling);
  EXPECT_EQ(memoryInUse.load(), 500u << 20);
  EXPECT_TRUE(takeWarnings().empty());
  EXPECT_TRUE(takeAlarms().empty());
}

TEST_F(MemoryMonitor, WallClockJumpIsReportedWithTheWholeInterval) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wallMoved;  // during one second of steady time
    const char* warning;                  // or null
  } cases[] = {
      {"set forward one hour", 3601000ms, "system time changed by 3601.00seconds"},
      {"set back one hour", -3599000ms, "system time changed by -3599.00seconds"},
      {"999 ms of drift", 1999ms, nullptr},
      {"a second of drift", 2000ms, "system time changed by 2.00seconds"},
      {"standing still", 0ms, nullptr},
      {"slightly back", -1999ms, nullptr},
      {"back two seconds", -2000ms, "system time changed by -2.00seconds"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fire();
    FakeReadings::steady += std::chrono::nanoseconds(1s).count();
    FakeReadings::wall += std::chrono::nanoseconds(c.wallMoved).count();
    hv::test::completeMemoryCheck(*core);
    const auto warnings = takeWarnings();
    if (c.warning == nullptr) {
      EXPECT_TRUE(warnings.empty()) << warnings.front();
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
    }
    // The comparison starts again from the reading just made.
    fire(1s);
    EXPECT_TRUE(takeWarnings().empty());
  }
}

TEST_F(MemoryMonitor, WallClockIsComparedOnlyWhenACheckRuns) {
  fire();
  // Checks that are not due leave the previous wall reading in place, so a
  // jump is measured against the last check, not the last timer tick.
  for (int i = 0; i < 3; ++i) fire(250ms);
  FakeReadings::wall += std::chrono::nanoseconds(3600s).count();
  fire(250ms);
  EXPECT_EQ(takeWarnings(), std::vector<std::string>{"system time changed by 3601.00seconds"});
}

TEST_F(MemoryMonitor, AlarmIsTheCompactDocumentInALiveXmlAlarmRecord) {
  FakeReadings::steady = 5321047000000;  // 5321.047 s
  hv::test::set(*core, {.throttling = true});
  core->memAlarm();
  const std::vector<EventParms> records = hv::test::peekQueued(*core);
  ASSERT_EQ(records.size(), 1u);
  const EventParms& e = records[0];
  const std::string text(e.data, e.length);
  EXPECT_EQ(text, R"(<hDVR><Memory ID="-2147483648" Throttling="1" Time="5321" mseTime="5321047"/></hDVR>)");
  EXPECT_EQ(e.structSize, kEventSize);  // 184 on the 32-bit target
  EXPECT_EQ(e.structVersion, 1u);
  EXPECT_EQ(e.deviceId, kNoDevice);
  EXPECT_EQ(e.requestId, 0u);
  EXPECT_EQ(e.type, kAlarm);
  EXPECT_EQ(e.flags, kLive | kXmlPayload);
  EXPECT_EQ(e.parmsSize, kParmsSize);  // 152 on the 32-bit target
  EXPECT_EQ(e.parmsVersion, 1u);
  EXPECT_EQ(e.param, 0);

  // Seconds and milliseconds come from one reading, even if the clock moves
  // on between reads.
  FakeReadings::steady = 7999999000000;
  FakeReadings::steadyStep = 999000000;
  hv::test::set(*core, {.throttling = false});
  core->memAlarm();
  const auto a = takeAlarms();
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[1], R"(<hDVR><Memory ID="-2147483648" Throttling="0" Time="7999" mseTime="7999999"/></hDVR>)");
}

TEST_F(MemoryMonitor, AlarmIsQueuedEvenWhileStoppingOrThrottling) {
  hv::test::set(*core, {.stopping = true, .throttling = true});
  core->memAlarm();
  EXPECT_EQ(takeAlarms().size(), 1u);
}

TEST_F(MemoryMonitor, ACancelledOrStoppedCompletionEndsTheMonitor) {
  hv::test::completeMemoryCheck(*core, /*cancelled=*/true);
  EXPECT_EQ(hv::test::cancelMemoryMonitor(*core), 0u) << "re-armed after a cancelled wait";
  fire();
  EXPECT_EQ(hv::test::cancelMemoryMonitor(*core), 1u) << "a normal check re-arms";
  hv::test::set(*core, {.stopping = true});
  fire(1s);
  EXPECT_EQ(hv::test::cancelMemoryMonitor(*core), 0u) << "re-armed after Stop";
  EXPECT_EQ(FakeReadings::residentReads.load(), 0u);
}

TEST(StatmReader, ReadsTheResidentPages) {
  struct Case {
    const char* text;
    uint64_t pageSize;
    unsigned bytes;
  } cases[] = {
      {"2461 567 405 294 0 314 0\n", 4096, 567u * 4096},
      {"  12\t34", 4096, 34u * 4096},
      {"1 2", 16384, 2u * 16384},
      {"12", 4096, 0},
      {"12 ", 4096, 0},
      {"", 4096, 0},
      {"abc 1 2", 4096, 0},
      {"1 x", 4096, 0},
      {"-1 5", 4096, 0},
      {"1 1048576", 4096, 0xFFFFFFFFu},                  // 4 GiB: saturates instead of wrapping to 0
      {"1 99999999999999999999999", 4096, 0xFFFFFFFFu},  // more digits than 64 bits hold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(residentFromStatm(c.text, c.pageSize), c.bytes);
  }
  const unsigned real = getHeapAlloc();
  EXPECT_GT(real, 0u);
  EXPECT_EQ(real % 4096, 0u);
}

// HVCORE_THROTTLE_LIMIT: what forces a limit and what leaves the derived one.
TEST(ThrottleLimitSetting, ParsesBytesWithBinarySuffixesAndIgnoresAnythingElse) {
  const struct {
    const char* text;
    uint64_t limit;
  } cases[] = {
      {nullptr, 0},        {"", 0},           {"1", 1},           {"4096", 4096},
      {"64K", 64u << 10},  {"3m", 3u << 20},  {"2G", 2ull << 30}, {"0", 0},
      {"12MB", 0},         {"-5", 0},         {"M", 0},           {" 5", 0},
      {"5 ", 0},           {"18446744073709551615", UINT64_MAX},  {"18446744073709551615K", 0},
      {"99999999999999999999", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(throttleLimitSetting(c.text), c.limit) << (c.text ? c.text : "(unset)");
}

}  // namespace
