/*
 * Checks the event record used between the core and its plugins: the byte layout and size words
 * that makeEvent fills in, how identifier words map to plugin ids, how type bits map to names, and
 * which typed event class typedView picks for a given type, direction flag and media flag. The
 * tests build one EventParms and set its fields directly, then read it back through the typed
 * accessors.
 */
#include <hvcore/event.h>

#include <gtest/gtest.h>

#include <any>
#include <cstddef>

namespace {

using namespace hv::core;

TEST(EventRecord, SizeWordsCarryTheTargetLayout) {
  EventParms e = makeEvent();
  EXPECT_EQ(e.structSize, sizeof(EventParms));
  EXPECT_EQ(e.structVersion, 1u);
  EXPECT_EQ(e.parmsSize, 152u);
  EXPECT_EQ(e.parmsVersion, 1u);
  EXPECT_EQ(e.length, 0u);
  EXPECT_EQ(e.data, nullptr);
  // parmsSize counts from its own field to the end of the record, so 152 must equal the bytes from
  // its offset onward on either pointer width.
  EXPECT_EQ(sizeof(EventParms) - offsetof(EventParms, parmsSize), 152u);
  // With 4-byte pointers the record is 184 bytes. With 8-byte pointers it grows by 4 bytes for the
  // wider pointer and 4 more for padding, which gives 192.
  if (sizeof(void*) == 4) {
    EXPECT_EQ(sizeof(EventParms), 184u);
  } else {
    // Natural alignment widens the pointer and pads before it.
    EXPECT_EQ(offsetof(EventParms, data), 16u);
    EXPECT_EQ(sizeof(EventParms), 192u);
  }
}

TEST(EventRecord, PluginIdOfIdentifierWords) {
  // These cases expect the plugin id to come from bits 16 to 23 only. So 0x00050003 gives 5, the
  // high byte of 0xff7f0001 is dropped to leave 0x7f, and the top bit of 0x80010000 is ignored.
  struct Case { uint32_t id; unsigned plugin; } cases[] = {
      {0x80000000u, 0}, {0x00000000u, 0}, {0x00050003u, 5}, {0x000a0000u, 10},
      {0xff7f0001u, 0x7f}, {0x80010000u, 1}, {0x00ff0000u, 0xff},
  };
  for (auto c : cases) EXPECT_EQ(pluginIdOf(c.id), c.plugin) << std::hex << c.id;
  // kNoDevice matches only itself, even though its plugin id field reads 0.
  EXPECT_TRUE(samePlugin(kNoDevice, kNoDevice));
  EXPECT_FALSE(samePlugin(kNoDevice, 0x00000000u));  // both plugin id 0, yet different owners
  EXPECT_TRUE(samePlugin(0x00050001u, 0x12050002u));
  EXPECT_FALSE(samePlugin(0x00050001u, 0x00060001u));
}

TEST(EventRecord, TypeNamesIgnoreTheVariantBit) {
  // After the variant bit 0x4000 is masked off, a name needs exactly one known bit. So 3, which
  // has two bits, is unknown, while 0x4001 still reads as video.
  struct Case { uint32_t type; std::string_view name; } cases[] = {
      {0, "unspecified"}, {1, "video"}, {2, "audio"}, {4, "alarm"}, {8, "ptz"},
      {16, "serial"}, {32, "watchdog"}, {64, "log"}, {256, "config"}, {512, "decref"},
      {1024, "pos"}, {4096, "cancel"}, {8192, "ipc"}, {32768, "crypto"},
      {65536, "analytic"}, {0x4001, "video"}, {128, "unknown"}, {3, "unknown"},
      {0x4000, "unspecified"}, {0x20000, "unknown"},
  };
  for (auto c : cases) EXPECT_EQ(typeName(c.type), c.name) << c.type;
}

// any_cast on a pointer to the any returns null unless the stored type is exactly const T*, so
// this is a test of exact type.
template <class T>
bool holds(const std::any& a) {
  return std::any_cast<const T*>(&a) != nullptr;
}

TEST(EventRecord, TypedViewPicksTheOneMatchingClass) {
  EventParms e = makeEvent();
  // Every call overwrites the same record. mediaFlags defaults to 0, so a call that omits it
  // clears any outbound flag set by an earlier call.
  auto with = [&](uint32_t type, uint32_t flags, uint8_t media = 0) {
    e.type = type;
    e.flags = flags;
    e.mediaFlags = media;
    return typedView(e);
  };
  EXPECT_TRUE(holds<VideoEvt>(with(kVideo, kLive)));
  EXPECT_TRUE(holds<VideoOutEvt>(with(kVideo, kLive, kOutbound)));
  EXPECT_TRUE(holds<StoredVideoEvt>(with(kVideo, kStored, kOutbound)));
  EXPECT_TRUE(holds<VideoEvt>(with(kVideo | kVariant, kLive, kOutbound)));  // variant takes the plain class
  EXPECT_TRUE(holds<AudioOutEvt>(with(kAudio, 0, kOutbound)));
  EXPECT_TRUE(holds<StoredAudioEvt>(with(kAudio, kStored)));
  EXPECT_TRUE(holds<AlarmEvt>(with(kAlarm, kLive)));
  // When both direction bits are set, the stored class wins.
  EXPECT_TRUE(holds<StoredAlarmEvt>(with(kAlarm, kStored | kLive)));
  EXPECT_TRUE(holds<LogEvt>(with(kLog, 0)));
  EXPECT_TRUE(holds<StoredLogEvt>(with(kLog, kStored)));
  EXPECT_TRUE(holds<POSEvt>(with(kPos, kLive)));
  EXPECT_TRUE(holds<StoredPOSEvt>(with(kPos, kStored)));
  EXPECT_TRUE(holds<AnalyticEvt>(with(kAnalytic, kLive)));
  EXPECT_TRUE(holds<StoredAnalyticEvt>(with(kAnalytic, kStored)));
  EXPECT_TRUE(holds<PTZEvt>(with(kPtz, kStored)));  // live class whatever the flags
  EXPECT_TRUE(holds<SerialEvt>(with(kSerial, kStored)));
  EXPECT_TRUE(holds<WatchdogEvt>(with(kWatchdog, 0)));
  EXPECT_TRUE(holds<ConfigEvt>(with(kConfig, kStored)));
  EXPECT_FALSE(with(kDecref, 0).has_value());
  EXPECT_FALSE(with(128, kLive).has_value());
  EXPECT_FALSE(with(0, kLive).has_value());
  // A consumer asking for another class gets nothing.
  EXPECT_FALSE(holds<VideoEvt>(with(kVideo, kLive, kOutbound)));
  EXPECT_FALSE(holds<AlarmEvt>(with(kAlarm, kStored)));
}

TEST(EventRecord, TypedAccessorsReadTheRecord) {
  EventParms e = makeEvent();
  static const char text[] = "hello";
  e.type = kSerial;
  e.flags = kLive;
  // length excludes the terminating NUL, so text() must be bounded by length and not by the
  // terminator.
  e.data = text;
  e.length = 5;
  auto v = typedView(e);
  const SerialEvt* s = *std::any_cast<const SerialEvt*>(&v);
  EXPECT_EQ(s->text(), "hello");
  e.type = kVideo;
  e.timeSec = 12;
  e.timeMs = 345;
  e.frameKind = 0xfe;
  v = typedView(e);
  const VideoEvt* f = *std::any_cast<const VideoEvt*>(&v);
  // 12 seconds and 345 milliseconds combine as 12 * 1000 + 345 = 12345.
  EXPECT_EQ(f->timeMsTotal(), 12345u);
  // kind() derives its value from frameKind and does not return the raw byte, since 0xfe reads
  // back as 2.
  EXPECT_EQ(f->kind(), 2u);
  EXPECT_EQ(VideoEvt::kDirection, kLive);
  EXPECT_EQ(StoredAnalyticEvt::kDirection, kStored);
  EXPECT_EQ(StoredAnalyticEvt::kTypeBit, kAnalytic);
}

}  // namespace
