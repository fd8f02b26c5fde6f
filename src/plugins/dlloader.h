// A thin wrapper over the system dynamic loader.
#pragma once

#include <string>

namespace dlloader {

// Opens a library with every symbol bound at once and local symbol scope; null
// when it cannot be opened (the reason is then in errmsg()).
void* load(const char* path);
// The address of an unmangled symbol, or null when the library lacks it.
void* sym(void* handle, const char* symbol);
int close(void* handle);
// The code recorded for a library that cannot be opened.
int error();
// The loader's last error message, or "unknown" when it reports none.
std::string errmsg();

}  // namespace dlloader
