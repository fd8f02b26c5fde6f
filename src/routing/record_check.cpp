// Checked mode: one Error line per plugin and kind of malformed record; any
// thread, lock-free.
#include "routing/record_check.h"

#include <array>
#include <atomic>
#include <bit>

#include "log/log.h"
#include "plugins/plugin_set.h"

namespace hv::core {

namespace {

// Each kind of mistake is its own bit, so one byte per plugin holds all five kinds, and fetch_or
// can set one kind without disturbing the others.
enum Mistake : uint8_t { kWrongStructSize = 1, kWrongStructVersion = 2, kWrongParmsSize = 4, kWrongParmsVersion = 8, kTypeBits = 16 };

// Which kinds each plugin id has been reported for.
std::array<std::atomic<uint8_t>, 256> reported{};

// True the first time `plugin` makes `mistake`.
bool firstTime(unsigned plugin, Mistake mistake) noexcept {
  // fetch_or returns the bits as they were before the set, so only the first caller for a given
  // plugin and kind sees the bit clear. Relaxed order is enough because the bit is the only shared
  // datum.
  return (reported[plugin].fetch_or(mistake, std::memory_order_relaxed) & mistake) == 0;
}

void report(unsigned plugin, std::string_view what, uint32_t value, uint32_t sdk) noexcept {
  logSevNothrow<Error>("checked: {} sends records with {} {} (the SDK's is {}); handled as designed, "
                       "reported once",
                       pluginLabel(plugin), what, value, sdk);
}

}  // namespace

void checkRecordWords(const EventParms& e) noexcept {
  const unsigned plugin = pluginIdOf(e.deviceId);
  // The mismatch is tested first, so a correct record never touches the shared table.
  if (e.structSize != kEventSize && firstTime(plugin, kWrongStructSize)) {
    report(plugin, "structSize", e.structSize, kEventSize);
  }
  if (e.structVersion != kEventVersion && firstTime(plugin, kWrongStructVersion)) {
    report(plugin, "structVersion", e.structVersion, kEventVersion);
  }
  if (e.parmsSize != kParmsSize && firstTime(plugin, kWrongParmsSize)) {
    report(plugin, "parmsSize", e.parmsSize, kParmsSize);
  }
  if (e.parmsVersion != kParmsVersion && firstTime(plugin, kWrongParmsVersion)) {
    report(plugin, "parmsVersion", e.parmsVersion, kParmsVersion);
  }
  // The bits in kVariant are masked out before counting, so the record is reported only when two
  // or more of the remaining bits are set.
  if (std::popcount(e.type & ~kVariant) > 1 && firstTime(plugin, kTypeBits)) {
    logSevNothrow<Error>("checked: {} sends records whose type {:#x} has more than one type bit; "
                         "handled as designed, reported once",
                         pluginLabel(plugin), e.type);
  }
}

}  // namespace hv::core
