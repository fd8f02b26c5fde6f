// The drop rule for live video and audio while the memory monitor has
// throttling on. Applied before the payload is copied, so a dropped frame
// costs no memory.
#include "core/counters.h"
#include "core/dvrcore.h"
#include "routing/intake_codes.h"

int DvrCore::dropAudioVideoIf(const hv::core::EventParms& e) {
  using namespace hv::core;
  if ((e.flags & kLive) == 0) return kQueued;
  // The full type word: a variant of video or audio is never dropped.
  if (e.type != kVideo && e.type != kAudio) return kQueued;
  // A plain flag with no data behind it: relaxed is enough.
  if (!throttling.load(std::memory_order_relaxed)) return kQueued;
  bump(e.type == kVideo ? throttledVideo : throttledAudio);
  return kThrottled;
}
