// Stored results paced to their consumers, and many producers at once, with
// real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/counters.h"
#include "support/core_test.h"
#include "support/wait_until.h"

namespace {

using namespace hv::core;
using hv::test::MemCounts;
using hv::test::record;
using hv::test::waitUntil;
using hv::test::Worker;

const std::string kFrame(1000, 'f');
constexpr uint32_t kSearch = 0x00030001;  // results go to plugin 3

// A stored result with this payload, or none for null.
EventParms storedVideo(const std::string* payload) {
  return record({.type = kVideo, .flags = kStored, .requestId = kSearch,
                 .payload = payload != nullptr ? std::string_view(*payload) : std::string_view()});
}

using Pacing = hv::test::CoreTest;

TEST_F(Pacing, NextResultWaitsUntilTheLastHolderFreesThePrevious) {
  const MemCounts before = MemCounts::now();
  const uint32_t results = searchResults.load();
  std::atomic<int> answered{0};
  std::atomic<int> rcSum{0};

  Worker searchThread([&] {
    core.searchHandler.addProvider();
    for (const std::string* payload : {&kFrame, static_cast<const std::string*>(nullptr), &kFrame}) {
      EventParms e = storedVideo(payload);
      rcSum += DvrCore::eventReceiver(&e, nullptr);
      ++answered;
    }
    core.searchHandler.removeProvider();
  });

  // The first result is in; a result without payload passes even so; the
  // third has its block made and waits in admission.
  ASSERT_TRUE(waitUntil([&] { return core.searchHandler.resultsWaiting() == 1; }));
  EXPECT_EQ(answered.load(), 2);
  EXPECT_EQ(hvmem::stats.blocks.load() - before.blocks, 2u);
  auto first = takeQueued();
  ASSERT_EQ(first.size(), 2u);

  // Delivered to plugin 3, which keeps it; the core's reference goes back.
  core.incRef(first[0].data, 3);
  core.decRef(first[0].data, 0);
  core.decRef(first[1].data, 0);
  EXPECT_EQ(core.searchHandler.resultsWaiting(), 1u) << "the consumer still holds the payload";

  EventParms decref = record({.type = kDecref, .flags = 0, .deviceId = 0x00030000});
  decref.data = first[0].data;
  EXPECT_EQ(send(decref), 0);

  ASSERT_TRUE(searchThread.finish());
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(rcSum.load(), 0);
  EXPECT_EQ(searchResults.load() - results, 3u);
  auto last = takeQueued();
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(std::string(last[0].data, last[0].length), kFrame);
  releaseAll(last);
  EXPECT_EQ(MemCounts::now(), before);
}

// A result admitted before the cancel stays queued; later ones are refused.
TEST_F(Pacing, ResultsOfACancelledSearchAreRefused) {
  const MemCounts before = MemCounts::now();
  core.searchHandler.addProvider();
  EventParms e = storedVideo(&kFrame);
  ASSERT_EQ(send(e), 0);
  ASSERT_EQ(send(record({.type = kCancel, .flags = 0, .deviceId = 0x00030000, .requestId = kSearch})), 0);
  EXPECT_EQ(send(e), 1);
  EXPECT_EQ(send(record({.type = kCancel, .flags = kCancelQuery, .requestId = kSearch})), 1);
  core.searchHandler.removeProvider();
  EXPECT_EQ(queued(), 1u);
  releaseAll(takeQueued());
  EXPECT_EQ(MemCounts::now(), before);
}

// Live producers and one search thread queue at once while a consumer drains
// like the dispatcher; every record arrives once, in its producer's order,
// and every block is freed.
TEST_F(Pacing, ManyProducersAndOneDrainingConsumer) {
  constexpr int kProducers = 4;  // the last one is a search thread
  constexpr uint32_t kEach = 5000;
  const MemCounts before = MemCounts::now();

  std::atomic<uint32_t> received{0};
  std::atomic<bool> inOrder{true};
  std::atomic<bool> intact{true};
  std::atomic<bool> refused{false};

  Worker consumer([&] {
    std::vector<uint32_t> next(kProducers, 0);
    const auto deadline = std::chrono::steady_clock::now() + hv::test::kWaitLimit;
    while (received.load() < kProducers * kEach) {
      EventParms e;
      {
        hv::core::UniqueLock lock(core.queueMutex);
        if (!lock.waitUntil(core.queueCond, deadline, [&] { return !core.eventQueue.empty(); })) return;
        e = core.eventQueue.front();
        core.eventQueue.pop_front();
      }
      uint32_t word[2] = {};
      if (e.data == nullptr || e.length != sizeof word) {
        intact = false;
      } else {
        std::memcpy(word, e.data, sizeof word);
        if (word[0] >= kProducers || word[1] != next[word[0]]++) inOrder = false;
      }
      core.decRef(e.data, 0);
      ++received;
    }
  });

  std::vector<std::unique_ptr<Worker>> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.push_back(std::make_unique<Worker>([&, p] {
      const bool search = p == kProducers - 1;
      if (search) core.searchHandler.addProvider();
      for (uint32_t i = 0; i < kEach; ++i) {
        uint32_t word[2] = {p, i};
        EventParms e = search ? record({.type = kAlarm, .flags = kStored, .requestId = kSearch})
                              : record({.type = kVideo, .deviceId = 0x00010000 * (p + 1)});
        e.data = reinterpret_cast<const char*>(word);
        e.length = sizeof word;
        if (DvrCore::eventReceiver(&e, nullptr) != 0) refused = true;
      }
      if (search) core.searchHandler.removeProvider();
    }));
  }
  for (auto& p : producers) EXPECT_TRUE(p->finish());
  EXPECT_TRUE(consumer.finish());

  EXPECT_FALSE(refused.load());
  EXPECT_EQ(received.load(), kProducers * kEach);
  EXPECT_TRUE(inOrder.load());
  EXPECT_TRUE(intact.load());
  EXPECT_EQ(queued(), 0u);
  EXPECT_EQ(MemCounts::now(), before);
}

}  // namespace
