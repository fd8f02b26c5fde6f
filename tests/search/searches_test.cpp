// Searches of a running core, end to end: a storage plugin answers on its
// search thread, a requester plugin receives the results.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <hvcore/memstats.h>

#include "core/counters.h"
#include "support/search_hold.h"
#include "support/wait_until.h"
#include "support/running_core.h"
#include "support/core_access.h"

using namespace hv::core;

namespace {

using Searches = RunningCore;

constexpr uint32_t kRequester = 0x00090000;
constexpr uint32_t kSearchId = kRequester | 0x0001;

EventParms searchRequest(std::string_view query, uint32_t requestId = kSearchId) {
  EventParms e = RunningCore::record(
      {.type = kVideo, .flags = 0, .deviceId = 0x00000001, .payload = query});  // plugin id 0, but not the core
  e.requestId = requestId;
  return e;
}

// What a plugin received through OnEvent, less the core's start-up
// configuration document, which every plugin receives first.
std::vector<probe::Note> delivered(const std::string& plugin) {
  std::vector<probe::Note> out;
  for (auto& n : probe::notes(plugin, "OnEvent")) {
    if (n.value != kConfig) out.push_back(std::move(n));
  }
  return out;
}

bool waitForDelivered(const std::string& plugin, size_t count) {
  return probe::waitFor([&](const std::vector<probe::Note>& all) {
    return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const probe::Note& n) {
             return n.plugin == plugin && n.what == "OnEvent" && n.value != kConfig;
           })) >= count;
  });
}


// The requester keeps whatever it receives, the start-up configuration
// document included: that one is given back before the test begins.
void giveBackStartupDocument() {
  ASSERT_TRUE(probe::waitForCount("Req.so", "OnEvent", 1));
  const probe::Note first = probe::notes("Req.so", "OnEvent")[0];
  ASSERT_EQ(first.value, kConfig);
  RunningCore::giveBack(first.data, kRequester);
}

TEST_F(Searches, ResultsArePacedToTheRequesterAndReachItAlone) {
  plugin("plugins/LogPI.so", 0x00100000);
  auto& store = plugin("Store.so", 0x00030000);
  store.info.videoMask = kProvidesStored;
  store.results = 3;
  store.resultLength = 100;
  plugin("Req.so", kRequester).keep = 1;
  plugin("Other.so", 0x00040000).info.videoMask = kConsumesLive;
  start({"Store.so", "Req.so", "Other.so"});
  giveBackStartupDocument();
  drain(0x00040000, "Other.so");
  const uint32_t started = searchRequests.load();
  const uint32_t blocks = hvmem::stats.blocks.load();

  ASSERT_EQ(send(searchRequest("from=0;to=9")), 0);
  ASSERT_TRUE(probe::waitForCount("Store.so", "Search", 1));
  EXPECT_EQ(searchRequests.load(), started + 1);
  // Every plugin with a search entry is asked.
  ASSERT_TRUE(probe::waitForCount("Req.so", "Search", 1));
  ASSERT_TRUE(probe::waitForCount("LogPI.so", "Search", 1));
  const auto search = probe::notes("Store.so", "Search")[0];
  EXPECT_EQ(search.value, kSearchId);
  EXPECT_EQ(search.bytes, "from=0;to=9");

  for (size_t i = 1; i <= 3; ++i) {
    ASSERT_TRUE(waitForDelivered("Req.so", i));
    // The next result waits until this one has been given back.
    EXPECT_LE(probe::notes("Store.so", "Result").size(), i);
    const auto result = delivered("Req.so")[i - 1];
    EXPECT_EQ(result.bytes, std::string(100, char('a' + i - 1)));
    EXPECT_EQ(result.thread, probe::notes("Req.so", "Load")[0].thread) << "delivered by the dispatcher";
    RunningCore::giveBack(result.data, kRequester);
  }
  ASSERT_TRUE(probe::waitForCount("Store.so", "SearchEnd", 1));
  for (const auto& r : probe::notes("Store.so", "Result")) EXPECT_EQ(r.value, 0);
  drain(0x00040000, "Other.so");
  EXPECT_EQ(delivered("Other.so").size(), 2u) << "only the two watchdogs";
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks);
}

TEST_F(Searches, ACancelledSearchStopsAtItsNextQueryAndANewRequestRevivesTheId) {
  plugin("plugins/LogPI.so", 0x00100000, LIB_TP_BARE);
  auto& store = plugin("Store.so", 0x00030000);
  store.results = 4;
  store.resultLength = 10;
  plugin("Req.so", kRequester).keep = 1;
  start({"Store.so", "Req.so"});
  giveBackStartupDocument();
  EventParms cancel = record({.type = kCancel, .deviceId = kRequester});
  cancel.requestId = kSearchId;
  EventParms query = cancel;
  query.flags = kCancelQuery;

  ASSERT_EQ(send(searchRequest("q")), 0);
  ASSERT_TRUE(waitForDelivered("Req.so", 1));
  // The storage plugin has sent its second result and waits for the first.
  ASSERT_TRUE(hv::test::waitUntil([&] { return hv::test::searches(*core).resultsWaiting() == 1; }));
  EXPECT_EQ(send(query), 0);
  EXPECT_EQ(send(cancel), 0);
  EXPECT_EQ(send(query), 1);
  // The second result was already waiting for the first to be given back; the
  // query before the third stops the search.
  RunningCore::giveBack(delivered("Req.so")[0].data, kRequester);
  ASSERT_TRUE(waitForDelivered("Req.so", 2));
  RunningCore::giveBack(delivered("Req.so")[1].data, kRequester);
  ASSERT_TRUE(probe::waitForCount("Store.so", "SearchEnd", 1));
  ASSERT_EQ(probe::notes("Store.so", "Cancelled").size(), 1u);
  EXPECT_EQ(probe::notes("Store.so", "Cancelled")[0].value, 2);

  ASSERT_EQ(send(searchRequest("again")), 0);
  EXPECT_EQ(send(query), 0);
  for (size_t i = 3; i <= 6; ++i) {
    ASSERT_TRUE(waitForDelivered("Req.so", i));
    RunningCore::giveBack(delivered("Req.so")[i - 1].data, kRequester);
  }
  ASSERT_TRUE(probe::waitForCount("Store.so", "SearchEnd", 2));
  EXPECT_EQ(probe::notes("Store.so", "Cancelled").size(), 1u);
  for (const auto& r : probe::notes("Store.so", "Result")) EXPECT_EQ(r.value, 0);
}

TEST_F(Searches, RequestsThatStartNoSearch) {
  plugin("plugins/LogPI.so", 0x00100000, LIB_TP_BARE);
  plugin("Reader.so", 0x00030000, LIB_TP_READER).info.alarmMask = kProvidesStored;  // no readsAsync
  start({"Reader.so"});
  const uint32_t started = searchRequests.load();

  EXPECT_EQ(send(searchRequest("")), 0);  // empty: consumed, not counted
  EXPECT_EQ(searchRequests.load(), started);
  EventParms foreign = searchRequest("q");
  foreign.deviceId = 0x00050000;  // from a plugin's device: a result sent outside any search
  EXPECT_EQ(send(foreign), 1);
  EXPECT_EQ(searchRequests.load(), started);
  EXPECT_EQ(send(searchRequest("q")), 0);  // nobody to ask, still counted once
  EXPECT_EQ(searchRequests.load(), started + 1);
  EXPECT_TRUE(probe::notes("Reader.so", "ReadSearch").empty());
}

// Runs on the storage plugin's search thread before it answers.
std::atomic<int> nestedResult{-1};
void requestFromInsideTheSearch(uint32_t) { nestedResult = RunningCore::send(searchRequest("nested", kSearchId + 1)); }

TEST_F(Searches, ARequestFromInsideASearchStartsNothing) {
  nestedResult = -1;
  plugin("plugins/LogPI.so", 0x00100000, LIB_TP_BARE);
  plugin("Store.so", 0x00030000).searchHold = &requestFromInsideTheSearch;
  start({"Store.so"});
  const uint32_t started = searchRequests.load();
  ASSERT_EQ(send(searchRequest("outer")), 0);
  ASSERT_TRUE(probe::waitForCount("Store.so", "SearchEnd", 1));
  EXPECT_EQ(nestedResult.load(), 0);
  EXPECT_EQ(probe::notes("Store.so", "Search").size(), 1u);
  EXPECT_EQ(searchRequests.load(), started + 1);
}

TEST_F(Searches, ASearchRunningAtTheStopIsWaitedForBeforeUnload) {
  armSearchHold();
  plugin("plugins/LogPI.so", 0x00100000, LIB_TP_BARE);
  auto& store = plugin("Store.so", 0x00030000);
  store.searchHold = &holdSearch;
  store.results = 2;
  store.resultLength = 10;
  plugin("Req.so", kRequester).keep = 0;
  start({"Store.so", "Req.so"});
  ASSERT_EQ(send(searchRequest("q")), 0);
  ASSERT_TRUE(probe::waitForCount("Store.so", "Search", 1));

  core->Stop();
  ASSERT_TRUE(probe::waitForCount("Store.so", "Close", 1));
  ASSERT_TRUE(probe::waitForCount("Req.so", "Unload", 1));
  EXPECT_TRUE(probe::notes("Store.so", "Unload").empty());
  releaseSearchHold();
  runner.join();

  auto notes = probe::notes("Store.so");
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[notes.size() - 2].what, "SearchEnd");
  EXPECT_EQ(notes.back().what, "Unload");
  EXPECT_EQ(notes.back().value, 0);
  for (const auto& r : probe::notes("Store.so", "Result")) EXPECT_EQ(r.value, 1) << "refused after the stop";
}

// A requester that keeps result 1 holds the storage plugin's search thread in
// admission of result 2; the stop gives that admission up, so every plugin is
// unloaded and Run returns.
TEST_F(Searches, AStopReleasesASearchWaitingForItsPreviousResult) {
  plugin("plugins/LogPI.so", 0x00100000, LIB_TP_BARE);
  auto& store = plugin("Store.so", 0x00030000);
  store.results = 2;
  store.resultLength = 10;
  plugin("Req.so", kRequester).keep = 1;
  start({"Store.so", "Req.so"});
  giveBackStartupDocument();
  const uint32_t held = hvmem::stats.refs[9].load();

  ASSERT_EQ(send(searchRequest("q")), 0);
  ASSERT_TRUE(probe::waitForCount("Req.so", "OnEvent", 2));
  ASSERT_TRUE(hv::test::waitUntil([&] { return hv::test::searches(*core).resultsWaiting() == 1; }));
  const char* kept = probe::notes("Req.so", "OnEvent")[1].data;

  const bool returned = stopWithin();
  if (!returned) RunningCore::giveBack(kept, kRequester);  // lets the stuck shutdown end, so the test can
  ASSERT_TRUE(returned) << "Run still waits for the search call";

  std::vector<int64_t> answers;
  for (const auto& r : probe::notes("Store.so", "Result")) answers.push_back(r.value);
  EXPECT_EQ(answers, (std::vector<int64_t>{0, 1})) << "result 2 refused";
  auto notes = probe::notes("Store.so");
  ASSERT_FALSE(notes.empty());
  EXPECT_EQ(notes.back().what, "Unload");
  EXPECT_EQ(notes.back().value, 0) << "the search call had returned";
  EXPECT_EQ(probe::notes("Store.so", "SearchEnd").size(), 1u);
  EXPECT_EQ(hvmem::stats.refs[9].load(), held + 1) << "the requester keeps result 1";
  const uint32_t blocks = hvmem::stats.blocks.load();
  RunningCore::giveBack(kept, kRequester);
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks - 1);
}

}  // namespace
