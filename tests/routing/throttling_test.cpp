/*
 * Checks the core's throttle on live media. In the table, dropAudioVideoIf returns 5 and adds one
 * to throttledVideo or throttledAudio for a plain kVideo or kAudio record flagged kLive while
 * throttling is on, and returns 0 with no count for every other row. The second test goes through
 * send: a dropped frame leaves the queue and the memory counts unchanged, kOutbound media flags
 * are dropped like kLive, and variants and unthrottled frames are queued.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/counters.h"
#include "support/core_access.h"
#include "support/core_test.h"

namespace {

using namespace hv::core;
using hv::test::MemCounts;
using hv::test::record;

using Throttling = hv::test::CoreTest;

TEST_F(Throttling, DropsOnlyPlainLiveVideoAndAudio) {
  struct Case {
    const char* name;
    uint32_t type, flags;
    bool on;
    int rc;
    uint32_t video, audio;  // counter growth
  } cases[] = {
      {"live video", kVideo, kLive, true, 5, 1, 0},
      {"live audio", kAudio, kLive, true, 5, 0, 1},
      {"live video, throttling off", kVideo, kLive, false, 0, 0, 0},
      {"video variant", kVideo | kVariant, kLive, true, 0, 0, 0},
      {"audio variant", kAudio | kVariant, kLive, true, 0, 0, 0},
      {"stored video", kVideo, kStored, true, 0, 0, 0},
      {"video, neither live nor stored", kVideo, 0, true, 0, 0, 0},
      {"live alarm", kAlarm, kLive, true, 0, 0, 0},
      {"live video and audio bits", kVideo | kAudio, kLive, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hv::test::set(core, {.throttling = c.on});
    // The throttled counters are not reset between cases, so each case is judged by how much they
    // grew across its one call.
    const uint32_t video = throttledVideo.load();
    const uint32_t audio = throttledAudio.load();
    EXPECT_EQ(core.dropAudioVideoIf(record({.type = c.type, .flags = c.flags})), c.rc);
    EXPECT_EQ(throttledVideo.load() - video, c.video);
    EXPECT_EQ(throttledAudio.load() - audio, c.audio);
  }
}

TEST_F(Throttling, DroppedFrameIsNeitherQueuedNorCopied) {
  const std::string frame(4096, 'f');
  hv::test::set(core, {.throttling = true});
  const MemCounts before = MemCounts::now();
  EXPECT_EQ(send(record({.type = kVideo, .payload = frame})), 5);
  EXPECT_EQ(queued(), 0u);
  // Equal counts mean the drop happened before the 4096-byte payload was copied anywhere.
  EXPECT_EQ(MemCounts::now(), before);

  // An outbound stream is live video too; a variant gets through.
  auto outbound = record({.type = kVideo, .payload = frame});
  outbound.mediaFlags = kOutbound;
  EXPECT_EQ(send(outbound), 5);
  EXPECT_EQ(send(record({.type = kVideo | kVariant, .payload = frame})), 0);
  // Only the variant reached the queue; the two dropped frames left it alone.
  EXPECT_EQ(queued(), 1u);

  hv::test::set(core, {.throttling = false});
  EXPECT_EQ(send(record({.type = kVideo, .payload = frame})), 0);
  EXPECT_EQ(queued(), 2u);
}

}  // namespace
