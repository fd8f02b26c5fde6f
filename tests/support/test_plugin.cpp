// A configurable plugin built from the SDK headers only. Compile definitions
// leave entry points out (TP_NO_UNLOAD, TP_NO_OPEN, TP_NO_ONEVENT,
// TP_NO_ONSEARCH, TP_NO_READ, TP_NO_IOCTL, TP_NO_ONIPC) or add them
// (TP_WITH_WRITE); the settings come from the test program at Load.
#include "test_plugin.h"

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace hv::core;

extern "C" {
// Weak: when the hosting program exports no such symbol, as with the real core, the address is
// null, so the plugin runs on default settings and notes nothing.
__attribute__((weak)) const TpConfig* hvtest_config(const char* fileName);
__attribute__((weak)) void hvtest_note(const char* fileName, const char* what, int64_t value, const char* data,
                                       uint32_t length);
}

namespace {

// State of the loaded library: cfg is copied in at Load, callback and identifier come from Load,
// and the two counters track core threads now inside stayUntilClosed or search, which Unload
// reports.
TpConfig cfg;
EventCallback callback = nullptr;
uint32_t identifier = kNoDevice;
std::atomic<int> threadsInside{0};
std::atomic<int> searchesInside{0};
std::mutex closedMutex;
std::condition_variable closedCond;
// Guarded by closedMutex: Close sets it and Load clears it.
bool closed = false;

// The library's own file name without its directory, found by asking dladdr which loaded object
// holds this function, computed once, or "?" when that fails; it is the key given to both hooks,
// so libraries installed under different names get separate settings.
const char* myFileName() {
  static const char* name = [] {
    Dl_info dl{};
    if (dladdr(reinterpret_cast<void*>(&myFileName), &dl) == 0 || dl.dli_fname == nullptr) return "?";
    const char* slash = std::strrchr(dl.dli_fname, '/');
    return slash != nullptr ? slash + 1 : dl.dli_fname;
  }();
  return name;
}

void note(const char* what, int64_t value = 0, const char* data = nullptr, uint32_t length = 0) {
  if (hvtest_note != nullptr) hvtest_note(myFileName(), what, value, data, length);
}

[[maybe_unused]] void busy(uint32_t us) {
  if (us != 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

// A thread of the core inside the plugin: stays until the plugin is closed.
[[maybe_unused]] void stayUntilClosed(const char* what) {
  ++threadsInside;
  note(what);
  // Rounds of sendCount live events, each payload filled with 'v' and param running from 0 to
  // sendCount-1; without sendGate there is exactly one round, with it rounds repeat until the gate
  // returns false.
  if (cfg.sendCount != 0 && callback != nullptr) {
    std::vector<char> payload(cfg.sendLength, 'v');
    do {
      if (cfg.sendGate != nullptr && !cfg.sendGate()) break;
      for (uint32_t i = 0; i < cfg.sendCount; ++i) {
        EventParms e = makeEvent();
        e.type = cfg.sendType;
        e.flags = kLive;
        e.deviceId = identifier;
        e.data = payload.empty() ? nullptr : payload.data();
        e.length = cfg.sendLength;
        e.param = static_cast<int32_t>(i);
        callback(&e, nullptr);
      }
      note("SentAll", cfg.sendCount);
    } while (cfg.sendGate != nullptr);
  }
  // The thread is parked here until Close, and only then leaves the count that Unload notes.
  std::unique_lock lock(closedMutex);
  closedCond.wait(lock, [] { return closed; });
  --threadsInside;
}

// Asks the core, through the callback with a cancel query, whether this request is cancelled; the
// answer 1 means it is.
[[maybe_unused]] bool cancelled(uint32_t requestId) {
  EventParms q = makeEvent();
  q.type = kCancel;
  q.flags = kCancelQuery;
  q.deviceId = identifier;
  q.requestId = requestId;
  return callback(&q, nullptr) == 1;
}

// Answers a search with stored results sent from this (the search) thread.
[[maybe_unused]] void search(const char* how, uint32_t requestId, const char* data, uint32_t length) {
  ++searchesInside;
  note(how, requestId, data, length);
  if (cfg.searchHold != nullptr) cfg.searchHold(requestId);
  std::vector<char> payload(cfg.resultLength);
  for (uint32_t i = 0; i < cfg.results && callback != nullptr; ++i) {
    if (cancelled(requestId)) {
      note("Cancelled", i);
      break;
    }
    // Result i is filled with one letter, 'a' + i mod 26: results 0, 1 and 27 get 'a', 'b' and
    // 'b'.
    if (!payload.empty()) std::memset(payload.data(), 'a' + static_cast<int>(i % 26), payload.size());
    EventParms r = makeEvent();
    r.type = cfg.resultType;
    r.flags = kStored;
    r.deviceId = identifier;
    r.requestId = requestId;
    r.param = static_cast<int32_t>(i);
    r.data = payload.empty() ? nullptr : payload.data();
    r.length = cfg.resultLength;
    // Each callback answer is noted, so a test sees how the core took every result.
    note("Result", callback(&r, nullptr));
  }
  note("SearchEnd", requestId);
  --searchesInside;
}

}  // namespace

extern "C" {

int32_t Load(const LoadIn* in, PluginInfo* info) {
  if (hvtest_config != nullptr) {
    // A null answer keeps the settings this library already had.
    if (const TpConfig* c = hvtest_config(myFileName())) cfg = *c;
  }
  note("Load", in->size, in->machineId, in->machineIdLength);
  callback = in->callback;
  // Saved because the copy of cfg.info below overwrites the whole block; the core's size and
  // version are put back afterwards.
  const uint32_t size = info->size;
  const uint32_t version = info->version;
  *info = cfg.info;
  info->size = size;
  info->version = version;
  identifier = info->identifier;
  {
    std::lock_guard lock(closedMutex);
    closed = false;
  }
  return cfg.loadResult;
}

#ifndef TP_NO_UNLOAD
int32_t Unload(const UnloadIn*, UnloadOut*) {
  note("Unload", threadsInside.load() + searchesInside.load());
  return 0;
}
#endif

#ifndef TP_NO_OPEN
int32_t Open(const OpenIn* in, OpenOut*) {
  note("Open", in->size);
  return 0;
}

int32_t Close(const CloseIn*, CloseOut*) {
  note("Close");
  std::lock_guard lock(closedMutex);
  closed = true;
  closedCond.notify_all();
  return 0;
}
#endif

#ifndef TP_NO_ONEVENT
int32_t OnEvent(const EventParms* e) {
  if (cfg.eventHook != nullptr) return cfg.eventHook(e);
  note("OnEvent", e->type, e->data, e->length);
  busy(cfg.eventDelayUs);
  return cfg.keep;
}
#endif

#ifdef TP_WITH_WRITE
// Notes the record's bytes from the length field to the end of WriteIn, and answers keep through
// out->kept.
int32_t Write(const WriteIn* in, WriteOut* out) {
  // The record from `length` on, as the core copied it.
  note("Write", in->size, reinterpret_cast<const char*>(&in->length),
       static_cast<uint32_t>(sizeof(WriteIn) - offsetof(WriteIn, length)));
  out->kept = static_cast<uint32_t>(cfg.keep);
  return 0;
}
#endif

#ifndef TP_NO_ONSEARCH
int32_t OnSearch(const AsyncEvent* request) {
  search("Search", request->requestId, request->data, request->length);
  return 0;
}
#endif

#ifndef TP_NO_READ
int32_t Read(const ReadIn* in, void*) {
  // A read with neither request id nor data is a reader thread that stays until Close; any other
  // read is answered like a search.
  if (in->requestId == 0 && in->length == 0) {
    stayUntilClosed("Reader");
  } else {
    search("ReadSearch", in->requestId, in->data, in->length);
  }
  return 0;
}
#endif

#ifndef TP_NO_ONIPC
int32_t OnIpcResult(const char* packet, uint32_t length) {
  if (cfg.ipcHook != nullptr) return cfg.ipcHook(packet, length);
  note("Ipc", length, packet, length);
  return 0;
}
#endif

#ifndef TP_NO_IOCTL
int32_t IOCTL(const IoctlBlock* in, IoctlBlock* out) {
  switch (in->code) {
    case kIoctlWorkerThread: stayUntilClosed("Worker"); break;
    case kIoctlConfig:
      note("IoctlConfig", in->size, in->data, in->length);
      out->result = static_cast<uint32_t>(cfg.keep);
      break;
    case kIoctlIpcResult: note("IoctlIpc", in->length, in->data, in->length); break;
    default: note("IoctlUnknown", in->code); break;
  }
  return 0;
}
#endif

}  // extern "C"
