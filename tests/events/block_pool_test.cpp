// The block pool: classes that fit every request of their class, recycling
// within a class only, the byte cap, the drain, and blocks never handed out
// twice while threads put and take at once.
#include "events/block_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/event.h>

#include "events/payload_block.h"

namespace {

using namespace hv::core;

class BlockPool : public ::testing::Test {
protected:
  void SetUp() override {
    pool::setEnabled(true);
    if (!pool::enabledNow()) GTEST_SKIP() << "the pool is built out under the address sanitizer";
    pool::drain();
  }
  void TearDown() override {
    pool::drain();
    pool::setEnabled(false);
  }
};

// Whether an address sanitizer's run-time is in the process, asked of the
// run-time itself rather than of the macros the pool's switch reads.
extern "C" void __asan_poison_memory_region(void const volatile*, std::size_t) __attribute__((weak));
extern "C" void __hwasan_init() __attribute__((weak));

TEST(BlockPoolSwitch, StaysOffUnderAnyAddressSanitizerSoThatAUseAfterReleaseIsReported) {
  const bool sanitized = &__asan_poison_memory_region != nullptr || &__hwasan_init != nullptr;
  pool::setEnabled(true);
  const bool on = pool::enabledNow();
  pool::setEnabled(false);
#ifdef __GLIBC__
  EXPECT_EQ(on, !sanitized);
#else
  EXPECT_FALSE(on);
#endif
}

TEST_F(BlockPool, AClassFitsEveryRequestOfItAndWastesAtMostASixteenth) {
  struct Case {
    std::size_t size, capacity;
  } cases[] = {
      {1, 64}, {64, 64}, {65, 68}, {68, 68}, {69, 72}, {1032, 1088}, {1088, 1088}, {1089, 1152},
      {65544, 69632}, {pool::kLargestPooled, pool::kLargestPooled},
      {pool::kLargestPooled + 1, pool::kLargestPooled + 1},  // not kept: exact
  };
  for (const Case& c : cases) EXPECT_EQ(pool::capacityFor(c.size), c.capacity) << c.size;
  for (std::size_t size = 65; size <= pool::kLargestPooled; size += 37) {
    const std::size_t capacity = pool::capacityFor(size);
    ASSERT_GE(capacity, size);
    ASSERT_LE(capacity - size, size / 16) << size;
    ASSERT_EQ(pool::capacityFor(capacity), capacity) << "a class's own size is in the class";
  }
}

TEST_F(BlockPool, ABlockGivenBackServesTheNextRequestOfItsClassOnly) {
  void* block = pool::take(1032);
  ASSERT_NE(block, nullptr);
  std::memset(block, 0xab, pool::capacityFor(1032));  // the whole class size is usable
  pool::give(block, 1032);
  EXPECT_EQ(pool::pooledBytes(), 1088u);
  void* other = pool::take(2000);
  EXPECT_NE(other, block);
  EXPECT_EQ(pool::take(1080), block) << "1080 bytes are in the class of 1032";
  EXPECT_EQ(pool::pooledBytes(), 0u);
  pool::give(other, 2000);
  pool::give(block, 1080);
  EXPECT_EQ(pool::drain(), 1088u + pool::capacityFor(2000));
  EXPECT_EQ(pool::pooledBytes(), 0u);
}

TEST_F(BlockPool, KeepsNoMoreThanItsCapAndAFewBlocksAClass) {
  std::vector<void*> blocks;
  for (int i = 0; i < 200; ++i) blocks.push_back(pool::take(1032));
  for (void* b : blocks) pool::give(b, 1032);
  EXPECT_EQ(pool::pooledBytes() % 1088, 0u);
  EXPECT_LT(pool::pooledBytes(), 200u * 1088) << "a class keeps a few; the rest went to free()";
  blocks.clear();
  for (int i = 0; i < 40; ++i) blocks.push_back(pool::take(60000));
  for (void* b : blocks) pool::give(b, 60000);
  EXPECT_LE(pool::pooledBytes(), pool::kPoolBytes);
}

TEST_F(BlockPool, OffItTakesAndGivesStraightToTheAllocatorAndEitherMayGiveBack) {
  pool::setEnabled(false);
  EXPECT_EQ(pool::capacityFor(1032), 1032u);
  void* exact = pool::take(1032);
  pool::give(exact, 1032);
  EXPECT_EQ(pool::pooledBytes(), 0u);
  // Made off (its exact size), given back on: too small for its class, so freed.
  exact = pool::take(1032);
  pool::setEnabled(true);
  pool::give(exact, 1032);
  EXPECT_EQ(pool::pooledBytes(), 0u);
  // Made on, given back off: freed.
  void* sized = pool::take(1032);
  pool::setEnabled(false);
  pool::give(sized, 1032);
  EXPECT_EQ(pool::pooledBytes(), 0u);
}

// Each thread writes its mark over every block it holds and checks it before
// giving the block back: a block handed to two holders at once shows.
TEST_F(BlockPool, ThreadsTakingAndGivingAtOnceNeverShareABlock) {
  constexpr int kThreads = 4, kRounds = 20000, kHeld = 8;
  std::atomic<int> shared{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<void*> held;
      for (int i = 0; i < kRounds; ++i) {
        void* b = pool::take(1032);
        std::memset(b, t + 1, 1088);
        held.push_back(b);
        if (held.size() < kHeld) continue;
        for (void* h : held) {
          const auto* bytes = static_cast<const unsigned char*>(h);
          if (bytes[0] != t + 1 || bytes[1087] != t + 1) ++shared;
          pool::give(h, 1032);
        }
        held.clear();
      }
      for (void* h : held) pool::give(h, 1032);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(shared.load(), 0);
  EXPECT_LE(pool::pooledBytes(), 32u * 1088);
}

TEST_F(BlockPool, PayloadBlocksComeFromItAndGoBackToIt) {
  const std::string text(1024, 'p');
  const char* first = nullptr;
  {
    PendingBlock block(text.data(), 1024, kVideo, 0, false);
    first = block.get();
  }
  EXPECT_EQ(pool::pooledBytes(), 1088u);
  PendingBlock again(text.data(), 1030, kVideo, 0, false);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(headerOf(again.get())->blockSize, 1038u) << "the header keeps the size asked for";
}

}  // namespace
