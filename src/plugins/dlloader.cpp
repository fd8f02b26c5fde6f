// The dynamic loader calls; main thread (loading and unloading plugins).
#include "plugins/dlloader.h"

#include <dlfcn.h>

#include "plugins/plugin_codes.h"

namespace dlloader {

void* load(const char* path) { return ::dlopen(path, RTLD_NOW | RTLD_LOCAL); }

void* sym(void* handle, const char* symbol) { return ::dlsym(handle, symbol); }

int close(void* handle) { return ::dlclose(handle); }

int error() { return hv::core::kLibraryNotOpened; }

std::string errmsg() {
  const char* text = ::dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown");
}

}  // namespace dlloader
