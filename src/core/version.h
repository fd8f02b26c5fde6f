// The core's version: the build's project version, for -h, the start-up line
// and the configuration document.
#pragma once

#include <string_view>

namespace hv::core {

inline constexpr std::string_view kCoreVersion = HVCORE_VERSION;

}  // namespace hv::core
