// Where console lines and the system-log copy go. Both are replaceable so that
// tests can read what the logging layer wrote without touching the machine's log.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace hv::core {

// Console stream for log lines; standard output unless replaced.
extern std::FILE* consoleOut;

// Writes one critical message to the system log (priority LOG_CRIT).
using SyslogWriter = void (*)(std::string_view text);
extern SyslogWriter syslogWriter;

}  // namespace hv::core

namespace hv::core {

// Console lines lost since the console last worked. Every call is made under
// DvrCore::printMutex, which is what keeps the count consistent.
class DroppedLines {
public:
  void add() noexcept { ++count_; }
  uint64_t count() const noexcept { return count_; }
  void reset() noexcept { count_ = 0; }

private:
  uint64_t count_ = 0;
};

}  // namespace hv::core
