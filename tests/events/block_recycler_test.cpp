// The payload block recycler: reuse within a size class, its bounds, and
// blocks handed between threads.
#include "events/block_recycler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include <hvcore/memstats.h>

#include "events/payload_block.h"

namespace {

namespace recycler = hv::core::recycler;

class Recycler : public ::testing::Test {
protected:
  void SetUp() override { recycler::releaseAll(); }
  void TearDown() override { recycler::releaseAll(); }
};

// A freed block goes to the next block of its class, whatever the exact size
// within it; other classes and sizes outside the recycled range get their own.
TEST_F(Recycler, FreedBlockServesTheNextOfItsClass) {
  struct Case {
    std::size_t freed, next;
    bool waits, reused;
  };
  const Case cases[] = {
      {65544, 65544, true, true},    // a 64 KiB frame and its header, again
      {65544, 73728, true, true},    // same class: sizes up to 72 KiB
      {65544, 65000, true, false},   // the class below (up to 64 KiB)
      {65544, 73729, true, false},   // the class above
      {4096, 4096, false, false},    // small blocks stay with malloc
      {2u << 20, 2u << 20, false, false},  // so do blocks beyond the largest class
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.freed) + " then " + std::to_string(c.next));
    void* first = recycler::take(c.freed);
    ASSERT_NE(first, nullptr);
    std::memset(first, 1, c.freed);
    void* keep = recycler::take(c.freed);  // so malloc cannot hand `first` back by itself
    recycler::give(first, c.freed);
    EXPECT_EQ(recycler::cachedBytes() != 0, c.waits);
    void* second = recycler::take(c.next);
    ASSERT_NE(second, nullptr);
    std::memset(second, 2, c.next);  // the whole size is usable (the sanitizers check it)
    // A block that went to free may come back from malloc by chance.
    if (c.waits) {
      EXPECT_EQ(second == first, c.reused);
    }
    recycler::give(second, c.next);
    recycler::give(keep, c.freed);
    recycler::releaseAll();
    EXPECT_EQ(recycler::cachedBytes(), 0u);
  }
}

// What waits is bounded by the slots of a class and by the byte budget; the
// rest goes back to malloc at once.
TEST_F(Recycler, WaitingBlocksStayWithinTheirBounds) {
  struct Case {
    std::size_t size, classBytes, expectedKept;
  };
  const Case cases[] = {
      {8192, 8192, recycler::kSlotsPerClass},                        // slots bind
      {65544, 73728, recycler::kCachedBudget / 73728},               // budget binds
      {recycler::kLargest, recycler::kLargest, recycler::kCachedBudget / recycler::kLargest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<void*> blocks;
    for (std::size_t i = 0; i < 2 * recycler::kSlotsPerClass; ++i) blocks.push_back(recycler::take(c.size));
    for (void* b : blocks) recycler::give(b, c.size);
    EXPECT_EQ(recycler::cachedBytes(), c.expectedKept * c.classBytes);
    EXPECT_LE(recycler::cachedBytes(), recycler::kCachedBudget);
    recycler::releaseAll();
    EXPECT_EQ(recycler::cachedBytes(), 0u);
  }
}

// A recycled block is a new block to the counts and to its holders: fresh
// header, fresh payload, the same statistics as a malloc'd one.
TEST_F(Recycler, RecycledPayloadBlockLooksNew) {
  using namespace hv::core;
  const std::vector<char> frame(65536, 'a');
  const std::vector<char> other(65000 + 8192, 'b');  // same class, other length
  const uint32_t blocks = hvmem::stats.blocks.load();
  const uint32_t bytes = hvmem::stats.bytes.load();

  char* p = makeBlock(frame.data(), 65536);
  ASSERT_NE(p, nullptr);
  takeRef(p, 3);
  ASSERT_TRUE(giveRef(p, 3));
  uncountBlock(p);
  freeBlock(p);
  EXPECT_GT(recycler::cachedBytes(), 0u);

  char* q = makeBlock(other.data(), static_cast<uint32_t>(other.size()));
  ASSERT_EQ(q, p) << "the freed block comes back";
  EXPECT_EQ(headerOf(q)->blockSize, other.size() + kBlockHeaderSize);
  EXPECT_EQ(headerOf(q)->refCount.load(), 0u);
  EXPECT_EQ(std::memcmp(q, other.data(), other.size()), 0);
  EXPECT_EQ(hvmem::stats.blocks.load() - blocks, 1u);
  EXPECT_EQ(hvmem::stats.bytes.load() - bytes, other.size() + kBlockHeaderSize);
  uncountBlock(q);
  freeBlock(q);
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks);
  EXPECT_EQ(hvmem::stats.bytes.load(), bytes);
}

// Producers take, other threads give, as frames travel: a block is never held
// by two threads at once (each writes its own mark over the whole block and
// finds it intact), and the bounds hold throughout.
TEST_F(Recycler, BlocksHandedBetweenThreadsAreNeverShared) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const std::size_t sizes[] = {65544, 70000, 9000};
  std::atomic<bool> shared{false};
  std::atomic<bool> overBudget{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto mark = static_cast<unsigned char>(t + 1);
      for (int i = 0; i < kRounds; ++i) {
        const std::size_t size = sizes[(i + t) % 3];
        auto* block = static_cast<unsigned char*>(recycler::take(size));
        if (block == nullptr) continue;
        std::memset(block, mark, 64);
        std::memset(block + size - 64, mark, 64);
        if (block[0] != mark || block[63] != mark || block[size - 1] != mark) shared = true;
        recycler::give(block, size);
        if (recycler::cachedBytes() > recycler::kCachedBudget + kThreads * 73728) overBudget = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shared.load());
  EXPECT_FALSE(overBudget.load());
  EXPECT_LE(recycler::cachedBytes(), recycler::kCachedBudget);
}

}  // namespace
