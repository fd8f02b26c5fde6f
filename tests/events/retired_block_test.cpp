// Outside checked mode: a take or a release that finds its block retired (a
// second release soon after the first) is refused without touching the block
// or the counters, with the pool on and off; the pool gets the block once;
// the core names the plugin and points at checked mode.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <hvcore/event.h>
#include <hvcore/memstats.h>

#include <fmt/format.h>

#include "core/sanitizers.h"
#include "events/block_pool.h"
#include "events/payload_block.h"
#include "support/core_test.h"

namespace {

using namespace hv::core;

struct Counts {
  uint32_t blocks, bytes, refs0, refs5, refs6;
  static Counts now() {
    return {hvmem::stats.blocks.load(), hvmem::stats.bytes.load(), hvmem::stats.refs[0].load(),
            hvmem::stats.refs[5].load(), hvmem::stats.refs[6].load()};
  }
  bool operator==(const Counts&) const = default;
};

void PrintTo(const Counts& c, std::ostream* os) {
  *os << "blocks " << c.blocks << " bytes " << c.bytes << " refs[0] " << c.refs0 << " refs[5] " << c.refs5
      << " refs[6] " << c.refs6;
}

// As the core's last release does.
void retire(char* p) {
  uncountBlock(p);
  retireBlock(p);
}

class RetiredBlock : public ::testing::Test {
protected:
  void SetUp() override {
#ifdef HV_ADDRESS_SANITIZER
    GTEST_SKIP() << "under the address sanitizer a released block is freed at once and a second release is "
                    "reported by the sanitizer";
#endif
    pool::drain();
  }
  void TearDown() override {
    pool::setEnabled(false);
    pool::drain();
  }
};

TEST_F(RetiredBlock, IsRefusedTakesAndReleasesWithThePoolOnAndOffAndPooledOnce) {
  const std::string text(1024, 'v');
  for (const bool pooling : {true, false}) {
    SCOPED_TRACE(pooling ? "pool on" : "pool off");
    pool::setEnabled(pooling);
    if (pooling && !pool::enabledNow()) continue;  // built without the pool
    const Counts before = Counts::now();
    char* p = makeBlock(text.data(), 1024);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(takeRef(p, 0));
    ASSERT_TRUE(takeRef(p, 5));
    ASSERT_EQ(giveRef(p, 0), Give::kGiven);
    ASSERT_EQ(giveRef(p, 5), Give::kLast);
    retire(p);
    ASSERT_EQ(Counts::now(), before);

    // A second release, a late take and the release that would follow it.
    EXPECT_EQ(giveRef(p, 5), Give::kRefused);
    EXPECT_FALSE(takeRef(p, 6));
    EXPECT_EQ(giveRef(p, 6), Give::kRefused);
    EXPECT_EQ(headerOf(p)->refCount.load(), kRetiredMark);
    EXPECT_EQ(headerOf(p)->blockSize, 1032u);
    EXPECT_EQ(std::string(p, 1024), text) << "the payload waits untouched";
    EXPECT_EQ(Counts::now(), before);
    void* meanwhile = pool::take(1032);
    EXPECT_NE(meanwhile, static_cast<void*>(headerOf(p))) << "the next record of its size does not get it yet";

    // Smaller blocks retired after it push it out of the wait; with the pool
    // on, it goes into its class's ring once and comes out once.
    for (std::size_t i = 0; i < pool::kRetiredKept; ++i) {
      char* other = makeBlock("later", 5);
      ASSERT_TRUE(takeRef(other, 0));
      ASSERT_EQ(giveRef(other, 0), Give::kLast);
      retire(other);
    }
    EXPECT_EQ(Counts::now(), before);
    if (!pooling) {
      pool::give(meanwhile, 1032);
      continue;
    }
    EXPECT_EQ(pool::pooledBytes(), pool::capacityFor(1032));
    void* first = pool::take(1032);
    void* second = pool::take(1032);
    EXPECT_EQ(first, static_cast<void*>(headerOf(p)));
    EXPECT_NE(second, first);
    pool::give(first, 1032);
    pool::give(second, 1032);
    pool::give(meanwhile, 1032);
  }
}

// A frame over the small blocks' bound waits alone: small blocks retired after
// it leave it waiting, and the next large one pushes it on to the pool.
TEST_F(RetiredBlock, ALargeBlockWaitsUntilTheNextLargeOneRetires) {
  pool::setEnabled(true);
  if (!pool::enabledNow()) GTEST_SKIP() << "built without the pool";
  const std::string frame(64 << 10, 'f');
  const auto length = static_cast<uint32_t>(frame.size());
  static_assert((64u << 10) > pool::kLargestRetiredSmall);
  const auto retireOne = [](const char* text, uint32_t size) {
    char* p = makeBlock(text, size);
    EXPECT_TRUE(takeRef(p, 0));
    EXPECT_EQ(giveRef(p, 0), Give::kLast);
    retire(p);
    return p;
  };
  char* p = retireOne(frame.data(), length);
  for (std::size_t i = 0; i < 2 * pool::kRetiredKept; ++i) retireOne("later", 5);
  EXPECT_EQ(giveRef(p, 5), Give::kRefused) << "still waiting after the small ones";
  EXPECT_EQ(std::string(p, frame.size()), frame);

  const std::size_t pooled = pool::pooledBytes();
  retireOne(frame.data(), length);
  EXPECT_EQ(pool::pooledBytes(), pooled + pool::capacityFor(length + kBlockHeaderSize));
  void* first = pool::take(length + kBlockHeaderSize);
  EXPECT_EQ(first, static_cast<void*>(headerOf(p)));
  pool::give(first, length + kBlockHeaderSize);
}

// A block made but not queued has no reference to give back either.
TEST_F(RetiredBlock, APendingBlockHasNoReferenceToGiveBack) {
  const Counts before = Counts::now();
  {
    PendingBlock block("frame", 5, kVideo, 0x31, false);
    EXPECT_EQ(giveRef(block.get(), 5), Give::kRefused);
    EXPECT_EQ(headerOf(block.get())->refCount.load(), 0u);
  }
  EXPECT_EQ(Counts::now(), before);
}

class RetiredRelease : public hv::test::CoreTest {
protected:
  void SetUp() override {
#ifdef HV_ADDRESS_SANITIZER
    GTEST_SKIP() << "under the address sanitizer a second release is the sanitizer's to report";
#endif
  }
  std::string errors() {
    std::string all;
    for (const auto& q : hv::test::drainTexts(core)) {
      if (q.type == kLog) all += q.text + "\n";
    }
    return all;
  }
};

// A plugin keeps a frame and gives it back twice: the second release is
// refused and named, and the counters end where they began.
TEST_F(RetiredRelease, IsAnErrorNamingThePluginAndCheckedMode) {
  const Counts before = Counts::now();
  ASSERT_EQ(send(hv::test::record({.type = kVideo, .deviceId = 0x00310000, .payload = "frame"})), 0);
  const auto records = takeQueued();
  ASSERT_EQ(records.size(), 1u);
  const char* frame = records[0].data;
  core.incRef(frame, 5);  // kept by plugin 5
  releaseAll(records);    // the dispatcher is done with it
  EXPECT_EQ(core.decRef(frame, 5), 0);  // the last reference: the block is retired
  EXPECT_EQ(core.decRef(frame, 5), 0);  // refused
  const std::string text = errors();
  const std::string line = "05:unknown direct decRef refused: its block at " +
                           fmt::format("{}", static_cast<const void*>(frame)) +
                           " was already freed (a second release?); HVCORE_CHECKED=1 (hvparent --checked) names "
                           "the holders\n";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(Counts::now(), before);
}

}  // namespace
