// hvcore plugin SDK: the event record.
//
// Everything that moves between the core and its plugins is one fixed record,
// hv::core::EventParms. A plugin fills one on its own stack and hands it to the
// core's event callback; the core hands queued records to consumers by const
// reference through OnEvent. A record never carries its payload inline: `data`
// points at `length` bytes that are not NUL-terminated by contract.
//
// On the 32-bit targets the product ships on, the layout is fixed byte for byte
// (184 bytes, offsets asserted below). On 64-bit hosts the same fields keep
// their order and widths with natural alignment; the size words always carry
// sizeof on the target.
//
// This header depends on the C++ standard library only.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace hv::core {

// ---- type word -------------------------------------------------------------
// `type` holds exactly one of these bits, optionally combined with kVariant.
inline constexpr uint32_t kUnspecified = 0;
inline constexpr uint32_t kVideo = 1;
inline constexpr uint32_t kAudio = 2;
inline constexpr uint32_t kAlarm = 4;
inline constexpr uint32_t kPtz = 8;
inline constexpr uint32_t kSerial = 16;
inline constexpr uint32_t kWatchdog = 32;
inline constexpr uint32_t kLog = 64;
inline constexpr uint32_t kConfig = 256;
inline constexpr uint32_t kDecref = 512;    // control: gives a payload reference back
inline constexpr uint32_t kPos = 1024;
inline constexpr uint32_t kCancel = 4096;   // control: cancels or queries a search
inline constexpr uint32_t kIpc = 8192;      // control: a request for the parent daemon
inline constexpr uint32_t kCrypto = 32768;  // control: synchronous protect/unprotect
inline constexpr uint32_t kAnalytic = 65536;

// Ignored where the core names a record's type and serves control records.
// Routing keeps it: variant video goes to consumers as the consumer words say
// for variants, and live video/audio carrying it are never dropped by
// throttling.
inline constexpr uint32_t kVariant = 0x4000;

// ---- flags word ------------------------------------------------------------
inline constexpr uint32_t kLive = 0x1000000;    // a live event
inline constexpr uint32_t kStored = 0x4000000;  // a stored event: a search result

// Per-type operation bits (flags bits 0-23).
inline constexpr uint32_t kLogQuery = 0x1;     // log: ask for the sender's level
inline constexpr uint32_t kLogPrint = 0x2;     // log: also print on the core console
inline constexpr uint32_t kCancelQuery = 0x1;  // cancel: only ask whether cancelled
inline constexpr uint32_t kXmlPayload = 0x10;  // config/alarm/...: payload is XML
inline constexpr uint32_t kCryptoProtect = 0x2;      // crypto: encrypt the payload in place
inline constexpr uint32_t kCryptoUnprotect = 0x400;  // crypto: decrypt it again

// ---- crypto requests -------------------------------------------------------
// A crypto record protects a short secret (a password in a plugin's settings)
// with a key bound to this machine. The core serves it at once on the calling
// thread and never routes it. `data` is the plugin's writable buffer, `length`
// its capacity, `param` the byte count (in and out), flags bits 0-23 the
// operation. Protecting n bytes needs 16 + PaddedLength(n) bytes of capacity
// (see transform.h); unprotecting gives back text up to its first NUL byte.
// On success `flags` becomes exactly the inverse operation and the buffer
// beyond the result holds no plaintext. The callback answers:
inline constexpr int kCryptoDone = 0;           // data, param and flags updated
inline constexpr int kCryptoBadOperation = -1;  // neither kCryptoProtect nor kCryptoUnprotect
inline constexpr int kCryptoNoInput = -2;       // length 0, unprotect of 0 bytes, param not within 0..length
inline constexpr int kCryptoFailed = -13;       // undecryptable input, no key configured, no memory
// A positive answer is the capacity the result needs, more than `length`: the
// record was left unchanged.

// mediaFlags bit: an outbound (towards the device) video or audio stream.
inline constexpr uint8_t kOutbound = 0x20;

// An identifier word that names no device and no plugin: the core itself.
inline constexpr uint32_t kNoDevice = 0x80000000u;
// kNoDevice as configuration and alarm documents write an ID: a signed
// decimal, "-2147483648".
inline constexpr int32_t kCoreDocumentId = static_cast<int32_t>(kNoDevice);

inline constexpr uint32_t kEventVersion = 1;
inline constexpr uint32_t kParmsVersion = 1;

// Plugin id (0..255) of an identifier word: bits 16-23, or 0 for kNoDevice.
// People read it in hex ("31"), as the console and the log print it.
constexpr unsigned pluginIdOf(uint32_t id) noexcept {
  return id == kNoDevice ? 0u : (id >> 16) & 0xFFu;
}

// The identifier word of plugin id `pluginId` (1..255): bits 16-23, every
// other bit clear. What Load puts in PluginInfo.identifier and a plugin's
// records in deviceId.
constexpr uint32_t pluginIdentifier(unsigned pluginId) noexcept { return (pluginId & 0xFFu) << 16; }

// Whether two identifier words belong to the same plugin.
constexpr bool samePlugin(uint32_t a, uint32_t b) noexcept {
  if (a == kNoDevice || b == kNoDevice) return a == b;
  return ((a >> 16) & 0xFFu) == ((b >> 16) & 0xFFu);
}

// The printed name of a type; the variant bit is ignored.
constexpr std::string_view typeName(uint32_t type) noexcept {
  switch (type & ~kVariant) {
    case kUnspecified: return "unspecified";
    case kVideo: return "video";
    case kAudio: return "audio";
    case kAlarm: return "alarm";
    case kPtz: return "ptz";
    case kSerial: return "serial";
    case kWatchdog: return "watchdog";
    case kLog: return "log";
    case kConfig: return "config";
    case kDecref: return "decref";
    case kPos: return "pos";
    case kCancel: return "cancel";
    case kIpc: return "ipc";
    case kCrypto: return "crypto";
    case kAnalytic: return "analytic";
    default: return "unknown";
  }
}

// ---- the record ------------------------------------------------------------
struct EventParms {
  uint32_t structSize;     // sizeof(EventParms)
  uint32_t structVersion;  // kEventVersion
  uint32_t length;         // payload bytes at data (crypto: buffer capacity)
  const char* data;        // payload, or null
  uint32_t deviceId;       // owning device/plugin; kNoDevice for the core
  uint32_t requestId;      // search id for requests, results and cancels; else 0
  uint32_t type;           // one type bit, optionally | kVariant
  uint32_t flags;          // kLive / kStored and the per-type operation bits
  uint32_t parmsSize;      // bytes from parmsSize to the end of the record
  uint32_t parmsVersion;   // kParmsVersion
  int32_t param;           // per type: log level, crypto byte count, deliver-to-self
  uint32_t timeSec;        // video: presentation time, seconds
  uint16_t timeMs;         // video: milliseconds part (0-999)
  uint8_t frameKind;       // video: frame kind in bits 0-1
  uint8_t mediaFlags;      // video/audio: kOutbound
  uint8_t typeFields[132]; // defined between plugins; the core copies them unchanged
};

inline constexpr uint32_t kEventSize = sizeof(EventParms);
inline constexpr uint32_t kParmsSize = sizeof(EventParms) - offsetof(EventParms, parmsSize);

// A record as the core builds its own: all zero, then the four size words.
inline EventParms makeEvent() noexcept {
  EventParms e{};
  e.structSize = kEventSize;
  e.structVersion = kEventVersion;
  e.parmsSize = kParmsSize;
  e.parmsVersion = kParmsVersion;
  return e;
}

// The same, carrying `length` bytes at `data` (the callee copies what it keeps).
inline EventParms makeEvent(uint32_t type, uint32_t flags, const char* data, uint32_t length,
                            uint32_t deviceId = kNoDevice) noexcept {
  EventParms e = makeEvent();
  e.length = length;
  e.data = data;
  e.deviceId = deviceId;
  e.type = type;
  e.flags = flags;
  return e;
}

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(EventParms) == 184);
static_assert(offsetof(EventParms, structSize) == 0);
static_assert(offsetof(EventParms, structVersion) == 4);
static_assert(offsetof(EventParms, length) == 8);
static_assert(offsetof(EventParms, data) == 12);
static_assert(offsetof(EventParms, deviceId) == 16);
static_assert(offsetof(EventParms, requestId) == 20);
static_assert(offsetof(EventParms, type) == 24);
static_assert(offsetof(EventParms, flags) == 28);
static_assert(offsetof(EventParms, parmsSize) == 32);
static_assert(offsetof(EventParms, parmsVersion) == 36);
static_assert(offsetof(EventParms, param) == 40);
static_assert(offsetof(EventParms, timeSec) == 44);
static_assert(offsetof(EventParms, timeMs) == 48);
static_assert(offsetof(EventParms, frameKind) == 50);
static_assert(offsetof(EventParms, mediaFlags) == 51);
static_assert(offsetof(EventParms, typeFields) == 52);
#endif
static_assert(kParmsSize == 152, "the type-specific part is 152 bytes on every target");

// ---- typed class family ----------------------------------------------------
// A typed class is the record seen through a more specific type: no data
// members, no virtual functions, so a pointer to a record of the right type and
// direction may be used as a pointer to the class. Template arguments: the
// direction bit (kLive or kStored), then the type bit.

template <unsigned Direction, unsigned Type>
struct VideoBase : EventParms {
  static constexpr unsigned kDirection = Direction;
  static constexpr unsigned kTypeBit = Type;
  std::string_view frame() const noexcept { return {data, data ? length : 0u}; }
  // Presentation time in milliseconds.
  uint64_t timeMsTotal() const noexcept { return uint64_t(timeSec) * 1000u + timeMs; }
  unsigned kind() const noexcept { return frameKind & 0x3u; }
  bool outbound() const noexcept { return (mediaFlags & kOutbound) != 0; }
};

template <unsigned Direction, unsigned Type>
struct AudioBase : EventParms {
  static constexpr unsigned kDirection = Direction;
  static constexpr unsigned kTypeBit = Type;
  std::string_view samples() const noexcept { return {data, data ? length : 0u}; }
  bool outbound() const noexcept { return (mediaFlags & kOutbound) != 0; }
};

template <unsigned Direction, unsigned Type>
struct XmlEvt : EventParms {
  static constexpr unsigned kDirection = Direction;
  static constexpr unsigned kTypeBit = Type;
  std::string_view xml() const noexcept { return {data, data ? length : 0u}; }
};

template <unsigned Direction, unsigned Type>
struct TxtEvt : EventParms {
  static constexpr unsigned kDirection = Direction;
  static constexpr unsigned kTypeBit = Type;
  std::string_view text() const noexcept { return {data, data ? length : 0u}; }
};

struct VideoEvt : VideoBase<16777216u, 1u> {};
struct VideoOutEvt : VideoEvt {};
struct StoredVideoEvt : VideoBase<67108864u, 1u> {};
struct AudioEvt : AudioBase<16777216u, 2u> {};
struct AudioOutEvt : AudioEvt {};
struct StoredAudioEvt : AudioBase<67108864u, 2u> {};
struct AlarmEvt : XmlEvt<16777216u, 4u> {};
struct StoredAlarmEvt : XmlEvt<67108864u, 4u> {};
struct PTZEvt : XmlEvt<16777216u, 8u> {};
struct SerialEvt : TxtEvt<16777216u, 16u> {};
struct WatchdogEvt : EventParms {};
struct LogEvt : TxtEvt<16777216u, 64u> {
  int level() const noexcept { return param; }
};
struct StoredLogEvt : XmlEvt<67108864u, 64u> {};
struct ConfigEvt : XmlEvt<16777216u, 256u> {};
struct POSEvt : TxtEvt<16777216u, 1024u> {};
struct StoredPOSEvt : XmlEvt<67108864u, 1024u> {};
struct AnalyticEvt : XmlEvt<16777216u, 65536u> {};
struct StoredAnalyticEvt : XmlEvt<67108864u, 65536u> {};

static_assert(sizeof(VideoOutEvt) == sizeof(EventParms) && sizeof(StoredAnalyticEvt) == sizeof(EventParms)
              && sizeof(WatchdogEvt) == sizeof(EventParms) && sizeof(LogEvt) == sizeof(EventParms),
              "typed classes add no data");

namespace detail {
template <class T>
std::any view(const EventParms& e) {
  return std::any(static_cast<const T*>(&e));
}
template <class Live, class Stored>
std::any liveOrStored(const EventParms& e) {
  return (e.flags & kStored) ? view<Stored>(e) : view<Live>(e);
}
}  // namespace detail

// The record as the one typed class it is, in a holder: ask it with
// std::any_cast<const AlarmEvt*>(&holder) and get null for any other class.
// Empty for types outside the table.
inline std::any typedView(const EventParms& e) {
  const bool out = e.type == kVideo || e.type == kAudio ? (e.mediaFlags & kOutbound) != 0 : false;
  switch (e.type & ~kVariant) {
    case kVideo:
      if (e.flags & kStored) return detail::view<StoredVideoEvt>(e);
      return out ? detail::view<VideoOutEvt>(e) : detail::view<VideoEvt>(e);
    case kAudio:
      if (e.flags & kStored) return detail::view<StoredAudioEvt>(e);
      return out ? detail::view<AudioOutEvt>(e) : detail::view<AudioEvt>(e);
    case kAlarm: return detail::liveOrStored<AlarmEvt, StoredAlarmEvt>(e);
    case kLog: return detail::liveOrStored<LogEvt, StoredLogEvt>(e);
    case kPos: return detail::liveOrStored<POSEvt, StoredPOSEvt>(e);
    case kAnalytic: return detail::liveOrStored<AnalyticEvt, StoredAnalyticEvt>(e);
    case kPtz: return detail::view<PTZEvt>(e);
    case kSerial: return detail::view<SerialEvt>(e);
    case kWatchdog: return detail::view<WatchdogEvt>(e);
    case kConfig: return detail::view<ConfigEvt>(e);
    default: return {};
  }
}

// The plugin callback: hands one record to the core. See the plugin header for
// the codes it returns.
using EventCallback = int (*)(EventParms* event, void* context);

}  // namespace hv::core
