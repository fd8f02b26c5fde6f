// The consumer rule: which plugin receives which event; the dispatcher, any thread.
#include "plugins/plugin.h"

using namespace hv::core;

namespace {

bool live(uint32_t mask) { return (mask & kConsumesLive) != 0; }

// Live video or audio. The plain type goes back to its source only when it is
// an outbound stream; the variant type never reaches a plugin whose plugin id
// is 0.
bool mediaMatch(const EventParms& e, uint32_t plainType, uint32_t mask, uint32_t self) {
  if (e.type == plainType) {
    if (samePlugin(self, e.deviceId)) return (e.mediaFlags & kOutbound) != 0;
    return live(mask);
  }
  if (self != kNoDevice && pluginIdOf(self) == 0) return false;
  return live(mask);
}

}  // namespace

// Reads only `info` and the event: safe from any thread, no allocation.
bool Plugin::consumerMatch(const EventParms& e) const {
  const uint32_t self = info.identifier;
  // Stored events go only to the plugin that asked for them.
  if ((e.flags & kStored) != 0) return samePlugin(self, e.requestId);

  switch (e.type & ~kVariant) {
    case kVideo: return mediaMatch(e, kVideo, info.videoMask, self);
    case kAudio: return mediaMatch(e, kAudio, info.audioMask, self);
    case kAlarm: return live(info.alarmMask);
    case kPtz: return live(info.ptzMask);
    case kSerial: return live(info.serialMask);
    case kWatchdog: return samePlugin(self, e.deviceId);
    case kLog: return !samePlugin(self, e.deviceId) && live(info.logMask);
    case kConfig: return samePlugin(self, e.deviceId) ? e.param != 0 : true;
    case kPos: return live(info.posMask);
    case kAnalytic: return samePlugin(self, e.deviceId) ? e.param != 0 : live(info.analyticMask);
    default: return false;  // unspecified and the control types
  }
}
