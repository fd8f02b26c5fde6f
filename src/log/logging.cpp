// Levels, the console line and the system-log copy, and log records on their way
// to the log plugin; any thread (console lines one at a time under printMutex).
#include <stdio_ext.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "core/core_parts.h"
#include "core/dvrcore.h"
#include "events/checked_refs.h"
#include "events/payload_block.h"
#include "log/console.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"

namespace hv::core {

std::FILE* consoleOut = stdout;

static void writeSyslog(std::string_view text) {
  ::syslog(LOG_CRIT, "%.*s", static_cast<int>(text.size()), text.data());
}
SyslogWriter syslogWriter = writeSyslog;

const std::locale& getLoc() {
  static std::locale loc{std::locale()};
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      loc = std::locale("en_US.UTF-8");
    } catch (const std::exception&) {
      // Not installed: numbers are printed without grouping.
    }
  });
  return loc;
}

std::string groupDigits(int64_t value, const std::locale& loc) { return fmt::format(loc, "{:L}", value); }

int coreLogThreshold() noexcept {
  const DvrCore* core = GetCore();
  return core != nullptr ? core->logLevel(0u) : Critical + 1;
}

void logCore(LogLevel level, fmt::string_view format, fmt::format_args args) {
  // One buffer per level and thread, reused for every message: a line logged
  // while another level's line is being formatted (a formatter that logs)
  // keeps its own.
  thread_local std::array<std::string, Critical / 25 + 1> buffers = [] {
    std::array<std::string, Critical / 25 + 1> b;
    for (auto& s : b) s.reserve(2048);
    return b;
  }();
  const int slot = std::clamp(static_cast<int>(level), 0, static_cast<int>(Critical)) / 25;
  std::string& text = buffers[static_cast<std::size_t>(slot)];
  text.clear();
  fmt::vformat_to(std::back_inserter(text), getLoc(), format, args);
  if (DvrCore* core = GetCore()) core->myLogMessage(level, text);
}

namespace {

// Row 0: no colours. Row 1: five level colours, the tag colour, reset.
constexpr std::string_view kColours[2][7] = {
    {"", "", "", "", "", "", ""},
    {"\x1b[38;5;248m", "\x1b[32m", "\x1b[38;5;227m", "\x1b[38;5;196m", "\x1b[38;5;37m\x1b[38;5;1m",
     "\x1b[36m", "\x1b[0m"},
};

// Writes one whole line and flushes it, so a parent reading the console
// through a pipe sees each line at once and a crash loses none. A line that
// cannot be written is discarded, not left in the stream's buffer, and the
// stream is usable for the next one: the console is a convenience and never
// decides the fate of the process.
bool writeConsole(const char* data, std::size_t size) {
  if (std::fwrite(data, 1, size, consoleOut) == size && std::fflush(consoleOut) == 0) return true;
  ::__fpurge(consoleOut);
  std::clearerr(consoleOut);
  return false;
}

std::string droppedLinesText(uint64_t count) {
  return fmt::format("{} console line{} could not be written and {} dropped", count, count == 1 ? "" : "s",
                     count == 1 ? "was" : "were");
}

// A console line's tag: the plugin's short name, or "PI" and its id. Valid
// until the thread's next call. Under printMutex, which comes before
// pluginListMutex: plugin loading adds names while plugins already log.
std::string_view tagOf(const DvrCore& core, unsigned pluginNumber) {
  thread_local std::string tag = [] {
    std::string s;
    s.reserve(64);
    return s;
  }();
  tag.clear();
  SharedLock names(pluginListMutex(core));
  if (auto it = core.pluginNames.find(pluginNumber); it != core.pluginNames.end())
    fmt::format_to(std::back_inserter(tag), "{}", it->second);
  else
    fmt::format_to(std::back_inserter(tag), "PI{:02x}", pluginNumber);
  return tag;
}

// The log plugin's delivery while the core stops, on the caller's thread. The
// record gets a counted block of its own, as a dispatched one has, so that the
// plugin may keep it and give it back later with a decref record. The block
// stays pending (uncounted and freed here) unless the plugin keeps it; it was
// never a search result, so the search registry has nothing to hear about it.
void deliverWhileStopping(const Plugin& logPlugin, const EventParms& e) {
  PendingBlock block(e.data, e.length, e.type, pluginIdOf(e.deviceId), false);
  EventParms copy = e;
  copy.data = block.get();
  if (copy.data == nullptr) copy.length = 0;
  const unsigned id = logPlugin.pluginId();
  if (copy.data != nullptr) {
    checked::Refusal refusal;  // a fresh block: never refused
    checked::on() ? void(checked::take(copy.data, id, &refusal)) : void(takeRef(copy.data, id));
  }
  if (logPlugin.OnEventGated(copy)) {
    block.release();  // the plugin holds the reference now
  } else if (copy.data != nullptr) {
    // Not the last reference as far as freeing goes: the pending owner frees
    // the block, without the search registry, which never saw it.
    if (checked::on()) {
      checked::Refusal refusal;
      checked::give(copy.data, id, RefVia::kCore, &refusal);
    } else {
      giveRef(copy.data, id);
    }
  }
}

}  // namespace
}  // namespace hv::core

using namespace hv::core;

int DvrCore::logLevel(unsigned pluginId) const {
  const int32_t level = logLevels[pluginId].load(std::memory_order_relaxed);
  return level >= 0 ? level : kDefaultLogLevel;
}

int DvrCore::logLevel(const EventParms& e) const {
  return logLevel(pluginIdOf(e.deviceId));
}

int DvrCore::myLogMessage(LogLevel level, std::string_view text) {
  if (text.empty()) return 0;
  EventParms e = makeEvent(kLog, kLive | kLogPrint, text.data(), static_cast<uint32_t>(text.size()));
  e.param = level;
  return pluginEvent(e);
}

bool DvrCore::print(const EventParms& e) const {
  if (!(e.flags & kLive)) return true;
  if (e.length == 0) return false;
  const int level = e.type == kLog ? e.param : 0;
  if (level < logLevel(e)) return false;
  if (e.flags & kLogPrint) {
    print(pluginIdOf(e.deviceId), static_cast<unsigned>(level), std::string_view(e.data, e.length));
  }
  // Nothing is queued any more: the log plugin gets the record right here, on
  // this thread, as long as it has not been closed.
  if (stopping.load() && logPlugin) deliverWhileStopping(*logPlugin, e);
  return true;
}

void DvrCore::print(unsigned pluginNumber, unsigned level, std::string_view text) const {
  while (!text.empty() && (text.back() == '\0' || text.back() == '\n' || text.back() == '\r'))
    text.remove_suffix(1);
  if (text.empty()) return;
  if (level >= 100) {
    syslogWriter(text);
    level = 100;
  }
  if (background.load()) return;

  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();

  LockGuard lock(printMutex);
  const std::time_t seconds = static_cast<std::time_t>(nowMs / 1000);
  const int millis = static_cast<int>(nowMs % 1000);
  std::tm local{};
  localtime_r(&seconds, &local);
  const auto& row = kColours[colourLog ? 1 : 0];

  // Lines lost while the console could not be written are reported as soon as
  // it can be written again, before the line that found it working.
  DroppedLines& dropped = parts->console;
  if (dropped.count() != 0) {
    fmt::basic_memory_buffer<char, 200> note;
    fmt::format_to(std::back_inserter(note), "{}{:%T}.{:03}{} {}{} {}\n", row[Warning / 25], local, millis, row[5],
                   tagOf(*this, 0), row[6], droppedLinesText(dropped.count()));
    if (!writeConsole(note.data(), note.size())) {
      dropped.add();
      return;
    }
    dropped.reset();
  }

  fmt::basic_memory_buffer<char, 500> line;
  fmt::format_to(std::back_inserter(line), "{}{:%T}.{:03}{} {}{} {}\n", row[level / 25], local, millis,
                 row[5], tagOf(*this, pluginNumber), row[6], text);
  if (!writeConsole(line.data(), line.size())) dropped.add();
}

void DvrCore::reportDroppedConsoleLines() const noexcept {
  LockGuard lock(printMutex);
  DroppedLines& dropped = parts->console;
  if (dropped.count() == 0) return;
  try {
    const std::string text = fmt::format("{}\n", droppedLinesText(dropped.count()));
    if (!writeConsole(text.data(), text.size())) std::fwrite(text.data(), 1, text.size(), stderr);
  } catch (...) {
    // Nothing is left to tell it to.
  }
  dropped.reset();
}
