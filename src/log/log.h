// The core's logging call and its helpers.
#pragma once

#include <cstdint>
#include <locale>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/std.h>

#include "core/dvrcore.h"
#include "log/log_level.h"

namespace hv::core {

// The process-wide formatting locale: en_US.UTF-8 when installed, else a copy
// of the global locale.
const std::locale& getLoc();

// formatSize with an explicit locale (the plain form with the classic one).
std::string formatSize(int64_t bytes, const std::locale& loc);

}  // namespace hv::core

// Short human-readable byte count: grouped digits below 100 KiB, else a binary
// unit with two decimals rounded up ("146.49KiB").
std::string formatSize(int64_t bytes);

namespace hv::core::detail {
// Each logSev<L> instantiation owns one per-thread buffer, reused for every message.
template <LogLevel L>
std::string& logBuffer() {
  thread_local std::string lbuf = [] {
    std::string s;
    s.reserve(2048);
    return s;
  }();
  return lbuf;
}
}  // namespace hv::core::detail

// Logs a message of the core itself. The threshold is checked before anything
// is formatted, so a suppressed message costs one table lookup.
template <LogLevel L, typename... Args>
void logSev(fmt::format_string<Args...> format, Args&&... args) {
  DvrCore* core = GetCore();
  if (core == nullptr || core->logLevel(0u) > L) return;
  std::string& lbuf = hv::core::detail::logBuffer<L>();
  lbuf.clear();
  fmt::format_to(std::back_inserter(lbuf), hv::core::getLoc(), format, std::forward<Args>(args)...);
  core->myLogMessage(L, lbuf);
}

// logSev for the paths that must go on whatever happens to the console: the
// run's failure handlers and the shutdown sequence. A line that cannot be
// written is dropped instead of leaving them half done.
template <LogLevel L, typename... Args>
void logSevNothrow(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    logSev<L>(format, std::forward<Args>(args)...);
  } catch (...) {
  }
}
