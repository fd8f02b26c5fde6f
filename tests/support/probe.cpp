/*
 * Keeps per-library plugin settings and a journal of the plugins' notes behind one mutex. The test
 * plugin reaches them through the two C entry points, and tests read them and wait on them through
 * the probe functions. Each note wakes every waiter, so waitFor checks its predicate again after
 * each arrival. reset clears both between tests.
 */
#include "support/probe.h"

#include <stdlib.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace {

std::mutex mutex;
std::condition_variable changed;
std::map<std::string, TpConfig> configs;
std::vector<probe::Note> journal;

}  // namespace

// std::map keeps element addresses stable across later inserts, so the pointer stays valid until
// reset. It is null for a file the test never configured.
extern "C" const TpConfig* hvtest_config(const char* fileName) {
  std::lock_guard lock(mutex);
  auto it = configs.find(fileName);
  return it == configs.end() ? nullptr : &it->second;
}

extern "C" void hvtest_note(const char* fileName, const char* what, int64_t value, const char* data,
                            uint32_t length) {
  // The bytes are copied before the lock is taken. A null data gives empty bytes.
  probe::Note n{fileName, what, value, data, data != nullptr ? std::string(data, length) : std::string(),
                std::this_thread::get_id()};
  std::lock_guard lock(mutex);
  journal.push_back(std::move(n));
  changed.notify_all();
}

namespace probe {

void reset() {
  std::lock_guard lock(mutex);
  configs.clear();
  journal.clear();
}

TpConfig& config(const std::string& fileName) {
  std::lock_guard lock(mutex);
  // operator[] creates a default entry on first use. The reference is used after the lock is
  // released.
  return configs[fileName];
}

std::vector<Note> notes() {
  std::lock_guard lock(mutex);
  return journal;
}

std::vector<Note> notes(const std::string& plugin, const std::string& what) {
  std::vector<Note> out;
  // notes() returns a copy taken under the lock, so filtering runs unlocked. An empty what matches
  // every kind.
  for (auto& n : notes()) {
    if (n.plugin == plugin && (what.empty() || n.what == what)) out.push_back(n);
  }
  return out;
}

std::vector<std::string> order(const std::string& what) {
  std::vector<std::string> out;
  for (auto& n : notes()) {
    if (n.what == what) out.push_back(n.plugin);
  }
  return out;
}

bool waitFor(const std::function<bool(const std::vector<Note>&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex);
  // The predicate runs under the lock on the live journal and is checked before the first wait, so
  // a condition that already holds returns true at once.
  return changed.wait_for(lock, limit, [&] { return pred(journal); });
}

bool waitForCount(const std::string& plugin, const std::string& what, size_t count,
                  std::chrono::milliseconds limit) {
  return waitFor(
      [&](const std::vector<Note>& all) {
        size_t n = 0;
        for (auto& x : all) n += x.plugin == plugin && x.what == what;
        return n >= count;
      },
      limit);
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "hvcore-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so templ then names the directory it created.
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing.
  fs::remove_all(path_, ec);
}

fs::path TempDir::install(const fs::path& relative, const char* library) const {
  const fs::path target = path_ / relative;
  fs::create_directories(target.parent_path());
  fs::copy_file(library, target, fs::copy_options::overwrite_existing);
  return target;
}

}  // namespace probe
