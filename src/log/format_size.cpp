// Byte counts as short human-readable text; any thread.
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "log/log.h"

namespace hv::core {

std::string formatSize(int64_t bytes, const std::locale& loc) {
  // The most negative count has no positive counterpart: it stays a plain number.
  const uint64_t magnitude = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  if (magnitude < 102400u || bytes == INT64_MIN) return fmt::format(loc, "{:L}", bytes);

  double value = static_cast<double>(magnitude);
  int step = 0;
  while (value >= 1024.0) {
    value *= 1.0 / 1024.0;
    ++step;
  }
  const double rounded = std::ceil(value * 100.0) / 100.0;
  return fmt::format("{}{}{}{}", bytes < 0 ? "-" : "", rounded, "_KMGTPE"[step], "iB");
}

}  // namespace hv::core

std::string formatSize(int64_t bytes) { return hv::core::formatSize(bytes, hv::core::getLoc()); }
