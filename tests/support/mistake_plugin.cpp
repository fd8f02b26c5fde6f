// Plugins that each make one mistake a plugin author makes, chosen by the
// library's file name (<Mistake>PI.so, e.g. ThrowLoadPI.so); built from the SDK
// headers only, so that the real core loads it as well as a test's core.
#include <dlfcn.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include <hvcore/plugin.h>

using namespace hv::core;

namespace {

enum class Mistake {
  kNone,
  kThrowLoad,      // Load throws, as a settings loader does on a first run
  kThrowOpen,      // Open throws
  kThrowEvent,     // OnEvent throws on every video record
  kThrowClose,     // Close and Unload throw
  kTwiceDecref,    // keeps each video payload and gives the previous one back twice
  kNotKeptDecref,  // gives a video payload back and answers "not kept" as well
  kKeep,           // keeps every video payload and never gives one back
  kBadWords,       // sends records with a wrong size word and with two type bits
  kCrash,          // dereferences null in OnEvent
  kCancelWorker,   // asks for a worker thread, waits in it and cancels it in Close, as C plugins do
  kExitEvent,      // ends the dispatcher's thread with pthread_exit in OnEvent, on the first record
  kOverflowWorker, // overflows the stack of the worker thread the core runs for it
};

struct Case {
  const char* name;
  Mistake mistake;
  unsigned pluginId;
};

constexpr Case kCases[] = {
    {"ThrowLoadPI", Mistake::kThrowLoad, 0x41},     {"ThrowOpenPI", Mistake::kThrowOpen, 0x42},
    {"ThrowEventPI", Mistake::kThrowEvent, 0x43},   {"ThrowClosePI", Mistake::kThrowClose, 0x44},
    {"TwiceDecrefPI", Mistake::kTwiceDecref, 0x45}, {"NotKeptDecrefPI", Mistake::kNotKeptDecref, 0x46},
    {"KeepPI", Mistake::kKeep, 0x47},               {"BadWordsPI", Mistake::kBadWords, 0x48},
    {"CrashPI", Mistake::kCrash, 0x49},             {"CancelWorkerPI", Mistake::kCancelWorker, 0x4a},
    {"ExitEventPI", Mistake::kExitEvent, 0x4b},     {"OverflowWorkerPI", Mistake::kOverflowWorker, 0x4c},
};

Case mine() {
  Dl_info dl{};
  if (dladdr(reinterpret_cast<void*>(&mine), &dl) != 0 && dl.dli_fname != nullptr) {
    const char* slash = std::strrchr(dl.dli_fname, '/');
    const char* file = slash != nullptr ? slash + 1 : dl.dli_fname;
    for (const Case& c : kCases) {
      if (std::strncmp(file, c.name, std::strlen(c.name)) == 0 && file[std::strlen(c.name)] == '.') return c;
    }
  }
  return {"NonePI", Mistake::kNone, 0x4f};
}

const Case me = mine();
EventCallback callback = nullptr;
const char* previous = nullptr;  // kTwiceDecref: the payload kept last

pthread_t worker;  // kCancelWorker: the thread IOCTL waits in
std::atomic<bool> workerWaiting{false};

// kOverflowWorker: a kilobyte of stack a call, without end.
unsigned deeper(unsigned depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth == ~0u) return 0;
  return deeper(depth + 1) + static_cast<unsigned>(frame[0]);
}

void giveBack(const char* payload) {
  EventParms d = makeEvent(kDecref, 0, payload, 0, me.pluginId << 16);
  callback(&d, nullptr);
}

}  // namespace

extern "C" {

int32_t Load(const LoadIn* in, PluginInfo* info) {
  if (me.mistake == Mistake::kThrowLoad) throw std::runtime_error("Failed to open ThrowLoadPI.xml - no such file");
  callback = in->callback;
  info->identifier = me.pluginId << 16;
  info->videoMask = kConsumesLive;
  info->wantsWorkerThread = me.mistake == Mistake::kCancelWorker || me.mistake == Mistake::kOverflowWorker;
  return 0;
}

int32_t Unload(const UnloadIn*, UnloadOut*) {
  if (me.mistake == Mistake::kThrowClose) throw std::runtime_error("settings file vanished");
  return 0;
}

int32_t Open(const OpenIn*, OpenOut*) {
  if (me.mistake == Mistake::kThrowOpen) throw std::runtime_error("camera not found");
  return 0;
}

int32_t Close(const CloseIn*, CloseOut*) {
  if (me.mistake == Mistake::kThrowClose) throw std::logic_error("closed twice");
  if (me.mistake == Mistake::kCancelWorker) {
    // The worker starts once every plugin is open; give it time to get there.
    for (int i = 0; i < 20000 && !workerWaiting.load(); ++i) ::usleep(1000);
    if (workerWaiting.load()) ::pthread_cancel(worker);
  }
  return 0;
}

int32_t IOCTL(const IoctlBlock* in, IoctlBlock*) {
  if (in->code != kIoctlWorkerThread) return 0;
  if (me.mistake == Mistake::kOverflowWorker) return static_cast<int32_t>(deeper(0));
  if (me.mistake != Mistake::kCancelWorker) return 0;
  worker = ::pthread_self();
  workerWaiting.store(true);
  for (;;) ::pause();  // a cancellation point
}

int32_t OnEvent(const EventParms* e) {
  if (me.mistake == Mistake::kCrash) *static_cast<volatile int*>(nullptr) = e->type;
  if (me.mistake == Mistake::kExitEvent) ::pthread_exit(nullptr);
  if ((e->type & ~kVariant) != kVideo) return 0;
  switch (me.mistake) {
    case Mistake::kThrowEvent: throw std::runtime_error("frame decoder not ready");
    case Mistake::kTwiceDecref:
      if (previous != nullptr) {
        giveBack(previous);
        giveBack(previous);
      }
      previous = e->data;
      return 1;
    case Mistake::kNotKeptDecref: giveBack(e->data); return 0;
    case Mistake::kKeep: return 1;
    case Mistake::kBadWords: {
      EventParms w = makeEvent(kWatchdog, kLive, nullptr, 0, me.pluginId << 16);
      w.structSize = 100;
      callback(&w, nullptr);
      w = makeEvent(kAlarm | kPos, kLive, nullptr, 0, me.pluginId << 16);
      callback(&w, nullptr);
      return 0;
    }
    default: return 0;
  }
}

}  // extern "C"
