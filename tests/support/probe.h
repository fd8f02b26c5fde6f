// The test program's side of the test plugin: per-library settings and the
// journal of what happened inside the plugins, with bounded waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_plugin.h"

namespace probe {

struct Note {
  std::string plugin;  // file name of the library
  std::string what;    // "Load", "OnEvent", "Result", ...
  int64_t value = 0;
  const char* data = nullptr;  // as the plugin saw it (valid only while its owner keeps it)
  std::string bytes;           // copy of the data
  std::thread::id thread;
};

// Forgets every setting and note.
void reset();
// Settings for the library with this file name, created with defaults.
TpConfig& config(const std::string& fileName);

std::vector<Note> notes();
std::vector<Note> notes(const std::string& plugin, const std::string& what = {});
// The order of "what" notes across plugins, as plugin file names.
std::vector<std::string> order(const std::string& what);

// Waits until the predicate over the journal holds; false after `limit`.
bool waitFor(const std::function<bool(const std::vector<Note>&)>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(20));
// Waits until the plugin has made `count` notes of this kind.
bool waitForCount(const std::string& plugin, const std::string& what, size_t count,
                  std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh directory, removed with the object.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Copies a built plugin library to path()/relative, creating directories.
  std::filesystem::path install(const std::filesystem::path& relative, const char* library) const;

private:
  std::filesystem::path path_;
};

}  // namespace probe
