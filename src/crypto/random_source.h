// The system calls behind CoCreateGuid, replaceable so that tests can reach
// its fatal paths (interrupted, failing and short reads) without a broken
// machine.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace hv::crypto {

struct RandomSourceOps {
  int (*open)(const char* path, int flags);
  ssize_t (*read)(int fd, void* buffer, size_t count);
  int (*close)(int fd);
};

// Installs `ops` (null: the real system calls) and returns the previous set.
const RandomSourceOps* setRandomSourceOps(const RandomSourceOps* ops);

}  // namespace hv::crypto
