// The event queue's ring: order through wrapping and doubling, reuse of its
// storage, and the give-back after a burst.
#include "routing/record_ring.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <vector>

namespace {

using hv::core::RecordRing;

std::vector<int> contents(const RecordRing<int>& ring) { return {ring.begin(), ring.end()}; }

// Driven side by side with std::deque through a pattern that wraps the head
// around before each doubling, so that growth has to unwrap the records.
TEST(RecordRing, KeepsOrderThroughWrapsAndGrowth) {
  RecordRing<int> ring;
  std::deque<int> expected;
  int next = 0;
  for (int step = 0; step < 300; ++step) {
    for (int i = 0; i < 3; ++i) {
      ring.push_back(next);
      expected.push_back(next++);
    }
    if (step % 2 == 0) {
      ASSERT_EQ(ring.front(), expected.front());
      ring.pop_front();
      expected.pop_front();
    }
    ASSERT_EQ(ring.size(), expected.size());
    ASSERT_EQ(ring.back(), expected.back());
  }
  EXPECT_EQ(contents(ring), std::vector<int>(expected.begin(), expected.end()));
  while (!expected.empty()) {
    ASSERT_EQ(ring.front(), expected.front());
    ring.pop_front();
    expected.pop_front();
  }
  EXPECT_TRUE(ring.empty());
}

TEST(RecordRing, RecordsCanBeChangedInPlace) {
  RecordRing<int> ring;
  for (int i = 0; i < 5; ++i) ring.push_back(i);
  ring.pop_front();
  for (int& v : ring) v *= 10;
  EXPECT_EQ(contents(ring), (std::vector<int>{10, 20, 30, 40}));
}

// A queue that stays short reuses the same slots for ever: no allocation per
// record once the ring has its size.
TEST(RecordRing, SteadyTrafficReusesItsStorage) {
  RecordRing<int> ring;
  for (int i = 0; i < 10; ++i) ring.push_back(i);
  const std::size_t capacity = ring.capacity();
  const int* first = &ring.front();
  for (int i = 10; i < 100000; ++i) {
    ring.push_back(i);
    ASSERT_EQ(ring.front(), i - 10);
    ring.pop_front();
  }
  EXPECT_EQ(ring.capacity(), capacity);
  EXPECT_FALSE(ring.looksEmpty()) << "the hint a polling reader sees";
  ring.clear();
  EXPECT_TRUE(ring.looksEmpty());
  ring.push_back(1);
  EXPECT_EQ(&ring.front(), first) << "an emptied small ring keeps its storage";
}

// Room a burst needed stays while bursts go on, and goes once a full turn of
// records went through without needing it, or when an idle queue is trimmed.
// A ring within the kept size keeps what it has either way.
TEST(RecordRing, KeepsABurstsRoomOnlyWhileItIsNeeded) {
  constexpr std::size_t kKept = RecordRing<int>::kKeptCapacity;
  auto burst = [](RecordRing<int>& ring, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ring.push_back(static_cast<int>(i));
    while (!ring.empty()) ring.pop_front();
  };
  // One record at a time, `n` times: the queue never holds more than one.
  auto trickle = [](RecordRing<int>& ring, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      ring.push_back(1);
      ring.pop_front();
    }
  };

  {
    SCOPED_TRACE("within the kept size");
    RecordRing<int> ring;
    burst(ring, kKept);
    trickle(ring, 4 * kKept);
    EXPECT_EQ(ring.capacity(), kKept);
    EXPECT_FALSE(ring.trim());
    EXPECT_EQ(ring.capacity(), kKept);
  }
  {
    SCOPED_TRACE("beyond it, then bursts again");
    RecordRing<int> ring;
    burst(ring, kKept + 1);
    const std::size_t grown = ring.capacity();
    EXPECT_GT(grown, kKept);
    trickle(ring, grown - 1);
    burst(ring, kKept + 1);  // needed again before a full quiet turn
    trickle(ring, grown - 1);
    EXPECT_EQ(ring.capacity(), grown);
    trickle(ring, 1);  // a full turn since the last deep record
    EXPECT_EQ(ring.capacity(), 0u);
  }
  {
    SCOPED_TRACE("beyond it, then idle");
    RecordRing<int> ring;
    burst(ring, kKept + 1);
    ring.push_back(5);
    EXPECT_FALSE(ring.trim()) << "not while records are queued";
    ring.pop_front();
    EXPECT_TRUE(ring.trim());
    EXPECT_EQ(ring.capacity(), 0u);
    ring.push_back(7);  // and it works again
    EXPECT_EQ(contents(ring), std::vector<int>{7});
  }
}

}  // namespace
