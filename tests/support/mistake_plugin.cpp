// Plugins that each make one mistake a plugin author makes, chosen by the
// library's file name (<Mistake>PI.so, e.g. ThrowLoadPI.so); built from the SDK
// headers only, so that the real core loads it as well as a test's core.
#include <dlfcn.h>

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
    {"CrashPI", Mistake::kCrash, 0x49},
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
  return 0;
}

int32_t OnEvent(const EventParms* e) {
  if (me.mistake == Mistake::kCrash) *static_cast<volatile int*>(nullptr) = e->type;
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
