/*
 * Tests the reference-counted payload blocks: a copy of the payload sits behind an 8-byte header
 * that holds the block size and the reference count. The tests also check the global hvmem
 * counters, which track live blocks, bytes and references per plugin. Takes and gives move a
 * block's count, and the last give is reported so that the caller can uncount and free the block.
 */
#include "events/payload_block.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <hvcore/event.h>
#include <hvcore/memstats.h>

namespace {

using namespace hv::core;

// The counters are process-wide and may already be nonzero, so tests compare deltas against a
// snapshot.
struct Counts {
  uint32_t blocks, bytes, refs0, refs5;
  static Counts now() {
    return {hvmem::stats.blocks.load(), hvmem::stats.bytes.load(), hvmem::stats.refs[0].load(),
            hvmem::stats.refs[5].load()};
  }
};

TEST(PayloadBlock, CopiesThePayloadBehindAnEightByteHeader) {
  const std::string text(100, 'x');
  const Counts before = Counts::now();
  {
    PendingBlock block(text.data(), 100, kVideo, 0, false);
    ASSERT_NE(block.get(), nullptr);
    EXPECT_NE(block.get(), text.data());
    EXPECT_EQ(std::memcmp(block.get(), text.data(), 100), 0);
    // The size word includes the header: 100 payload bytes plus 8 gives 108.
    EXPECT_EQ(headerOf(block.get())->blockSize, 108u);
    EXPECT_EQ(headerOf(block.get())->refCount.load(), 0u);
    // The words plugins would find in front of the payload.
    uint32_t words[2];
    std::memcpy(words, block.get() - 8, 8);
    EXPECT_EQ(words[0], 108u);
    EXPECT_EQ(words[1], 0u);

    EXPECT_EQ(hvmem::stats.blocks.load() - before.blocks, 1u);
    EXPECT_EQ(hvmem::stats.bytes.load() - before.bytes, 108u);
  }
  // Never referenced: the owner gives it back without touching refs.
  const Counts after = Counts::now();
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.bytes, before.bytes);
  EXPECT_EQ(after.refs0, before.refs0);
}

TEST(PayloadBlock, NoBlockWithoutSomethingToCopy) {
  const char byte = 'x';
  // UINT32_MAX - 7 plus the 8-byte header is 2^32, which wraps the size word.
  struct Case { const char* src; uint32_t length; } cases[] = {
      {&byte, 0},
      {nullptr, 100},
      // A length whose block size does not fit the 32-bit size word.
      {&byte, UINT32_MAX - 7},
      {&byte, UINT32_MAX},
  };
  const Counts before = Counts::now();
  for (auto c : cases) {
    EXPECT_EQ(makeBlock(c.src, c.length), nullptr) << c.length;
  }
  EXPECT_EQ(hvmem::stats.blocks.load(), before.blocks);
  EXPECT_EQ(hvmem::stats.bytes.load(), before.bytes);
}

TEST(PayloadBlock, LastReferenceIsReportedOnce) {
  const Counts before = Counts::now();
  char* p = makeBlock("abcd", 4);
  ASSERT_NE(p, nullptr);
  // The second argument selects the per-plugin counter, so refs[0] and refs[5] each rise by one.
  takeRef(p, 0);
  takeRef(p, 5);
  EXPECT_EQ(headerOf(p)->refCount.load(), 2u);
  EXPECT_EQ(hvmem::stats.refs[0].load() - before.refs0, 1u);
  EXPECT_EQ(hvmem::stats.refs[5].load() - before.refs5, 1u);

  // giveRef returns kGiven while references remain and kLast only for the give that brings the
  // count to zero.
  EXPECT_EQ(giveRef(p, 0), Give::kGiven);
  EXPECT_EQ(hvmem::stats.refs[0].load(), before.refs0);
  EXPECT_EQ(headerOf(p)->refCount.load(), 1u);
  EXPECT_EQ(giveRef(p, 5), Give::kLast);
  EXPECT_EQ(hvmem::stats.refs[5].load(), before.refs5);

  // Uncounting comes before freeing. Only together do they bring the block and byte counters back
  // to the snapshot.
  uncountBlock(p);
  freeBlock(p);
  EXPECT_EQ(hvmem::stats.blocks.load(), before.blocks);
  EXPECT_EQ(hvmem::stats.bytes.load(), before.bytes);
}

}  // namespace
