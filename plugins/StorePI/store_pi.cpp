// StorePI, storage: keeps the most recent frames of live video in memory (the
// core's own payloads, kept by answering 1 from OnEvent) and answers searches
// for stored video by sending the frames of the asked time span back.
//
// Threads: OnEvent on the core's dispatcher thread; OnSearch on a search
// thread per request, several at once. The frame list is shared between them
// under one mutex, and a frame handed to a search stays alive until the search
// has sent it: each kept payload belongs to a shared Kept object that gives
// the reference back to the core when its last holder drops it.
//
// A search never sends while it holds the mutex: the core may block the send
// until the viewer has released the previous result, and the dispatcher that
// delivers it must be able to call OnEvent meanwhile.
//
// Settings in "StorePI.xml" (written with the defaults on the first run):
//   PluginId="50" (0x32)  KeepBytes="8388608"  ReportSeconds="5"
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>

#include "sample.h"

using namespace hv::core;
using Clock = std::chrono::steady_clock;

namespace {

struct State;
State* state = nullptr;

// One kept payload: the core's reference is given back with the last holder.
struct Kept {
  Kept(const EventParms& e, const sample::FrameHeader& h)
      : data(e.data), length(e.length), number(h.number), timeMs(h.timeMs), record(e) {}
  Kept(const Kept&) = delete;
  Kept& operator=(const Kept&) = delete;
  ~Kept();

  const char* data;
  uint32_t length;
  uint32_t number;  // the camera's frame number
  uint64_t timeMs;
  EventParms record;  // the live record as delivered, for the stored copy
};

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  uint64_t keepBytes = 8 << 20;
  unsigned reportSeconds = 5;

  std::mutex mutex;  // guards frames and keptBytes
  std::deque<std::shared_ptr<const Kept>> frames;  // oldest first
  uint64_t keptBytes = 0;

  std::atomic<bool> closing{false};
  // Dispatcher thread only.
  uint64_t received = 0, receivedBytes = 0, alarms = 0;
  Clock::time_point nextReport = Clock::now();
  // Any search thread.
  std::atomic<uint64_t> searches{0}, resultsSent{0};
};

Kept::~Kept() { state->core.release(data); }

bool isFrame(const EventParms& e) {
  return e.data != nullptr && e.length >= sizeof(sample::FrameHeader) &&
         std::memcmp(e.data, &sample::kFrameMagic, sizeof sample::kFrameMagic) == 0;
}

// Keeps a live frame; frames beyond KeepBytes age out, oldest first. The
// aged-out ones are destroyed (and given back) outside the lock.
int32_t storeFrame(const EventParms& e) {
  sample::FrameHeader header;
  std::memcpy(&header, e.data, sizeof header);
  auto kept = std::make_shared<const Kept>(e, header);
  std::vector<std::shared_ptr<const Kept>> aged;
  uint64_t keptNow = 0;
  size_t count = 0;
  {
    std::lock_guard lock(state->mutex);
    state->frames.push_back(std::move(kept));
    state->keptBytes += e.length;
    while (state->keptBytes > state->keepBytes && state->frames.size() > 1) {
      state->keptBytes -= state->frames.front()->length;
      aged.push_back(std::move(state->frames.front()));
      state->frames.pop_front();
    }
    keptNow = state->keptBytes;
    count = state->frames.size();
  }
  aged.clear();
  ++state->received;
  state->receivedBytes += e.length;
  if (Clock::now() >= state->nextReport) {
    state->nextReport = Clock::now() + std::chrono::seconds(state->reportSeconds);
    state->core.logf(Info, "StorePI: %llu frames stored so far, last %u; keeping %zu frames (%llu KiB)",
                    static_cast<unsigned long long>(state->received), header.number, count,
                    static_cast<unsigned long long>(keptNow >> 10));
  }
  return 1;  // kept: given back by ~Kept
}

// Sends one stored result; false when the core refused it (search cancelled).
bool sendResult(const AsyncEvent& request, const Kept* frame, int32_t endCount) {
  EventParms e = resultRecord(state->core.identifier(), kVideo, request.requestId, frame ? frame->data : nullptr,
                              frame ? frame->length : 0);
  if (frame != nullptr) {
    // The live record's time, frame kind and type fields go along with the picture.
    std::memcpy(&e.timeSec, &frame->record.timeSec, sizeof(EventParms) - offsetof(EventParms, timeSec));
  } else {
    e.param = endCount;
  }
  return state->core.send(e) == kQueued;
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", 0x32));
  state->keepBytes = settings.number("KeepBytes", 8 << 20);
  state->reportSeconds = static_cast<unsigned>(settings.number("ReportSeconds", 5));
  state->core.attach(in, pluginIdentifier(id));

  info->identifier = state->core.identifier();
  info->videoMask = kConsumesLive | kProvidesStored;  // stores live video, answers searches for it
  info->alarmMask = kConsumesLive;                    // shows alarms (the camera's, the core's memory alarms)
  info->closePriority = 10;
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  // Not in Load: a plugin that is only inspected (hvinspect) leaves no files behind.
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "StorePI: %s", error.c_str());
  state->core.logf(Info, "StorePI: keeping the last %llu KiB of live video",
                  static_cast<unsigned long long>(state->keepBytes >> 10));
  return 0;
}

HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  const uint32_t type = e->type & ~kVariant;
  if (type == kVideo && (e->flags & kLive) && isFrame(*e)) return storeFrame(*e);
  if (type == kAlarm) {
    ++state->alarms;
    state->core.logf(Info, "StorePI: alarm from %02x: %.*s", pluginIdOf(e->deviceId),
                    static_cast<int>(e->length), e->data ? e->data : "");
  }
  return 0;
}

// Sends every kept frame whose time lies in the asked span (of the asked
// camera, when the request names one), oldest first, then
// the end marker. Polls the cancel query and the closing flag between frames.
HV_PLUGIN_EXPORT int32_t OnSearch(const AsyncEvent* request) {
  sample::SpanRequest span{};
  if ((request->type & ~kVariant) != kVideo || request->data == nullptr || request->length != sizeof span)
    return 0;  // not a request of ours
  std::memcpy(&span, request->data, sizeof span);
  if (span.magic != sample::kSpanMagic) return 0;
  ++state->searches;

  std::vector<std::shared_ptr<const Kept>> found;
  {
    std::lock_guard lock(state->mutex);
    for (const auto& f : state->frames)
      if (f->timeMs >= span.fromMs && f->timeMs <= span.toMs &&
          (span.deviceId == 0 || f->record.deviceId == span.deviceId))
        found.push_back(f);
  }
  int32_t sent = 0;
  for (auto& f : found) {
    if (state->closing.load() || state->core.searchCancelled(request->requestId)) break;
    if (!sendResult(*request, f.get(), 0)) break;
    ++sent;
    f.reset();  // this search's hold on the frame ends once it is sent
  }
  state->resultsSent += static_cast<uint64_t>(sent);
  sendResult(*request, nullptr, sent);
  return 0;
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  state->closing = true;  // running searches stop at their next frame
  std::deque<std::shared_ptr<const Kept>> frames;
  {
    std::lock_guard lock(state->mutex);
    frames.swap(state->frames);
    state->keptBytes = 0;
  }
  const size_t kept = frames.size();
  frames.clear();  // gives every kept payload back
  state->core.logf(Info,
                  "StorePI: received %llu frames (%llu KiB), %llu alarms; answered %llu searches with %llu frames; "
                  "gave back %zu kept frames",
                  static_cast<unsigned long long>(state->received),
                  static_cast<unsigned long long>(state->receivedBytes >> 10),
                  static_cast<unsigned long long>(state->alarms), static_cast<unsigned long long>(state->searches),
                  static_cast<unsigned long long>(state->resultsSent.load()), kept);
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  delete state;
  state = nullptr;
  return 0;
}

