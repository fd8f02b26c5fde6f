// Taking on the parent's identity with narrowed capabilities. Main thread
// only: during Init, before any other thread exists, and once more at the end
// of openPlugins.
#include "core/privileges.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "log/log.h"

namespace {

static_assert(hv::core::kStartupCapabilities ==
              ((1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW) | (1u << CAP_SYS_RAWIO)));
static_assert(hv::core::kRunningCapabilities == ((1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW)));

constexpr int kMaxGroups = 256;

// The whole file, or false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

// Capability sets belong to each thread: this sets the calling thread's. The
// raw call, because only it takes the kernel's two-word layout as it is.
void setCapabilities(uint32_t capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  data[0].effective = capabilities;
  data[0].permitted = capabilities;
  if (::syscall(SYS_capset, &header, data) != 0) logSev<Warning>("capset failed: {}", std::strerror(errno));
}

// The user id first: with SECBIT_NO_SETUID_FIXUP the capabilities survive it,
// and changing the group id and the group list needs them once it is not 0.
bool becomeUser(unsigned uid) {
  errno = 0;
  const passwd* entry = ::getpwuid(uid);
  if (entry == nullptr) {
    logSev<Critical>("getpwuid failed: {}", std::strerror(errno));
    return false;
  }
  const std::string name = entry->pw_name;
  const uid_t userId = entry->pw_uid;
  const gid_t groupId = entry->pw_gid;
  if (::setuid(userId) != 0 || ::setgid(groupId) != 0) {
    logSev<Critical>("setuid/gid failed: {}", std::strerror(errno));
    return false;
  }
  gid_t groups[kMaxGroups];
  int count = kMaxGroups;
  if (::getgrouplist(name.c_str(), groupId, groups, &count) < 0) {
    logSev<Critical>("getgrouplist failed");
    return false;
  }
  if (::setgroups(static_cast<size_t>(count), groups) != 0) {
    logSev<Critical>("setgroups failed: {}", std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

unsigned hv::core::uidFromStatusFile(const std::string& path) {
  std::string text;
  if (!readFile(path, text)) return 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    unsigned uid = 0;
    if (std::sscanf(line.c_str(), "Uid: %u", &uid) == 1) return uid;
    start = end + 1;
  }
  return 0;
}

unsigned GetParentUid() { return hv::core::uidFromStatusFile("/proc/" + std::to_string(::getppid()) + "/status"); }

bool hv::core::takeParentIdentity() {
  // Fails without CAP_SETPCAP, and then there are no capabilities to keep.
  ::prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP, 0, 0, 0);
  const unsigned parentUid = GetParentUid();
  if (::getuid() != parentUid && !becomeUser(parentUid)) return false;
  if (parentUid != 0) setCapabilities(kStartupCapabilities);
  return true;
}

void hv::core::dropStartupCapabilities() {
  // A core that runs as root keeps what it has.
  if (::getuid() != 0) setCapabilities(kRunningCapabilities);
}
