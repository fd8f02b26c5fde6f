// The dispatcher of a running core, end to end through real plugin libraries.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <hvcore/memstats.h>
#include <hvcore/status.h>

#include "support/core_access.h"
#include "support/running_core.h"
#include "support/text_match.h"

using namespace hv::core;

namespace {

int32_t slowConsumer(const EventParms* e);

class Dispatcher : public RunningCore {
protected:
  // The log plugin and Slow, with Slow's gate closed.
  void addSlowConsumer();
};

struct Mem {
  uint32_t blocks, bytes, refs0, refs2, refs3;
  static Mem now() {
    return {hvmem::stats.blocks.load(), hvmem::stats.bytes.load(), hvmem::stats.refs[0].load(),
            hvmem::stats.refs[2].load(), hvmem::stats.refs[3].load()};
  }
};

TEST_F(Dispatcher, DeliversToMatchingConsumersInListOrderWithTheirOwnReferences) {
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("A.so", 0x00020000).info.alarmMask = kConsumesLive;
  auto& keeper = plugin("B.so", 0x00030000);
  keeper.info.alarmMask = kConsumesLive;
  keeper.keep = 1;
  plugin("C.so", 0x00040000).info.videoMask = kConsumesLive;
  start({"A.so", "B.so", "C.so"});
  drain(0x00020000, "A.so");  // the start-up messages
  // B kept the start-up memory alarm and configuration.
  for (const auto& n : probe::notes("B.so", "OnEvent")) giveBack(n.data, 0x00030000);
  const Mem before = Mem::now();

  const std::string alarm = "<alarm id='1'/>";
  ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050001, .payload = alarm})), 0);
  ASSERT_EQ(send(record({.type = kPtz, .deviceId = 0x00050001, .payload = "nobody takes ptz"})), 0);
  drain(0x00020000, "A.so");

  std::vector<probe::Note> alarms;  // in delivery order
  for (const auto& n : probe::notes()) {
    if (n.what == "OnEvent" && n.value == kAlarm && n.bytes == alarm) alarms.push_back(n);
  }
  ASSERT_EQ(alarms.size(), 2u);
  const probe::Note& a = alarms[0];
  const probe::Note& b = alarms[1];
  EXPECT_EQ(a.plugin, "A.so");
  EXPECT_EQ(b.plugin, "B.so");
  EXPECT_EQ(a.bytes, alarm);
  EXPECT_EQ(a.data, b.data);  // one block, shared by the consumers
  EXPECT_NE(a.data, alarm.data());
  for (const auto& n : probe::notes("C.so", "OnEvent")) EXPECT_EQ(n.value, kConfig) << "only the start-up document";

  // Only B's kept reference is left; the ptz record's block is gone.
  const Mem kept = Mem::now();
  EXPECT_EQ(kept.blocks, before.blocks + 1);
  EXPECT_EQ(kept.bytes, before.bytes + alarm.size() + 8);
  EXPECT_EQ(kept.refs3, before.refs3 + 1);
  EXPECT_EQ(kept.refs2, before.refs2);
  EXPECT_EQ(kept.refs0, before.refs0);

  EventParms decref = record({.type = kDecref, .deviceId = 0x00030000});
  decref.data = b.data;
  EXPECT_EQ(send(decref), 0);
  const Mem after = Mem::now();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.refs3, before.refs3);
}

// The first alarm delivered to Slow waits until the test lets it go.
std::mutex slowMutex;
std::condition_variable slowCond;
bool slowReleased = false;
std::atomic<int> slowCalls{0};
int32_t slowConsumer(const EventParms* e) {
  // the start-up memory alarm and configuration document
  if (e->type != kAlarm || std::string_view(e->data, e->length) != "a") return 0;
  if (slowCalls.fetch_add(1) == 0) {
    std::unique_lock lock(slowMutex);
    slowCond.wait(lock, [] { return slowReleased; });
  }
  return 0;
}

void Dispatcher::addSlowConsumer() {
  slowReleased = false;
  slowCalls = 0;
  plugin("plugins/LogPI.so", 0x00100000);
  auto& slow = plugin("Slow.so", 0x00020000);
  slow.info.alarmMask = kConsumesLive;
  slow.eventHook = &slowConsumer;
}

void releaseSlowConsumer() {
  {
    std::lock_guard lock(slowMutex);
    slowReleased = true;
  }
  slowCond.notify_all();
}

TEST_F(Dispatcher, AStopDeliversWhatIsQueuedThenClosesAndUnloads) {
  addSlowConsumer();
  plugin("Late.so", 0x00030000).info.alarmMask = kConsumesLive;
  start({"Slow.so", "Late.so"});

  for (int i = 0; i < 10; ++i) ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050000, .payload = "a"})), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slowCalls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(slowCalls.load(), 1);
  core->Stop();
  EXPECT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050000, .payload = "refused"})), 1);
  releaseSlowConsumer();
  runner.join();

  EXPECT_EQ(slowCalls.load(), 10);
  const auto late = probe::notes("Late.so");
  std::vector<std::string> whats;
  for (const auto& n : late) {
    if (n.what != "OnEvent" || n.bytes == "a") whats.push_back(n.what);
  }
  std::vector<std::string> expected{"Load", "Open"};
  expected.insert(expected.end(), 10, "OnEvent");
  expected.insert(expected.end(), {"Close", "Unload"});
  EXPECT_EQ(whats, expected);
  EXPECT_EQ(probe::notes("Slow.so", "Unload").size(), 1u);
  EXPECT_EQ(probe::notes("LogPI.so", "Unload").size(), 1u);
}

TEST_F(Dispatcher, ReportsSlowDeliveriesExceptOfLogRecords) {
  plugin("plugins/LogPI.so", 0x00100000);
  auto& cam = plugin("CamPI.so", 0x00020000);
  cam.info.alarmMask = kConsumesLive;
  cam.info.logMask = kConsumesLive;
  cam.eventDelayUs = 6000;
  // Delivered right after the slow one: the time before its call is not its own.
  plugin("QuickPI.so", 0x00030000).info.alarmMask = kConsumesLive;
  plugin("Src.so", 0x00050000);
  hv::test::setStoredLevel(*core, 0, 0);  // the message is logged at Debug
  start({"CamPI.so", "QuickPI.so", "Src.so"});

  ASSERT_EQ(send(record({.type = kAlarm, .deviceId = kNoDevice, .payload = "twelve bytes"})), 0);
  ASSERT_EQ(send(record({.type = kAlarm | kVariant, .deviceId = 0x00050001, .payload = "abc"})), 0);
  ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00770001, .payload = "abcd"})), 0);
  EventParms log = record({.type = kLog, .deviceId = 0x00050000, .payload = "a plugin's log line"});
  log.param = Warning;
  ASSERT_EQ(send(log), 0);
  drain(0x00020000, "CamPI.so");

  const std::string text = console();
  EXPECT_TRUE(hv::test::containsMatch(text, " CamPI took [0-9]+ms for alarm event from Core \\[12\\]\n"))
      << text;
  EXPECT_TRUE(hv::test::containsMatch(text, " CamPI took [0-9]+ms for alarm event from Src \\[3\\]\n"))
      << text;
  EXPECT_TRUE(hv::test::containsMatch(text, " CamPI took [0-9]+ms for alarm event from unknown \\[4\\]\n"))
      << text;
  EXPECT_EQ(text.find("for log event"), std::string::npos) << text;
  EXPECT_EQ(text.find("QuickPI took"), std::string::npos) << text;
}

// A consumer that held the queue up for a burst: once the queue has been idle
// for a second, the room the burst needed goes back.
TEST_F(Dispatcher, AnIdleQueueGivesBackTheRoomOfABurst) {
  addSlowConsumer();
  start({"Slow.so"});

  constexpr int kBurst = 3 * RecordRing<EventParms>::kKeptCapacity;
  for (int i = 0; i < kBurst; ++i) ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050000, .payload = "a"})), 0);
  EXPECT_GT(hv::test::queueCapacity(*core), RecordRing<EventParms>::kKeptCapacity);
  releaseSlowConsumer();

  std::size_t capacity = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    capacity = hv::test::queueCapacity(*core);
  } while (capacity > RecordRing<EventParms>::kKeptCapacity && std::chrono::steady_clock::now() < deadline);
  EXPECT_LE(capacity, RecordRing<EventParms>::kKeptCapacity);
  EXPECT_EQ(slowCalls.load(), kBurst);
}

CoreStatus snapshot() {
  CoreStatus s{};
  s.size = sizeof s;
  EXPECT_EQ(HvCoreStatus(&s), 0);
  return s;
}

// The snapshot sees the queue grow behind a consumer that holds the
// dispatcher and every record taken; it shows the slowest delivery of each
// second with its plugin id, and a quiet second clears it again.
TEST_F(Dispatcher, PublishesQueueDepthAndTheSlowestDeliveryForTheSnapshot) {
  addSlowConsumer();
  auto& cam = plugin("CamPI.so", 0x00030000);
  cam.info.ptzMask = kConsumesLive;
  cam.eventDelayUs = 20'000;
  start({"Slow.so", "CamPI.so"});
  const uint32_t dispatched = snapshot().dispatched;

  ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050000, .payload = "a"})), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (slowCalls.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(slowCalls.load(), 1);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send(record({.type = kAlarm, .deviceId = 0x00050000, .payload = "a"})), 0);
  EXPECT_EQ(snapshot().queueDepth, 5u) << "the queue behind a held dispatcher";
  releaseSlowConsumer();
  drain(0x00030000, "CamPI.so");
  CoreStatus s = snapshot();
  EXPECT_EQ(s.queueDepth, 0u);
  EXPECT_GE(s.dispatched - dispatched, 7u);

  // A quiet second first, so that CamPI's delivery is the only one of its second.
  while ((s = snapshot()).slowestPluginId != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(s.slowestPluginId, 0u);
  EXPECT_EQ(s.slowestDeliveryUs, 0u);
  ASSERT_EQ(send(record({.type = kPtz, .deviceId = 0x00050000, .payload = "turn"})), 0);
  while ((s = snapshot()).slowestPluginId == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(s.slowestPluginId, 3u);
  EXPECT_GE(s.slowestDeliveryUs, 20'000u);
}

}  // namespace
