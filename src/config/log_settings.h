// The per-plugin log levels a configuration document carries: the Plugin
// elements under hDVR/Modules/Module, in core.xml and in Modules deltas alike.
// Main thread (start-up, then the dispatcher).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

struct xmlNode;

namespace hv::core {

using LogLevelTable = std::array<std::atomic<int32_t>, 256>;

// Applies the ID and LogLevel of every Plugin element of every Module (the
// first hDVR/Modules/Module and its following Module siblings). Elements with
// an unusable ID or LogLevel are skipped, their siblings still applied.
// Returns true when at least one slot changed.
bool applyLogLevels(LogLevelTable& levels, const xmlNode& document);

}  // namespace hv::core
