// hvcore plugin SDK: every number the event callback answers with, and the
// log levels, by name. The core uses these same definitions.
//
// This header depends on the C++ standard library only.
#pragma once

namespace hv::core {

// ---- ordinary records ------------------------------------------------------
// The callback's answer to a record that is not a control record (video,
// audio, alarm, config, a stored result, a search request ...).
inline constexpr int kQueued = 0;     // queued for the consumers, or taken over (a search request)
inline constexpr int kRefused = 1;    // the core is stopping, a stored result was not admitted, or a
                                      // failure inside the core (which it logs)
inline constexpr int kThrottled = 5;  // live video/audio dropped: the process is short of memory

// ---- control records -------------------------------------------------------
// kDecref and a cancel without kCancelQuery answer kDone.
inline constexpr int kDone = 0;
// A cancel record with kCancelQuery: whether that search was cancelled.
inline constexpr int kSearchLive = 0;
inline constexpr int kSearchCancelled = 1;
// A cancel or log-level query that could not be answered (a failure inside
// the core, which it logs): neither "cancelled" nor "live", and no level.
inline constexpr int kQueryFailed = -1;
// An ipc record.
inline constexpr int kIpcSent = 0;    // copied; written to the parent in order
inline constexpr int kIpcNoPipe = 1;  // no parent pipe is open: dropped
// A log record without kLogQuery: kQueued, also when it was below the
// sender's threshold and went nowhere; kRefused for that case while stopping.
// With kLogQuery: the sender's effective level (a LogLevel value), or
// kQueryFailed.
// A crypto record: kCryptoDone, kCryptoBadOperation, kCryptoNoInput,
// kCryptoFailed or the capacity it needs (event.h, "crypto requests").

}  // namespace hv::core

// ---- log levels ------------------------------------------------------------
// The `param` of a log record. Any integer in between is a valid level; a
// record is shown when its level is at least the sender's threshold. The type
// stays outside hv::core because the core's exported functions take it (the
// optional core object's DvrCore::myLogMessage): its name is part of theirs.
enum LogLevel : int {
  Debug = 0,
  Info = 25,
  Warning = 50,
  Error = 75,
  Critical = 100,  // also written to the system log
};

namespace hv::core {
using ::LogLevel;
// The threshold of a plugin id that core.xml does not set.
inline constexpr int kDefaultLogLevel = Info;
}  // namespace hv::core
