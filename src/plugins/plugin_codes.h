// Codes the core records in a Plugin object when a library cannot be loaded or
// opened; the configuration document publishes them with the plugin's record.
#pragma once

#include <cstdint>

namespace hv::core {

inline constexpr int32_t kLibraryNotOpened = 83;     // the dynamic loader refused the file
inline constexpr int32_t kMissingLoadUnload = -101;  // Load or Unload is not exported
inline constexpr int32_t kMissingOpenClose = -102;   // Open or Close is not exported
inline constexpr int32_t kLoadThrew = -103;          // Load let an exception escape
inline constexpr int32_t kOpenThrew = -104;          // Open let an exception escape

}  // namespace hv::core
