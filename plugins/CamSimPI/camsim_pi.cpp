// CamSimPI, a camera simulator: on the worker thread the core runs for it, it
// produces live video frames at a steady rate and, every few seconds, a motion
// alarm, all through the event callback. While the core throttles live video
// (low memory) the callback answers 5 and the frame is gone: the camera counts
// such drops and says when they start and end.
//
// Settings in "CamSimPI.xml" (written with the defaults on the first run):
//   PluginId="49" (0x31)  FrameBytes="32768"  FramesPerSecond="25"  AlarmSeconds="5"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>

#include "sample.h"

using namespace hv::core;
using Clock = std::chrono::steady_clock;

namespace {

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  uint32_t frameBytes = 32 << 10;
  unsigned framesPerSecond = 25;
  unsigned alarmSeconds = 5;

  std::mutex mutex;  // guards closing, for the worker's timed wait
  std::condition_variable wake;
  bool closing = false;

  // Written by the worker thread only; read at Close after it has returned.
  uint64_t produced = 0, accepted = 0, dropped = 0, refused = 0, alarms = 0;
};
State* state = nullptr;

uint64_t wallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// One frame: the header, then picture bytes (left as they are: the content is
// not the point). Returns the callback's answer.
int sendFrame(std::vector<char>& frame, uint32_t number) {
  const uint64_t now = wallMs();
  const sample::FrameHeader header{sample::kFrameMagic, number, now};
  std::memcpy(frame.data(), &header, std::min(frame.size(), sizeof header));
  EventParms e = makeEvent();
  e.type = kVideo;
  e.flags = kLive;
  e.deviceId = state->core.identifier();
  e.data = frame.data();
  e.length = static_cast<uint32_t>(frame.size());
  e.timeSec = static_cast<uint32_t>(now / 1000);
  e.timeMs = static_cast<uint16_t>(now % 1000);
  e.frameKind = number % state->framesPerSecond == 1 ? 1 : 2;  // a key frame every second
  return state->core.send(e);
}

void sendMotionAlarm(uint32_t frame) {
  char xml[128];
  const int n = std::snprintf(xml, sizeof xml, "<Alarm Type=\"Motion\" Source=\"CamSimPI\" Frame=\"%u\"/>", frame);
  EventParms e = makeEvent();
  e.type = kAlarm;
  e.flags = kLive | kXmlPayload;
  e.deviceId = state->core.identifier();
  e.data = xml;
  e.length = static_cast<uint32_t>(n);
  if (state->core.send(e) == kQueued) ++state->alarms;
}

// The worker: one frame per period on a fixed schedule (a late frame does not
// shift the ones after it), until Close.
void produce() {
  // The worker thread the core runs for this plugin, named for a look at the process's threads.
  pthread_setname_np(pthread_self(), "camsim");
  std::vector<char> frame(std::max<uint32_t>(state->frameBytes, sizeof(sample::FrameHeader)), '\x5a');
  const auto period = std::chrono::nanoseconds(1'000'000'000 / std::max(1u, state->framesPerSecond));
  const uint64_t framesPerAlarm = uint64_t(state->alarmSeconds) * state->framesPerSecond;
  auto next = Clock::now();
  bool droppingNow = false;
  uint64_t episodeDrops = 0;
  std::unique_lock lock(state->mutex);
  while (!state->wake.wait_until(lock, next, [] { return state->closing; })) {
    lock.unlock();
    const uint32_t number = static_cast<uint32_t>(++state->produced);
    const int answer = sendFrame(frame, number);
    if (answer == kQueued) {
      ++state->accepted;
      if (droppingNow)
        state->core.logf(Info, "CamSimPI: frames flow again after %llu dropped",
                        static_cast<unsigned long long>(episodeDrops));
      droppingNow = false;
    } else if (answer == kThrottled) {
      ++state->dropped;
      if (!droppingNow) {
        state->core.logf(Warning, "CamSimPI: the core throttles live video: dropping frames from frame %u",
                        number);
        episodeDrops = 0;
      }
      droppingNow = true;
      ++episodeDrops;
    } else {
      ++state->refused;  // the core is stopping
    }
    if (framesPerAlarm != 0 && number % framesPerAlarm == 0) sendMotionAlarm(number);
    next += period;
    // Far behind (a stalled machine): start the schedule afresh instead of bursting.
    if (Clock::now() - next > std::chrono::seconds(1)) next = Clock::now();
    lock.lock();
  }
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", 0x31));
  state->frameBytes = static_cast<uint32_t>(settings.number("FrameBytes", 32 << 10));
  state->framesPerSecond = static_cast<unsigned>(settings.number("FramesPerSecond", 25));
  state->alarmSeconds = static_cast<unsigned>(settings.number("AlarmSeconds", 5));
  state->core.attach(in, pluginIdentifier(id));

  info->identifier = state->core.identifier();
  info->wantsWorkerThread = 1;  // produce() runs on the core's worker thread for this plugin
  info->closePriority = 20;     // closed first: no frames while the others close
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  // Not in Load: a plugin that is only inspected (hvinspect) leaves no files behind.
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "CamSimPI: %s", error.c_str());
  state->core.logf(Info, "CamSimPI: %u frames/s of %u bytes, a motion alarm every %u s",
                  state->framesPerSecond, state->frameBytes, state->alarmSeconds);
  return 0;
}

HV_PLUGIN_EXPORT int32_t IOCTL(const IoctlBlock* in, IoctlBlock*) {
  if (in->code == kIoctlWorkerThread) produce();
  return 0;
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
  }
  state->wake.notify_all();
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  // The worker has returned by now: its counters are final.
  state->core.logf(Info,
                  "CamSimPI: produced %llu frames: %llu accepted, %llu dropped by throttling, %llu refused; %llu alarms",
                  static_cast<unsigned long long>(state->produced), static_cast<unsigned long long>(state->accepted),
                  static_cast<unsigned long long>(state->dropped), static_cast<unsigned long long>(state->refused),
                  static_cast<unsigned long long>(state->alarms));
  delete state;
  state = nullptr;
  return 0;
}

