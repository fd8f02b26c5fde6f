// The consumer rule over a real plugin object whose PluginInfo each case sets.
#include <gtest/gtest.h>

#include "plugins/plugin.h"
#include "support/probe.h"

using namespace hv::core;

namespace {

// The plugin is never run here, only its match rule, so the event callback ignores everything.
int ignore(EventParms*, void*) { return 0; }

constexpr uint32_t L = kConsumesLive;
constexpr uint32_t S = kProvidesStored;
constexpr uint32_t P5 = 0x00050000, P6 = 0x00060000, P7 = 0x00070000, P0 = 0x00000000;
constexpr uint32_t kAllTypes = 0xFF;  // every consumer word

struct Case {
  const char* what;
  uint32_t identifier;
  // Each set bit gives the matching consumer word the value maskValue; every other word is set to
  // 0.
  uint32_t masks;      // bit i: consumer word i (video, audio, alarm, ptz, serial, log, pos, analytic)
  uint32_t maskValue;  // value of each selected word
  uint32_t type;
  uint32_t flags;
  uint32_t deviceId;
  uint32_t requestId;
  uint8_t mediaFlags;
  int32_t param;
  bool expected;
};

// Bit values for Case::masks, in the same word order as the comment on masks.
enum : uint32_t { V = 1, A = 2, AL = 4, PT = 8, SE = 16, LG = 32, PO = 64, AN = 128 };

// The rows show a plugin's own live video coming back only when mediaFlags has kOutbound, even
// with no consumer word. kVariant media never goes to identifier P0 but does go to kNoDevice. A
// watchdog goes only to its source, and a log never goes back to its sender. Config goes to every
// other plugin whatever its masks, and back to its source only when param is nonzero (1 or -1).
// Analytic goes to its source only with a nonzero param. Stored records go only to the plugin
// named by requestId, whatever their type or masks. Control and unknown types never match.
const Case cases[] = {
    {"own live video goes back only as an outbound stream", P5, V, L, kVideo, kLive, P5 | 3, 0, 0, 0, false},
    {"own outbound video", P5, V, L, kVideo, kLive, P5 | 3, 0, kOutbound, 0, true},
    {"own outbound video, no consumer word", P5, 0, 0, kVideo, kLive, P5 | 3, 0, kOutbound, 0, true},
    {"other's video with the live bit", P6, V, L, kVideo, kLive, P5, 0, 0, 0, true},
    {"other's video, stored bit only", P6, V, S, kVideo, kLive, P5, 0, 0, 0, false},
    {"variant video never to plugin id 0", P0, V, L, kVideo | kVariant, kLive, P5, 0, 0, 0, false},
    {"variant video to a plugin without identifier", kNoDevice, V, L, kVideo | kVariant, kLive, P5, 0, 0, 0, true},
    {"variant video back to its source by mask", P5, V, L, kVideo | kVariant, kLive, P5, 0, 0, 0, true},
    {"own outbound audio", P5, 0, 0, kAudio, kLive, P5, 0, kOutbound, 0, true},
    {"audio reads the audio word", P6, V, L, kAudio, kLive, P5, 0, 0, 0, false},
    {"audio", P6, A, L, kAudio, kLive, P5, 0, 0, 0, true},
    {"alarm", P6, AL, L, kAlarm, kLive, P5, 0, 0, 0, true},
    {"alarm reads the alarm word", P6, kAllTypes & ~AL, L, kAlarm, kLive, P5, 0, 0, 0, false},
    {"ptz", P6, PT, L, kPtz, kLive, P5, 0, 0, 0, true},
    {"serial", P6, SE, L, kSerial, kLive, P5, 0, 0, 0, true},
    {"pos", P6, PO, L, kPos, kLive, P5, 0, 0, 0, true},
    {"pos reads the pos word", P6, kAllTypes & ~PO, L, kPos, kLive, P5, 0, 0, 0, false},
    {"watchdog to its source", P5, 0, 0, kWatchdog, kLive, P5 | 9, 0, 0, 0, true},
    {"watchdog not to others", P6, kAllTypes, L, kWatchdog, kLive, P5, 0, 0, 0, false},
    {"core's watchdog to a plugin without identifier", kNoDevice, 0, 0, kWatchdog, kLive, kNoDevice, 0, 0, 0, true},
    {"core's watchdog not to plugin id 0", P0, 0, 0, kWatchdog, kLive, kNoDevice, 0, 0, 0, false},
    {"log never back to its sender", P5, LG, L, kLog, kLive, P5, 0, 0, 0, false},
    {"log to another consumer", P6, LG, L, kLog, kLive, P5, 0, 0, 0, true},
    {"log needs the log word", P6, kAllTypes & ~LG, L, kLog, kLive, P5, 0, 0, 0, false},
    {"config to every other plugin", P6, 0, 0, kConfig, kLive, P5, 0, 0, 0, true},
    {"variant config to every other plugin", P6, 0, 0, kConfig | kVariant, kLive, P5, 0, 0, 0, true},
    {"config not back to its source", P5, kAllTypes, L, kConfig, kLive, P5, 0, 0, 0, false},
    {"config back to its source with param", P5, 0, 0, kConfig, kLive, P5, 0, 0, 1, true},
    {"config back to its source with negative param", P5, 0, 0, kConfig, kLive, P5, 0, 0, -1, true},
    {"analytic by mask", P6, AN, L, kAnalytic, kLive, P5, 0, 0, 0, true},
    {"analytic without mask", P6, kAllTypes & ~AN, L, kAnalytic, kLive, P5, 0, 0, 0, false},
    {"analytic to its source with param", P5, 0, 0, kAnalytic, kLive, P5, 0, 0, 2, true},
    {"analytic not to its source without param", P5, AN, L, kAnalytic, kLive, P5, 0, 0, 0, false},
    {"stored video to its requester only", P7, 0, 0, kVideo, kStored, P5, P7 | 0x42, 0, 0, true},
    {"stored video not to other consumers", P6, V, L, kVideo, kStored, P5, P7 | 0x42, 0, 0, false},
    {"stored control type still to the requester", P7, 0, 0, kDecref, kStored, P5, P7, 0, 0, true},
    {"stored alarm for the core to a plugin without identifier", kNoDevice, 0, 0, kAlarm, kStored, P5, kNoDevice,
     0, 0, true},
    {"unspecified", P6, kAllTypes, L | S, 0, kLive, P5, 0, 0, 1, false},
    {"decref", P6, kAllTypes, L | S, kDecref, kLive, P5, 0, 0, 1, false},
    {"cancel", P6, kAllTypes, L | S, kCancel, kLive, P5, 0, 0, 1, false},
    {"ipc", P6, kAllTypes, L | S, kIpc, kLive, P5, 0, 0, 1, false},
    {"crypto", P6, kAllTypes, L | S, kCrypto, kLive, P5, 0, 0, 1, false},
    {"unknown type", P6, kAllTypes, L | S, 2048, kLive, P5, 0, 0, 1, false},
};

TEST(ConsumerMatch, RuleTable) {
  probe::TempDir dir;
  // Loads the tp library installed as Rule.so; a null handle means loading failed, and the table
  // would then mean nothing.
  auto p = Plugin::CreateAndLoad(dir.install("Rule.so", LIB_TP_FULL), &ignore, "m");
  ASSERT_NE(p->handle, nullptr);
  // Every case rewrites all eight words and the identifier on the same plugin object, so no
  // setting carries over from the case before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Pointers into the plugin's PluginInfo, in the same order as the bits of Case::masks.
    uint32_t* words[] = {&p->info.videoMask, &p->info.audioMask, &p->info.alarmMask, &p->info.ptzMask,
                         &p->info.serialMask, &p->info.logMask,  &p->info.posMask,   &p->info.analyticMask};
    // For example masks V | A = 3 with maskValue L sets videoMask and audioMask to kConsumesLive
    // and the other six to 0.
    for (unsigned i = 0; i < 8; ++i) *words[i] = (c.masks >> i) & 1 ? c.maskValue : 0;
    p->info.identifier = c.identifier;
    EventParms e = makeEvent();
    e.type = c.type;
    e.flags = c.flags;
    e.deviceId = c.deviceId;
    e.requestId = c.requestId;
    e.mediaFlags = c.mediaFlags;
    e.param = c.param;
    EXPECT_EQ(p->consumerMatch(e), c.expected);
  }
}

}  // namespace
