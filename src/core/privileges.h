// Taking on the parent's identity with narrowed capabilities. Main thread
// only: during Init, and once more when the plugins are open.
#pragma once

#include <cstdint>
#include <string>

// The parent process's real user id, or 0 when it cannot be determined.
unsigned GetParentUid();

namespace hv::core {

// CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_RAWIO: what plugins need while they
// open devices; then the first two for the rest of the run.
inline constexpr uint32_t kStartupCapabilities = 0x23000;
inline constexpr uint32_t kRunningCapabilities = 0x3000;

// The real user id on the first "Uid:" line of a status file in the kernel's
// format; 0 when the file cannot be read or holds no such line.
unsigned uidFromStatusFile(const std::string& path);

// Becomes the parent's user with its groups and narrows the capabilities to
// kStartupCapabilities. False, after a Critical line, when the identity
// cannot be taken; a capability failure is only a Warning.
bool takeParentIdentity();

// Narrows the calling thread to kRunningCapabilities unless it runs as root.
void dropStartupCapabilities();

}  // namespace hv::core
