// Byte counts as short human-readable text; any thread.
#include "log/format_size.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace hv::core {

std::string formatSize(int64_t bytes, const std::locale& loc) {
  // The most negative count has no positive counterpart: it stays a plain number.
  const uint64_t magnitude = bytes < 0 ? 0 - static_cast<uint64_t>(bytes) : static_cast<uint64_t>(bytes);
  if (magnitude < 102400u || bytes == INT64_MIN) return groupDigits(bytes, loc);

  double value = static_cast<double>(magnitude);
  int step = 0;
  while (value >= 1024.0) {
    value *= 1.0 / 1024.0;
    ++step;
  }
  const double rounded = std::ceil(value * 100.0) / 100.0;
  // The shortest text that reads back as the same number: "146.49", "2.5", "3".
  char digits[32];
  const auto end = std::to_chars(digits, digits + sizeof digits, rounded).ptr;
  std::string text = bytes < 0 ? "-" : "";
  text.append(digits, end);
  text += "_KMGTPE"[step];
  text += "iB";
  return text;
}

}  // namespace hv::core

std::string formatSize(int64_t bytes) { return hv::core::formatSize(bytes, hv::core::getLoc()); }
