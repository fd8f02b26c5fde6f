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
  ring.clear();
  ring.push_back(1);
  EXPECT_EQ(&ring.front(), first) << "an emptied small ring keeps its storage";
}

// After a burst beyond the kept size the storage goes once the queue is
// empty; a ring within it keeps what it has.
TEST(RecordRing, GivesBackABurstOnceEmpty) {
  struct Case {
    std::size_t burst;
    bool kept;
  };
  for (const Case c : {Case{RecordRing<int>::kKeptCapacity, true}, Case{RecordRing<int>::kKeptCapacity + 1, false}}) {
    SCOPED_TRACE(c.burst);
    RecordRing<int> ring;
    for (std::size_t i = 0; i < c.burst; ++i) ring.push_back(static_cast<int>(i));
    ring.pop_front();
    EXPECT_GE(ring.capacity(), c.burst);
    while (!ring.empty()) ring.pop_front();
    EXPECT_EQ(ring.capacity() != 0, c.kept);
    ring.push_back(7);  // and it works again either way
    EXPECT_EQ(contents(ring), std::vector<int>{7});
  }
}

}  // namespace
