// Results of the event callback for ordinary records. Control records answer
// with their own values (a log level, a cancel state, the IPC or crypto result).
#pragma once

namespace hv::core {

inline constexpr int kQueued = 0;     // queued, or taken over by the core
inline constexpr int kRefused = 1;    // stopping, refused stored result, failure
inline constexpr int kThrottled = 5;  // live video/audio dropped by throttling
// A cancel or log-level query that could not be answered (a failure inside
// the core): neither "cancelled" nor "not cancelled", and no level.
inline constexpr int kQueryFailed = -1;

}  // namespace hv::core
