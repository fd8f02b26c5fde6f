#include "search/search_handler.h"

#include <gtest/gtest.h>

#include <hvcore/event.h>

#include "core/counters.h"
#include "support/wait_until.h"

namespace {

using namespace hv::core;
using hv::test::waitUntil;
using hv::test::Worker;

// Payload addresses are only compared by the registry, never dereferenced.
const char kFirst[1] = {};
const char kSecond[1] = {};

EventParms result(uint32_t requestId, uint32_t length = 10) {
  EventParms e = makeEvent();
  e.type = kVideo;
  e.flags = kStored;
  e.deviceId = 0x00070001;
  e.requestId = requestId;
  e.length = length;
  return e;
}

TEST(SearchRegistry, CancelIsCountedEveryTimeAndAnswersTheQuery) {
  SearchHandler registry;
  const uint32_t before = searchCancels.load();
  registry.Cancel(0x00030001);
  registry.Cancel(0x00030001);
  EXPECT_EQ(searchCancels.load() - before, 2u);
  EXPECT_TRUE(registry.isCancelled(0x00030001));
  EXPECT_FALSE(registry.isCancelled(0x00030002));

  registry.forgetCancel(0x00030001);
  EXPECT_FALSE(registry.isCancelled(0x00030001));
}

// Each cancel of a fresh id used to stay for the life of the process: the
// registry keeps the newest kCancelsKept, however many come.
TEST(SearchRegistry, CancelledIdsAreBoundedAndTheNewestKept) {
  constexpr unsigned long kCancels = 100'000;
  constexpr unsigned long kKept = SearchHandler::kCancelsKept;
  SearchHandler registry;
  for (unsigned long id = 1; id <= kCancels; ++id) {
    registry.Cancel(id);
    if (id % 1000 == 0) {
      ASSERT_LE(registry.cancelledCount(), kKept) << "after " << id << " cancels";
    }
  }
  EXPECT_TRUE(registry.isCancelled(kCancels)) << "the newest";
  EXPECT_TRUE(registry.isCancelled(kCancels - kKept + 1)) << "the oldest kept";
  EXPECT_FALSE(registry.isCancelled(kCancels - kKept)) << "pushed out";
  EXPECT_FALSE(registry.isCancelled(1));
}

// A cancellation pushes out the id cancelled kCancelsKept cancellations
// before it, and only while that cancellation still stands: an id forgotten
// (a new request) and cancelled again starts its turn anew, and cancelling an
// id already cancelled takes no turn.
TEST(SearchRegistry, ACancellationPushesOutOnlyTheOneItsTurnFollows) {
  constexpr unsigned long kKept = SearchHandler::kCancelsKept;
  constexpr unsigned long kAgain = 0x00030001;
  constexpr unsigned long kOthers = 0x00040000;
  SearchHandler registry;
  registry.Cancel(kAgain);
  registry.forgetCancel(kAgain);
  registry.Cancel(kAgain);
  for (unsigned long i = 0; i + 1 < kKept; ++i) registry.Cancel(kOthers + i);
  EXPECT_TRUE(registry.isCancelled(kAgain)) << "its first turn is over, its second is not";
  EXPECT_EQ(registry.cancelledCount(), kKept);

  for (int i = 0; i < 10; ++i) registry.Cancel(kOthers + 5);
  EXPECT_EQ(registry.cancelledCount(), kKept);
  EXPECT_TRUE(registry.isCancelled(kAgain)) << "repeated cancels took turns";

  registry.Cancel(kOthers + kKept);
  EXPECT_FALSE(registry.isCancelled(kAgain));
  EXPECT_TRUE(registry.isCancelled(kOthers));
  EXPECT_EQ(registry.cancelledCount(), kKept);
}

TEST(SearchRegistry, AdmitsOnlyFromInsideALiveSearchCall) {
  SearchHandler registry;
  const uint32_t results = searchResults.load();
  const uint32_t bytes = searchResultBytes.load();

  EXPECT_FALSE(registry.admitResult(result(0x00030001), nullptr)) << "not a search thread";

  registry.addProvider();
  EXPECT_TRUE(registry.admitResult(result(0x00030001, 10), nullptr));

  registry.Cancel(0x00030001);
  EXPECT_FALSE(registry.admitResult(result(0x00030001), nullptr)) << "cancelled search";
  EXPECT_TRUE(registry.admitResult(result(0x00030002, 5), nullptr)) << "other searches go on";

  registry.forgetCancel(0x00030001);  // a new request with the same id
  EXPECT_TRUE(registry.admitResult(result(0x00030001, 7), nullptr));

  registry.removeProvider();
  EXPECT_FALSE(registry.admitResult(result(0x00030002), nullptr)) << "search call has ended";

  EXPECT_EQ(searchResults.load() - results, 3u);
  EXPECT_EQ(searchResultBytes.load() - bytes, 22u);
}

// One result in flight per search thread: the second result with a payload
// waits until the first payload has been released by another thread.
TEST(SearchRegistry, SecondResultWaitsForTheFirstPayloadsRelease) {
  SearchHandler registry;
  std::atomic<int> admitted{0};
  std::atomic<bool> releaseSeen{false};
  std::atomic<bool> released{false};

  Worker searchThread([&] {
    registry.addProvider();
    if (registry.admitResult(result(0x00030001), kFirst)) ++admitted;
    // Without a payload nothing is held back, whatever is pending.
    if (registry.admitResult(result(0x00030001, 0), nullptr)) ++admitted;
    if (registry.admitResult(result(0x00030001), kSecond)) {
      releaseSeen = released.load();
      ++admitted;
    }
    registry.removeProvider();
  });

  ASSERT_TRUE(waitUntil([&] { return registry.resultsWaiting() == 1; }));
  EXPECT_EQ(admitted.load(), 2);

  registry.releasePayload(kSecond);  // not the pending one: nothing moves
  EXPECT_EQ(registry.resultsWaiting(), 1u);
  EXPECT_EQ(admitted.load(), 2);

  released = true;
  registry.releasePayload(kFirst);
  ASSERT_TRUE(searchThread.finish());
  EXPECT_EQ(admitted.load(), 3);
  EXPECT_TRUE(releaseSeen.load());
}

// Registering again from the same thread keeps the entry, and with it the
// payload still in flight.
TEST(SearchRegistry, RepeatedRegistrationKeepsThePendingPayload) {
  SearchHandler registry;
  std::atomic<bool> second{false};
  Worker searchThread([&] {
    registry.addProvider();
    registry.admitResult(result(0x00030001), kFirst);
    registry.addProvider();
    second = registry.admitResult(result(0x00030001), kSecond);
    registry.removeProvider();
  });
  ASSERT_TRUE(waitUntil([&] { return registry.resultsWaiting() == 1; }));
  registry.releasePayload(kFirst);
  ASSERT_TRUE(searchThread.finish());
  EXPECT_TRUE(second.load());
}

// The lock-free test that lets a block's release skip the registry: true
// exactly while some admitted payload is not yet released, whichever way its
// slot is emptied (released, or the search call ending with it in flight;
// the stop is in StopRefusesWaitingAndLaterResults).
TEST(SearchRegistry, PendingResultsAreSeenUntilTheirSlotEmpties) {
  struct Case {
    const char* name;
    void (*empty)(SearchHandler&);
  };
  const Case cases[] = {
      {"payload released", [](SearchHandler& r) { r.releasePayload(kFirst); }},
      {"search call ended", [](SearchHandler& r) { r.removeProvider(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchHandler registry;
    registry.addProvider();
    EXPECT_TRUE(registry.admitResult(result(0x00030001, 0), nullptr));
    EXPECT_FALSE(registry.hasPendingResults()) << "a result without payload holds nothing";
    ASSERT_TRUE(registry.admitResult(result(0x00030001), kFirst));
    EXPECT_TRUE(registry.hasPendingResults());
    registry.releasePayload(kSecond);
    EXPECT_TRUE(registry.hasPendingResults()) << "another block's release";
    c.empty(registry);
    EXPECT_FALSE(registry.hasPendingResults());
    registry.removeProvider();
    EXPECT_FALSE(registry.hasPendingResults());
  }
}

// Once the core stops, a search thread waiting behind its previous result
// gives up (the result is refused and nothing stays pending), and later
// results are refused at once, with or without payload.
TEST(SearchRegistry, StopRefusesWaitingAndLaterResults) {
  SearchHandler registry;
  std::atomic<int> second{-1};
  std::atomic<int> third{-1};
  std::atomic<int> fourth{-1};
  Worker searchThread([&] {
    registry.addProvider();
    registry.admitResult(result(0x00030001), kFirst);
    second = registry.admitResult(result(0x00030001), kSecond);
    third = registry.admitResult(result(0x00030001), kSecond);
    fourth = registry.admitResult(result(0x00030001, 0), nullptr);
    registry.removeProvider();
  });
  ASSERT_TRUE(waitUntil([&] { return registry.resultsWaiting() == 1; }));
  const uint32_t results = searchResults.load();
  registry.stopAdmission();
  ASSERT_TRUE(searchThread.finish());
  EXPECT_EQ(second.load(), 0);
  EXPECT_EQ(third.load(), 0);
  EXPECT_EQ(fourth.load(), 0);
  EXPECT_EQ(searchResults.load(), results);
  EXPECT_EQ(registry.resultsWaiting(), 0u);
  EXPECT_FALSE(registry.hasPendingResults());

  registry.addProvider();
  EXPECT_FALSE(registry.admitResult(result(0x00030002), kFirst)) << "a new search thread after the stop";
  registry.removeProvider();
}

}  // namespace
