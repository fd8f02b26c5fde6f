// The real system readings behind the memory monitor and the status report.
#include "core/readings.h"

#include "core/allocator.h"
#include "core/memory_monitor.h"

#include <charconv>
#include <string_view>

namespace hv::core {

namespace {
// Captureless lambdas, so each converts to its field's plain function pointer; forcedLimit 0 keeps
// the limit derived from RAM.
constexpr SystemReadings kReal{
    [] { return std::chrono::steady_clock::now(); },
    [] { return std::chrono::system_clock::now(); },
    [](struct ::sysinfo* info) { return ::sysinfo(info); },
    [] { return getHeapAlloc(); },
    [] { return trimFreeHeap(); },
    0,
};
}  // namespace

// Constant-initialised: valid before any other static initialiser runs.
constinit SystemReadings systemReadings = kReal;

SystemReadings realReadings() { return kReal; }

// std::from_chars takes no sign, space or prefix, so text with any of these gives 0. After the
// digits, only nothing or one suffix letter may follow. Example: "64M" reads 64, takes shift 20
// and gives 67108864.
uint64_t throttleLimitSetting(const char* text) {
  if (text == nullptr) return 0;
  const std::string_view value(text);
  uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
  if (error != std::errc{} || end == value.data()) return 0;
  const std::string_view suffix(end, static_cast<std::size_t>(value.data() + value.size() - end));
  unsigned shift = 0;
  if (suffix == "K" || suffix == "k") shift = 10;
  else if (suffix == "M" || suffix == "m") shift = 20;
  else if (suffix == "G" || suffix == "g") shift = 30;
  else if (!suffix.empty()) return 0;
  // Rejects a count whose shift would lose high bits, such as a G value above 2^34 - 1.
  if (bytes > (UINT64_MAX >> shift)) return 0;
  return bytes << shift;
}

}  // namespace hv::core
