// The real system readings behind the memory monitor and the status report.
#include "core/readings.h"

#include "core/memory_monitor.h"

namespace hv::core {

namespace {
constexpr SystemReadings kReal{
    [] { return std::chrono::steady_clock::now(); },
    [] { return std::chrono::system_clock::now(); },
    [](struct ::sysinfo* info) { return ::sysinfo(info); },
    [] { return getHeapAlloc(); },
    0,
};
}  // namespace

// Constant-initialised: valid before any other static initialiser runs.
constinit SystemReadings systemReadings = kReal;

SystemReadings realReadings() { return kReal; }

}  // namespace hv::core
