// Byte counts and grouped numbers as short text. Kept apart from log.h so that
// a file that only formats sizes compiles neither the formatting library nor
// the core.
#pragma once

#include <cstdint>
#include <string>

namespace hv::core {

// The process-wide formatting locale: en_US.UTF-8 when installed, else a copy
// of the global locale (logging.cpp).
const std::locale& getLoc();

// A whole number with the locale's digit grouping ("1,234,567").
std::string groupDigits(int64_t value, const std::locale& loc);

// formatSize with an explicit locale (the plain form with the process-wide one).
std::string formatSize(int64_t bytes, const std::locale& loc);

}  // namespace hv::core

// Short human-readable byte count: grouped digits below 100 KiB, else a binary
// unit with two decimals rounded up ("146.49KiB").
std::string formatSize(int64_t bytes);
