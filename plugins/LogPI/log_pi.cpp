// LogPI, the log plugin: writes every log record it receives to a size-rotated
// file. OnEvent runs on the core's dispatcher thread (and, while the core
// stops, on whichever thread logs); it only appends to a bounded memory queue.
// A writer thread of the plugin's own does the disk work, so a slow or broken
// disk never holds up the dispatcher.
//
// Settings in "LogPI.xml" (written with the defaults on the first run):
//   File="hvcore.log"  MaxBytes="1048576"  Files="4"  QueueBytes="262144"
// The current file is File; full files move to File.1, File.2, ... and the
// oldest beyond Files in all is deleted.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>


using namespace hv::core;

namespace {

constexpr unsigned kPluginId = 0x30;

struct LogFile {
  std::string name;
  uint64_t maxBytes = 1 << 20;
  unsigned files = 4;
  std::FILE* file = nullptr;
  uint64_t size = 0;

  // Opens the current file for appending; false with errno set.
  bool open() {
    file = std::fopen(name.c_str(), "a");
    if (file == nullptr) return false;
    std::fseek(file, 0, SEEK_END);
    const long at = std::ftell(file);
    size = at > 0 ? static_cast<uint64_t>(at) : 0;
    return true;
  }
  // Moves name -> name.1 -> name.2 ...; the last of `files` is overwritten.
  void rotate() {
    if (file != nullptr) std::fclose(file);
    file = nullptr;
    for (unsigned i = files - 1; i > 0; --i) {
      const std::string from = i == 1 ? name : name + "." + std::to_string(i - 1);
      std::rename(from.c_str(), (name + "." + std::to_string(i)).c_str());
    }
    if (files <= 1) std::remove(name.c_str());
  }
  // Writes one batch, rotating at line boundaries; false with errno set when
  // the disk refused it.
  bool write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      if (file == nullptr && !open()) return false;
      std::size_t end = text.size();
      if (size + (end - done) > maxBytes) {
        const std::size_t room = maxBytes > size ? maxBytes - size : 0;
        std::size_t cut = room == 0 ? std::string::npos : text.rfind('\n', done + room - 1);
        if (cut == std::string::npos || cut < done) {
          if (size > 0) {
            rotate();  // full: the next line starts a new file
            continue;
          }
          // A line longer than a whole file gets a file of its own.
          cut = text.find('\n', done);
          if (cut == std::string::npos) cut = text.size() - 1;
        }
        end = cut + 1;
      }
      if (std::fwrite(text.data() + done, 1, end - done, file) != end - done) return false;
      size += end - done;
      done = end;
    }
    return std::fflush(file) == 0;
  }
};

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  LogFile log;
  uint64_t queueLimit = 256 << 10;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  std::string queue;      // formatted lines not yet written
  uint64_t lostLines = 0; // dropped because the queue was full or the disk failed
  bool failing = false;   // the last write failed; said once until it works again
  bool closing = false;
  std::thread writer;
};
State* state = nullptr;

// "HH:MM:SS.mmm 31 I text\n" (plugin id in hex; 00 is the core).
void formatLine(std::string& out, const EventParms& e) {
  const auto now = std::chrono::system_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  const std::time_t sec = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&sec, &tm);
  const char level = e.param >= Critical ? 'C' : e.param >= Error ? 'E' : e.param >= Warning ? 'W' : e.param >= Info ? 'I' : 'D';
  char head[40];
  const int n = std::snprintf(head, sizeof head, "%02d:%02d:%02d.%03d %02x %c ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                              static_cast<int>(ms % 1000), pluginIdOf(e.deviceId), level);
  out.append(head, static_cast<std::size_t>(n));
  std::string_view text(e.data, e.length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
  out.append(text);
  out.push_back('\n');
}

// The writer thread: takes the queue as a whole and writes it outside the lock.
void writeLoop() {
  std::string batch;
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [] { return state->closing || !state->queue.empty(); });
    if (state->queue.empty()) return;  // closing and drained
    batch.clear();
    batch.swap(state->queue);
    lock.unlock();
    const bool ok = state->log.write(batch);
    const int error = errno;
    lock.lock();
    if (ok) {
      if (state->failing) {
        state->failing = false;
        lock.unlock();
        state->core.logf(Info, "LogPI: writing %s again", state->log.name.c_str());
        lock.lock();
      }
      continue;
    }
    state->lostLines += static_cast<uint64_t>(std::count(batch.begin(), batch.end(), '\n'));
    if (state->log.file != nullptr) std::fclose(state->log.file);
    state->log.file = nullptr;
    if (!state->failing) {
      // Said once per failure episode; this line never comes back here (a
      // plugin does not receive its own log records).
      state->failing = true;
      lock.unlock();
      state->core.logf(Error, "LogPI: cannot write %s: %s; log lines are dropped until it works again",
                      state->log.name.c_str(), std::strerror(error));
      lock.lock();
    }
    if (state->closing) return;
    // Retry with the next lines, not in a busy loop.
    state->wake.wait_for(lock, std::chrono::seconds(1), [] { return state->closing; });
  }
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  state->core.attach(in, pluginIdentifier(kPluginId));
  Settings& settings = state->settings;
  state->log.name = settings.text("File", "hvcore.log");
  state->log.maxBytes = settings.number("MaxBytes", 1 << 20);
  state->log.files = static_cast<unsigned>(settings.number("Files", 4));
  state->queueLimit = settings.number("QueueBytes", 256 << 10);
  if (state->log.files == 0) state->log.files = 1;
  if (state->log.maxBytes < 1024) state->log.maxBytes = 1024;

  info->identifier = state->core.identifier();
  info->logMask = kConsumesLive;  // every log record of the core and the other plugins
  info->closePriority = 0;        // closed last: it writes the others' closing lines
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  // Not in Load: a plugin that is only inspected (hvinspect) leaves no files behind.
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "LogPI: %s", error.c_str());
  state->writer = std::thread(writeLoop);
  return 0;
}

HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  if ((e->type & ~kVariant) != kLog || e->data == nullptr) return 0;
  std::lock_guard lock(state->mutex);
  if (state->queue.size() + e->length > state->queueLimit) {
    ++state->lostLines;  // the disk is behind; never wait for it here
    return 0;
  }
  formatLine(state->queue, *e);
  state->wake.notify_one();
  return 0;  // not kept: the text is copied
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
  }
  state->wake.notify_one();
  if (state->writer.joinable()) state->writer.join();
  if (state->lostLines > 0)
    state->core.logf(Warning, "LogPI: %llu log lines were not written",
                    static_cast<unsigned long long>(state->lostLines));
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  if (state->log.file != nullptr) std::fclose(state->log.file);
  delete state;
  state = nullptr;
  return 0;
}

