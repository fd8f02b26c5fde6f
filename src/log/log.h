// The core's logging call and its helpers. Light on purpose: every file that
// logs includes it, so it brings in the formatting library's core only, never
// the core object; a log call reaches the core through two small functions.
#pragma once

#include <string_view>

#include <fmt/core.h>

#include "log/format_size.h"
#include "log/log_level.h"

namespace hv::core {

// The threshold of the core's own messages (slot 0's level), or one above
// every level while no core object exists. Any thread, lock-free.
int coreLogThreshold() noexcept;

// Formats with the process-wide locale into the calling thread's buffer for
// `level` and logs the text as the core (DvrCore::myLogMessage).
void logCore(LogLevel level, fmt::string_view format, fmt::format_args args);

}  // namespace hv::core

// Logs a message of the core itself. The threshold is checked before anything
// is formatted, so a suppressed message costs one table lookup.
template <LogLevel L, typename... Args>
void logSev(fmt::format_string<Args...> format, Args&&... args) {
  if (hv::core::coreLogThreshold() > L) return;
  hv::core::logCore(L, format, fmt::make_format_args(args...));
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
