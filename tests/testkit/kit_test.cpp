// The test kit on plugins with faults of their own: one that keeps payloads
// for ever, one that refuses to load; the parent's side with a plugin that
// talks to its parent; and the queue settling behind what deliveries queue.
#include <gtest/gtest.h>

#include <string>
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
