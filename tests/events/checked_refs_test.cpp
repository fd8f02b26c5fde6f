// The checked-mode record on its own: which releases it allows, what it
// refuses without touching the block or the counters, and what it tells of
// holders.
#include "events/checked_refs.h"

#include <gtest/gtest.h>

#include <string>

#include <hvcore/event.h>
#include <hvcore/memstats.h>

#include "events/payload_block.h"

using namespace hv::core;

namespace {

class CheckedRefs : public ::testing::Test {
protected:
  void SetUp() override {
    checked::setEnabled(true);
    checked::clearRefusals();
  }
  void TearDown() override {
    checked::setEnabled(false);
    checked::clearRefusals();
  }
  // A counted block as the intake makes one, in the record.
  static char* block(uint32_t type = kVideo, unsigned sender = 0x31, uint32_t length = 100) {
    const std::string text(length, 'x');
    char* p = makeBlock(text.data(), length);
    checked::made(p, headerOf(p)->blockSize, type, sender, false);
    return p;
  }
  static void retire(char* p) {
    uncountBlock(p);
    freeBlock(p);
  }
  static checked::Give give(const char* p, unsigned id, RefVia via = RefVia::kDecrefRecord) {
    checked::Refusal r;
    return checked::give(p, id, via, &r);
  }
  static bool take(const char* p, unsigned id) {
    checked::Refusal r;
    return checked::take(p, id, &r);
  }
};

// Each wrong release is refused with its reason; the block's count and the
// holder counters stay as they were.
TEST_F(CheckedRefs, RefusesReleasesTheRecordDoesNotAllowWithoutTouchingTheBlock) {
  char* p = block();
  ASSERT_TRUE(take(p, 0));
  ASSERT_TRUE(take(p, 0x32));
  ASSERT_EQ(give(p, 0x32), checked::Give::kGiven);
  const uint32_t core = hvmem::stats.refs[0].load(), mine = hvmem::stats.refs[0x32].load();

  const struct {
    unsigned pluginId;
    RefVia via;
    const char* why;
  } cases[] = {
      {0x32, RefVia::kDecrefRecord, "a second release"},
      {0x33, RefVia::kDirect, "the plugin holds no reference to it"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(give(p, c.pluginId, c.via), checked::Give::kRefused) << c.why;
    const auto r = checked::refusals().back();
    EXPECT_EQ(r.pluginId, c.pluginId);
    EXPECT_EQ(r.via, c.via);
    EXPECT_EQ(r.why, c.why);
    EXPECT_FALSE(r.block.freed);
    EXPECT_EQ(r.block.blockSize, 108u);
    EXPECT_EQ(r.block.type, kVideo);
    EXPECT_EQ(r.block.sender, 0x31u);
    EXPECT_EQ(r.block.holders, (std::vector<std::pair<unsigned, uint32_t>>{{0, 1}}));
  }
  EXPECT_EQ(headerOf(p)->refCount.load(), 1u);
  EXPECT_EQ(hvmem::stats.refs[0].load(), core);
  EXPECT_EQ(hvmem::stats.refs[0x32].load(), mine);

  ASSERT_EQ(give(p, 0), checked::Give::kLast);
  retire(p);
  // Freed: a late release and a late take are refused by the record alone.
  EXPECT_EQ(give(p, 0x32), checked::Give::kRefused);
  EXPECT_EQ(checked::refusals().back().why, "its block was already freed");
  EXPECT_TRUE(checked::refusals().back().block.freed);
  EXPECT_FALSE(take(p, 0x32));
  EXPECT_TRUE(checked::refusals().back().take);
  // A pointer the core never made.
  static const char stranger[16] = {};
  EXPECT_EQ(give(stranger + 8, 0x32), checked::Give::kRefused);
  EXPECT_EQ(checked::refusals().back().why, "not a live block");
  EXPECT_FALSE(checked::refusals().back().block.known);
  EXPECT_EQ(checked::refusals().size(), 5u);
}

TEST_F(CheckedRefs, TellsWhatEachPluginHoldsLargestFirst) {
  char* video = block(kVideo, 0x31, 100);
  char* alarm = block(kAlarm, 0x31, 20);
  for (char* p : {video, alarm}) ASSERT_TRUE(take(p, 0x32));
  ASSERT_TRUE(take(video, 0x32));  // a second reference to the same block
  ASSERT_TRUE(take(alarm, 0x33));

  const checked::Holding h = checked::holding(0x32);
  EXPECT_EQ(h.references, 3u);
  EXPECT_EQ(h.bytes, 108u + 28u);  // each block once
  EXPECT_EQ(h.types, (std::vector<uint32_t>{kVideo, kAlarm}));
  const auto all = checked::holders();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pluginId, 0x32u);
  EXPECT_EQ(all[1].pluginId, 0x33u);
  EXPECT_EQ(all[1].bytes, 28u);

  for (int i = 0; i < 2; ++i) give(video, 0x32);
  ASSERT_EQ(give(alarm, 0x32), checked::Give::kGiven);
  ASSERT_EQ(give(alarm, 0x33), checked::Give::kLast);
  retire(video);
  retire(alarm);
  EXPECT_EQ(checked::holding(0x32).references, 0u);
  EXPECT_TRUE(checked::holders().empty());
  EXPECT_TRUE(checked::refusals().empty());
}

}  // namespace
