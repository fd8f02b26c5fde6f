// ViewPI, a client: every few seconds, on the worker thread the core runs for
// it, it asks for the last second of stored video through a search, and logs
// what came back when the storage's end marker arrives (count, bytes, first
// and last frame number, whether they came in order, time taken). At start-up
// it protects and unprotects a secret with the core's crypto service and logs
// whether the round trip worked; it also logs the size of every configuration
// document the core publishes.
//
// Threads: OnEvent (results, configuration) on the core's dispatcher thread;
// the search loop on the worker thread. The search table is shared under one
// mutex.
//
// Settings in "ViewPI.xml" (written with the defaults on the first run):
//   PluginId="51" (0x33)  SearchSeconds="3"  SpanMs="1000"
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>
#include <hvcore/xml_reader.h>

#include "sample.h"

using namespace hv::core;
using Clock = std::chrono::steady_clock;

namespace {

// What came back so far for one search.
struct Search {
  Clock::time_point started;
  uint64_t frames = 0, bytes = 0;
  uint32_t first = 0, last = 0;
  bool inOrder = true;
};

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  unsigned searchSeconds = 3;
  uint64_t spanMs = 1000;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool closing = false;
  std::map<uint32_t, Search> searches;  // by search id, until the end marker
  uint32_t nextSequence = 1;
};
State* state = nullptr;

uint64_t wallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Protects a secret and unprotects it again through the crypto record: the
// buffer is the plugin's, the core works in place.
void cryptoRoundTrip() {
  const char secret[] = "demo-password";
  const uint32_t n = sizeof secret - 1;
  char buffer[16 + 32];  // 16 + the padded length of up to 31 bytes
  std::memcpy(buffer, secret, n);
  uint32_t bytes = n;
  const int protect = state->core.protect(buffer, sizeof buffer, bytes);
  if (protect != kCryptoDone) {
    state->core.logf(Warning, "ViewPI: crypto round trip failed: protect answered %d", protect);
    return;
  }
  const uint32_t protectedBytes = bytes;
  const int unprotect = state->core.unprotect(buffer, sizeof buffer, bytes);
  const bool same = unprotect == kCryptoDone && bytes == n && std::memcmp(buffer, secret, n) == 0;
  state->core.logf(same ? Info : Warning, "ViewPI: crypto round trip %s (%u bytes protected as %u)",
                  same ? "ok" : "FAILED", n, protectedBytes);
}

// Asks the storage for the last SpanMs of video.
void startSearch() {
  const uint64_t now = wallMs();
  const sample::SpanRequest span{sample::kSpanMagic, 0, now - state->spanMs, now};
  uint32_t id;
  {
    std::lock_guard lock(state->mutex);
    // Bits 16-23 name this plugin: the results come back to it alone.
    id = state->core.searchId(static_cast<uint16_t>(state->nextSequence++));
    // A search nobody answers (no storage loaded) never sees its end marker:
    // forget it after a while, so that the table stays small.
    const auto stale = Clock::now() - std::chrono::seconds(30);
    std::erase_if(state->searches, [&](const auto& entry) { return entry.second.started < stale; });
    state->searches[id] = Search{Clock::now()};
  }
  state->core.search(kVideo, id, &span, sizeof span);
}

void searchLoop() {
  std::unique_lock lock(state->mutex);
  while (!state->wake.wait_for(lock, std::chrono::seconds(state->searchSeconds), [] { return state->closing; })) {
    lock.unlock();
    startSearch();
    lock.lock();
  }
}

// A stored result: one frame, or the end marker that closes the search.
void onResult(const EventParms& e) {
  std::unique_lock lock(state->mutex);
  auto it = state->searches.find(e.requestId);
  if (it == state->searches.end()) return;
  Search& s = it->second;
  if (e.data != nullptr && e.length >= sizeof(sample::FrameHeader)) {
    sample::FrameHeader h;
    std::memcpy(&h, e.data, sizeof h);
    if (s.frames == 0) s.first = h.number;
    else if (h.number <= s.last) s.inOrder = false;
    s.last = h.number;
    ++s.frames;
    s.bytes += e.length;
    return;
  }
  const Search done = s;
  state->searches.erase(it);
  lock.unlock();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - done.started).count();
  state->core.logf(Info, "ViewPI: search %06x: %llu frames, %llu KiB, frames %u..%u %s, %lld ms", e.requestId,
                  static_cast<unsigned long long>(done.frames), static_cast<unsigned long long>(done.bytes >> 10),
                  done.first, done.last, done.inOrder ? "in order" : "OUT OF ORDER", static_cast<long long>(ms));
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", 0x33));
  state->searchSeconds = static_cast<unsigned>(settings.number("SearchSeconds", 3));
  state->spanMs = settings.number("SpanMs", 1000);
  state->core.attach(in, pluginIdentifier(id));
  if (state->searchSeconds == 0) state->searchSeconds = 1;

  info->identifier = state->core.identifier();
  info->wantsWorkerThread = 1;  // searchLoop() runs on the core's worker thread for this plugin
  info->closePriority = 10;
  // No consumer words: stored results go to the plugin that asked, and every
  // plugin receives the configuration document.
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  // Not in Load: a plugin that is only inspected (hvinspect) leaves no files behind.
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "ViewPI: %s", error.c_str());
  cryptoRoundTrip();
  return 0;
}

HV_PLUGIN_EXPORT int32_t IOCTL(const IoctlBlock* in, IoctlBlock*) {
  if (in->code == kIoctlWorkerThread) searchLoop();
  return 0;
}

HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  const uint32_t type = e->type & ~kVariant;
  if (e->flags & kStored) {
    onResult(*e);
  } else if (type == kConfig) {
    // The document lists every plugin the core loaded, itself included.
    const auto doc = readXml(std::string_view(e->data, e->data ? e->length : 0));
    const size_t plugins = doc ? doc->all("Plugin").size() : 0;
    state->core.logf(Info, "ViewPI: configuration document from %02x: %u bytes, %s", pluginIdOf(e->deviceId),
                     e->length, doc ? (std::to_string(plugins) + " plugin records").c_str() : "not XML");
  }
  return 0;  // nothing kept: a result is released at once, so the storage may send the next
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  std::map<uint32_t, Search> open;
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
    open.swap(state->searches);
  }
  state->wake.notify_all();
  // Searches still running stop at their next frame.
  for (const auto& [id, s] : open) state->core.cancelSearch(id);
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  delete state;
  state = nullptr;
  return 0;
}

