// The test kit on plugins with faults of their own: one that keeps payloads
// for ever, one that refuses to load; the parent's side with a plugin that
// talks to its parent; and the queue settling behind what deliveries queue.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/memstats.h>
#include <hvcore/testkit.h>

#include "support/probe.h"

using namespace hv::core;
using hv::testkit::Kit;
using hv::testkit::Record;

namespace {

// Collects the kit's failures instead of failing the test, for as long as it lives.
class CapturedFailures {
public:
  CapturedFailures() {
    messages().clear();
    hv::testkit::setFailureHandler([](const std::string& m) { messages().push_back(m); });
  }
  ~CapturedFailures() { hv::testkit::setFailureHandler(&hv::testkit::detail::gtestFailure); }
  static std::vector<std::string>& messages() {
    static std::vector<std::string> all;
    return all;
  }
};

hv::testkit::Options testPlugin() {
  hv::testkit::Options o;
  o.plugin = LIB_TP_FULL;
  return o;
}

// A plugin with id 0x50 that keeps every alarm from plugin 0x31 and never
// gives it back.
TpConfig& keeper() {
  probe::reset();
  TpConfig& cfg = probe::config("tp_full.so");
  cfg.info.identifier = 0x50u << 16;
  cfg.info.alarmMask = kConsumesLive;
  cfg.eventHook = [](const EventParms* e) -> int32_t {
    if (e->type != kAlarm || pluginIdOf(e->deviceId) != 0x31) return 0;
    return 1;
  };
  return cfg;
}

TEST(TestKit, APayloadThePluginNeverGivesBackFailsTheStopUnlessExpected) {
  keeper();
  const uint32_t blocksBefore = hvmem::stats.blocks.load();
  for (bool expected : {false, true}) {
    CapturedFailures failures;
    Kit kit(testPlugin());
    ASSERT_TRUE(kit.start());
    ASSERT_EQ(kit.send(Record::alarm("<Alarm/>", 0x31)), 0);
    ASSERT_EQ(kit.send(Record::alarm("<Alarm/>", 0x31)), 0);
    ASSERT_TRUE(kit.settle());
    const hv::testkit::Findings f = kit.stop({.held = expected});
    EXPECT_EQ(f.heldReferences, 2u);
    EXPECT_FALSE(f.clean());
    EXPECT_EQ(failures.messages().size(), expected ? 0u : 1u) << expected;
    if (!expected && !failures.messages().empty()) {
      EXPECT_NE(failures.messages()[0].find("the plugin still held 2 payload reference(s)"), std::string::npos)
          << failures.messages()[0];
    }
    EXPECT_EQ(hvmem::stats.blocks.load(), blocksBefore) << "the blocks it kept are freed after the stop";
  }
}

// A plugin with id 0x50 that spends `ms` milliseconds in OnEvent over each
// video frame.
std::atomic<int> frameMs{0};
TpConfig& slowOnFrames(int ms) {
  probe::reset();
  TpConfig& cfg = probe::config("tp_full.so");
  cfg.info.identifier = 0x50u << 16;
  cfg.info.videoMask = kConsumesLive;
  frameMs = ms;
  cfg.eventHook = [](const EventParms* e) -> int32_t {
    if (e->type == kVideo) std::this_thread::sleep_for(std::chrono::milliseconds(frameMs.load()));
    return 0;
  };
  return cfg;
}

// Every delivery to the plugin is held to a time budget, the default unless
// the test sets one: a slow OnEvent fails the stop, naming the entry point,
// the time and the record, unless the test expects it or turns the budget off.
TEST(TestKit, ADeliveryOverTheTimeBudgetFailsTheStopUnlessExpected) {
  using hv::testkit::Millis;
  struct Case {
    const char* name;
    int frameMs;
    std::optional<Millis> budget;
    bool expected;
    bool found;
  } cases[] = {
      {"50 ms a frame", 50, std::nullopt, false, true},
      {"50 ms a frame, expected", 50, std::nullopt, true, true},
      {"50 ms a frame, no budget", 50, Millis(0), false, false},
      {"a quick plugin", 0, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    slowOnFrames(c.frameMs);
    CapturedFailures failures;
    hv::testkit::Options o = testPlugin();
    o.deliveryBudget = c.budget;
    Kit kit(o);
    ASSERT_TRUE(kit.start());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(kit.send(Record::video("frame", 0x31)), 0);
    ASSERT_TRUE(kit.settle());
    const hv::testkit::Findings f = kit.stop({.slow = c.expected});
    if (!c.found) {
      EXPECT_TRUE(f.clean()) << f.text();
      EXPECT_TRUE(failures.messages().empty()) << failures.messages().front();
      continue;
    }
    ASSERT_EQ(f.overBudget.size(), 2u) << f.text();
    const std::string budget = std::to_string(hv::testkit::defaultDeliveryBudget().count());
    for (const std::string& line : f.overBudget) {
      EXPECT_TRUE(line.starts_with("OnEvent took ")) << line;
      EXPECT_TRUE(line.ends_with(" ms, over the budget of " + budget + " ms; record: video from 31, 5 bytes")) << line;
    }
    EXPECT_FALSE(f.clean());
    ASSERT_EQ(failures.messages().size(), c.expected ? 0u : 1u);
    if (!c.expected) {
      EXPECT_NE(failures.messages()[0].find("slow delivery: OnEvent took "), std::string::npos) << failures.messages()[0];
    }
  }
}

TEST(TestKit, APluginThatDoesNotLoadFailsTheStartWithItsCode) {
  keeper().loadResult = 7;
  CapturedFailures failures;
  Kit kit(testPlugin());
  EXPECT_FALSE(kit.start());
  ASSERT_EQ(failures.messages().size(), 1u);
  EXPECT_NE(failures.messages()[0].find("the plugin did not load (7)"), std::string::npos) << failures.messages()[0];
  EXPECT_TRUE(kit.stop().clean());
  EXPECT_EQ(failures.messages().size(), 1u);
}

// PingPI sends one request at Open and logs every answer it gets.
TEST(TestKit, PlaysTheParentToThePlugin) {
  Kit kit(LIB_PINGPI);
  ASSERT_TRUE(kit.start());
  auto request = kit.nextRequest();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body(), "ping");
  EXPECT_EQ(request->header.packetLength, request->bytes.size());
  EXPECT_EQ(ipcPluginIdOf(request->header.replyTag), 0x21u);
  EXPECT_EQ(request->header.userWord, 0xC0FFEEu);
  ASSERT_TRUE(kit.answer(*request, "pong"));
  EXPECT_TRUE(kit.waitForLog("answer 20 bytes: pong"));
  EXPECT_TRUE(kit.stop().clean());
}

// The kit frames requests as the parent simulator does: by the header's
// packetLength within kIpcHeaderSize..kIpcMaxPacket. A length outside it frames
// nothing, so what was read is handed over as one request at once instead of
// waiting for bytes that never come, and the next request is framed afresh.
TEST(TestKit, FramesRequestsOnlyByALengthTheCoreWouldAccept) {
  struct Case {
    const char* name;
    uint32_t announced;  // packetLength in the header
    std::size_t sent;    // bytes sent, header included
  } cases[] = {
      {"a header alone", kIpcHeaderSize, kIpcHeaderSize},
      {"the longest packet", kIpcMaxPacket, kIpcMaxPacket},
      {"zero", 0, kIpcHeaderSize + 8},
      {"shorter than a header", kIpcHeaderSize - 1, kIpcHeaderSize + 8},
      {"one byte too long", kIpcMaxPacket + 1, kIpcHeaderSize + 8},
      {"4 GiB", 0xFFFFFFFFu, kIpcHeaderSize + 8},
  };
  Kit kit(LIB_PINGPI);
  ASSERT_TRUE(kit.start());
  ASSERT_TRUE(kit.nextRequest()) << "PingPI's own request";
  for (const Case& c : cases) {
    const IpcHeader h{c.announced, ipcReplyTag(0x21), 0x100, 0};
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes.resize(c.sent, 'b');
    ASSERT_EQ(kit.send(Record{.type = kIpc, .payload = bytes}), 0) << c.name;
    const auto request = kit.nextRequest();
    ASSERT_TRUE(request) << c.name << ": not handed over";
    EXPECT_EQ(request->header.packetLength, c.announced) << c.name;
    EXPECT_TRUE(request->bytes == bytes) << c.name << ": " << request->bytes.size() << " bytes";
  }
  EXPECT_TRUE(kit.stop().clean());
}

// StorePI logs every alarm while it is delivered: each log line is queued
// behind the settling marker that followed the alarms, and settle() returns
// only once those lines have gone through too.
TEST(TestKit, SettleWaitsForWhatTheDeliveriesQueued) {
  Kit kit(LIB_STOREPI);
  ASSERT_TRUE(kit.start());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kit.send(Record::alarm("<A N=\"" + std::to_string(i) + "\"/>", 0x31)), 0);
  ASSERT_TRUE(kit.settle());
  size_t shown = 0;
  for (const auto& l : kit.logs()) shown += l.text.starts_with("StorePI: alarm from 31: <A N=");
  EXPECT_EQ(shown, 3u);
  EXPECT_TRUE(kit.stop().clean());
}

// A plugin that gives each payload back twice: its first release was the
// block's last, so checked mode refuses the second (the block is already
// freed) without touching memory, and the stop fails on them unless the test
// expects them. One run: the plugin remembers its last payload across loads
// when its library stays mapped.
TEST(TestKit, ReleasesThePluginIsNotAllowedAreRefusedAndFailTheStop) {
  probe::TempDir dir;
  dir.install("TwiceDecrefPI.so", LIB_MISTAKES);  // the mistake is chosen by the file name
  CapturedFailures failures;
  Kit kit((dir.path() / "TwiceDecrefPI.so").string());
  ASSERT_TRUE(kit.start());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kit.send(Record::video(std::string(100, 'v'), 0x31)), 0);
  ASSERT_TRUE(kit.settle());
  const hv::testkit::Findings f = kit.stop({.held = true});
  ASSERT_EQ(f.refusedReleases.size(), 2u) << f.text();
  EXPECT_NE(f.refusedReleases[0].find("decref record refused (its block was already freed): block of 108 bytes, "
                                      "video event from 31"),
            std::string::npos)
      << f.refusedReleases[0];
  EXPECT_EQ(f.heldReferences, 1u) << "the last payload is still kept";
  ASSERT_EQ(failures.messages().size(), 1u);
  EXPECT_NE(failures.messages()[0].find("refused release: decref record refused"), std::string::npos)
      << failures.messages()[0];
}

}  // namespace
