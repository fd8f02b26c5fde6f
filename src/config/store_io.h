// The configuration store's system calls and its whole-file read. Any thread.
//
// The store makes every call through `io`, which holds the real calls. Tests
// replace entries to fail a call or to cut a save short at any point, as a
// power cut would.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

namespace hvcfg::detail {

struct StoreIo {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buffer, size_t length);
  ssize_t (*write)(int fd, const void* buffer, size_t length);
  int (*fstat)(int fd, struct stat* status);
  int (*fsync)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The real calls.
extern const StoreIo kSystemIo;
// The calls the store makes: kSystemIo unless a test has replaced them.
extern StoreIo io;

// The whole file in one buffer of exactly its size; throws the store's
// "Failed to open/get size of/read" texts.
std::string readWholeFile(std::string_view path);

}  // namespace hvcfg::detail
