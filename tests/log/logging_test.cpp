/*
 * Tests the core's console line format, its system-log copy, per-slot log thresholds, the handling
 * of plugin log events and the count of console lines that could not be written. Each fixture
 * points consoleOut at a temporary file and syslogWriter at captureSyslog, then installs the core
 * with setCore. The TearDown steps undo this in reverse. console() reads the whole file back, so a
 * test that wants a single line first rewinds and truncates the file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "log/console.h"
#include "log/log.h"
#include "support/core_access.h"
#include "support/text_match.h"

namespace {

using namespace hv::core;

// captureSyslog keeps no state of its own, so captured lines collect in this global, which SetUp
// clears for each test.
std::vector<std::string> syslogLines;
void captureSyslog(std::string_view text) { syslogLines.emplace_back(text); }

// A core with its console redirected into a temporary file.
class Logging : public ::testing::Test {
protected:
  void SetUp() override {
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    // The real console and system-log writer are saved here and put back in TearDown, so later
    // tests are not left writing into a closed file.
    savedOut = consoleOut;
    consoleOut = out;
    savedSyslog = syslogWriter;
    syslogWriter = captureSyslog;
    syslogLines.clear();
    setCore(&core);
  }
  void TearDown() override {
    // Queued records hold the core's reference to their payload, and nothing
    // dispatches them here.
    hv::test::giveBackQueued(core);
    setCore(nullptr);
    consoleOut = savedOut;
    syslogWriter = savedSyslog;
    std::fclose(out);
  }
  std::string console() {
    // Flushing first makes lines still held in the stdio buffer visible to the read.
    std::fflush(out);
    std::string s;
    std::rewind(out);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }
  // The event points into `text` without copying it, so `text` must outlive every use of the
  // returned event.
  EventParms logEvent(uint32_t deviceId, int level, std::string_view text, uint32_t flags = kLive | kLogPrint) {
    EventParms e = makeEvent();
    e.type = kLog;
    e.flags = flags;
    e.deviceId = deviceId;
    e.param = level;
    e.data = text.data();
    e.length = static_cast<uint32_t>(text.size());
    return e;
  }
  size_t queued() { return hv::test::queued(core); }

  DvrCore core{"/opt/hv/hvcore"};
  std::FILE* out = nullptr;
  std::FILE* savedOut = nullptr;
  SyslogWriter savedSyslog = nullptr;
};

const std::string kEsc = "\x1b";

TEST_F(Logging, ColouredLineShape) {
  // Colour bands by level: 0 grey, 25 and 30 green, 50 yellow, 75 red. At 100 and above (250 too)
  // two codes are given back to back.
  struct Case { unsigned level; std::string colour; } cases[] = {
      {0, kEsc + "[38;5;248m"}, {25, kEsc + "[32m"}, {30, kEsc + "[32m"}, {50, kEsc + "[38;5;227m"},
      {75, kEsc + "[38;5;196m"}, {100, kEsc + "[38;5;37m" + kEsc + "[38;5;1m"},
      {250, kEsc + "[38;5;37m" + kEsc + "[38;5;1m"},
  };
  for (const auto& c : cases) {
    std::rewind(out);
    // Emptying the file before each case leaves console() holding only that case's line.
    ASSERT_EQ(ftruncate(fileno(out), 0), 0);
    core.print(0, c.level, "hello world");
    // The level colour is escaped because its '[' is a regex metacharacter. Next comes an
    // hh:mm:ss.mmm time, then the tag in cyan, the reset and the text.
    const std::string shape = hv::test::escapedForPattern(c.colour) + R"(\d\d:\d\d:\d\d\.\d{3})" +
                              "\x1b\\[36m core\x1b\\[0m hello world\n";
    EXPECT_TRUE(hv::test::matchesWhole(console(), shape)) << c.level << ": " << console();
  }
}

TEST_F(Logging, PlainLineWithoutColours) {
  hv::test::setColour(core, false);
  core.print(0, 25, "plain");
  EXPECT_TRUE(hv::test::matchesWhole(console(), R"(\d\d:\d\d:\d\d\.\d{3} core plain\n)")) << console();
}

TEST_F(Logging, TrailingNulCrLfAreStripped) {
  hv::test::setColour(core, false);
  // Only trailing NUL, CR and LF are removed; leading spaces and an embedded newline stay. Text
  // that is empty after stripping prints no line at all.
  struct Case { std::string text; std::string shown; } cases[] = {
      {std::string("abc\r\n\0", 6), "abc"},
      {"\n\n", ""},
      {std::string("\0", 1), ""},
      {"  lead\nembedded\n", "  lead\nembedded"},
  };
  for (const auto& c : cases) {
    std::rewind(out);
    ASSERT_EQ(ftruncate(fileno(out), 0), 0);
    core.print(0, 25, c.text);
    const std::string got = console();
    if (c.shown.empty()) {
      EXPECT_EQ(got, "");
    } else {
      ASSERT_GE(got.size(), 13u);
      // The plain timestamp "hh:mm:ss.mmm" is 12 characters, so the line's remainder starts at
      // index 12 with " core ".
      EXPECT_EQ(got.substr(12), " core " + c.shown + "\n");
    }
  }
}

TEST_F(Logging, SourceTagFromNamesOrPluginId) {
  hv::test::setColour(core, false);
  // A named slot prints its name. An unnamed one prints "PI" plus two lowercase hex digits: 10
  // gives "PI0a", and 0x1ab & 0xff = 0xab gives "PIab".
  hv::test::nameSlot(core, 5, "campi");
  core.print(5, 25, "a");
  core.print(10, 25, "b");
  core.print(0x1ab & 0xff, 25, "c");
  const std::string got = console();
  EXPECT_NE(got.find(" campi a\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" PI0a b\n"), std::string::npos) << got;
  EXPECT_NE(got.find(" PIab c\n"), std::string::npos) << got;
}

TEST_F(Logging, CriticalGoesToSyslogEvenInBackground) {
  // Level 75 is not copied to the system log while 250 is, with its trailing newline stripped
  // there too. Once background is set, level 100 still reaches the system log, but nothing reaches
  // the console.
  core.print(0, 75, "error only");
  core.print(0, 250, "very bad\n");
  EXPECT_EQ(syslogLines, std::vector<std::string>{"very bad"});
  hv::test::set(core, {.background = true});
  core.print(0, 100, "still logged");
  core.print(0, 50, "not shown");
  EXPECT_EQ(syslogLines.size(), 2u);
  EXPECT_EQ(syslogLines.back(), "still logged");
  const std::string got = console();
  EXPECT_EQ(got.find("still logged"), std::string::npos);
  EXPECT_EQ(got.find("not shown"), std::string::npos);
  EXPECT_NE(got.find("very bad"), std::string::npos);
}

TEST_F(Logging, ThresholdsPerSlot) {
  // Slots with no stored level answer 25.
  EXPECT_EQ(core.logLevel(0u), 25);
  EXPECT_EQ(core.logLevel(7u), 25);
  hv::test::setStoredLevel(core, 7, 0);
  hv::test::setStoredLevel(core, 0, 60);
  EXPECT_EQ(core.logLevel(7u), 0);
  EXPECT_EQ(core.logLevel(0u), 60);
  // The slot is the plugin id in the upper bits of deviceId. 0x00070001 gives slot 7, so 0.
  // 0x00000001 gives slot 0, so 60. 0x00080000 gives the unset slot 8, so 25. kNoDevice follows
  // slot 0.
  struct Case { uint32_t deviceId; int level; } cases[] = {
      {kNoDevice, 60}, {0x00070001u, 0}, {0x00000001u, 60}, {0x00080000u, 25},
  };
  for (auto c : cases) {
    EventParms e = logEvent(c.deviceId, 0, "x");
    EXPECT_EQ(core.logLevel(e), c.level) << std::hex << c.deviceId;
  }
}

TEST_F(Logging, CoreMessagesFollowSlotZero) {
  hv::test::setColour(core, false);
  // Core messages use slot 0's threshold of 25, so Debug is neither printed nor queued. Info is
  // printed and queued, giving a count of 1.
  logSev<Debug>("hidden {}", 1);
  logSev<Info>("shown {}", 2);
  EXPECT_EQ(queued(), 1u);
  std::string got = console();
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  EXPECT_NE(got.find(" core shown 2\n"), std::string::npos) << got;

  hv::test::setStoredLevel(core, 0, 0);
  logSev<Debug>("now {}", "visible");
  EXPECT_NE(console().find(" core now visible\n"), std::string::npos);
  EXPECT_EQ(queued(), 2u);
}

TEST_F(Logging, LogEventsFromPlugins) {
  hv::test::setColour(core, false);
  // Slot 3's threshold of 50 splits the levels below: 40 is dropped and 60 passes. The query for
  // slot 4, which has no stored level, answers the default 25.
  hv::test::setStoredLevel(core, 3, 50);
  // Level query: answered, not printed, not queued.
  EventParms query = logEvent(0x00030000u, 0, "", kLive | kLogQuery);
  EXPECT_EQ(core.pluginEvent(query), 50);
  EventParms unsetQuery = logEvent(0x00040000u, 0, "", kLive | kLogQuery);
  EXPECT_EQ(core.pluginEvent(unsetQuery), 25);
  // Below threshold: dropped with 0.
  EventParms low = logEvent(0x00030001u, 40, "too quiet");
  EXPECT_EQ(core.pluginEvent(low), 0);
  EXPECT_EQ(queued(), 0u);
  // Without the print bit: queued, not echoed.
  EventParms quiet = logEvent(0x00030001u, 60, "for the log plugin", kLive);
  EXPECT_EQ(core.pluginEvent(quiet), 0);
  EXPECT_EQ(queued(), 1u);
  EXPECT_EQ(console().find("for the log plugin"), std::string::npos);
  // Not live: never printed, still queued.
  EventParms stored = logEvent(0x00030001u, 0, "<stored/>", kStored | kLogPrint);
  EXPECT_EQ(core.pluginEvent(stored), 0);
  EXPECT_EQ(queued(), 2u);
  // Live with the print bit: echoed under the plugin's tag and queued.
  EventParms loud = logEvent(0x00030001u, 60, "loud");
  EXPECT_EQ(core.pluginEvent(loud), 0);
  EXPECT_EQ(queued(), 3u);
  EXPECT_NE(console().find(" PI03 loud\n"), std::string::npos);
  // Empty text: nothing.
  EventParms empty = logEvent(0x00030001u, 60, "");
  EXPECT_EQ(core.pluginEvent(empty), 0);
  EXPECT_EQ(queued(), 3u);
}

TEST_F(Logging, AfterStopLogRecordsAreNotQueued) {
  // After Stop, plugin log events return 1 whatever their level, and none is queued.
  core.Stop();
  EventParms low = logEvent(0x00030001u, 0, "quiet");
  EXPECT_EQ(core.pluginEvent(low), 1);
  EventParms loud = logEvent(0x00030001u, 60, "loud");
  EXPECT_EQ(core.pluginEvent(loud), 1);
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(core.myLogMessage(Info, ""), 0);
}

TEST_F(Logging, MyLogMessageBuildsACoreLogEvent) {
  EXPECT_EQ(core.myLogMessage(Warning, "disk full"), 0);
  // peekQueued reads the queue without taking records off it; TearDown still gives them back.
  const auto records = hv::test::peekQueued(core);
  ASSERT_EQ(records.size(), 1u);
  const EventParms& e = records.front();
  EXPECT_EQ(e.structSize, sizeof(EventParms));
  EXPECT_EQ(e.type, kLog);
  EXPECT_EQ(e.flags, kLive | kLogPrint);
  EXPECT_EQ(e.deviceId, kNoDevice);
  EXPECT_EQ(e.requestId, 0u);
  EXPECT_EQ(e.param, Warning);
  EXPECT_EQ(e.parmsSize, 152u);
}

// Points a stream's descriptor at a device that refuses every write, and back.
class FullDevice {
public:
  // saved_ keeps a duplicate of the stream's descriptor, and dup2 then puts /dev/full in its
  // place, so every write fails. The temporary descriptor is closed because fd_ now holds its own
  // copy. ok_ is false if any step failed, and the destructor restores the descriptor whenever
  // saved_ is valid.
  explicit FullDevice(std::FILE* stream) : fd_(fileno(stream)), saved_(dup(fd_)) {
    const int full = open("/dev/full", O_WRONLY);
    ok_ = saved_ >= 0 && full >= 0 && dup2(full, fd_) >= 0;
    if (full >= 0) close(full);
  }
  ~FullDevice() {
    if (saved_ < 0) return;
    dup2(saved_, fd_);
    close(saved_);
  }
  bool ok() const { return ok_; }

private:
  int fd_;
  int saved_;
  bool ok_ = false;
};

// A console that cannot be written costs its lines and nothing else: no
// exception, the system-log copy still made, and the count told once the
// console works again. The lost lines never come out late.
TEST_F(Logging, LinesTheConsoleCannotTakeAreDroppedAndCountedOnceItWorksAgain) {
  core.print(0, 25, "before");
  {
    FullDevice full(out);
    if (!full.ok()) GTEST_SKIP() << "/dev/full is not available";
    EXPECT_NO_THROW(core.print(0, 25, "lost one"));
    EXPECT_NO_THROW(core.print(0, 100, "lost two"));
  }
  // Of the two lost lines, only level 100 goes to the system log, and it is copied even though its
  // console write failed.
  EXPECT_EQ(syslogLines, std::vector<std::string>{"lost two"});
  core.print(0, 25, "after");
  core.print(0, 25, "later");
  const std::string text = console();
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
  const std::string note = "2 console lines could not be written and were dropped";
  const auto at = text.find(note);
  ASSERT_NE(at, std::string::npos) << text;
  // The note must come after "before" and ahead of "after", so it is written by the first print
  // that succeeds once the console works again.
  EXPECT_LT(text.find("before"), at);
  EXPECT_LT(at, text.find("after"));
  EXPECT_EQ(text.find(note, at + 1), std::string::npos) << "told once";
}

// A console that never works again: the count goes out when the core does.
TEST_F(Logging, DroppedLinesAreToldAtExit) {
  {
    FullDevice full(out);
    if (!full.ok()) GTEST_SKIP() << "/dev/full is not available";
    core.print(0, 25, "lost");
  }
  // Calling this twice checks that the count is reported once. The expected text has the singular
  // wording for one line and no timestamp or tag.
  core.reportDroppedConsoleLines();
  core.reportDroppedConsoleLines();
  const std::string text = console();
  EXPECT_EQ(text, "1 console line could not be written and was dropped\n");
}

}  // namespace
