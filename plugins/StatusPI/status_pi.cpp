// StatusPI, a live status page: serves one page and its feed over HTTP from a
// thread of its own, showing the last five minutes of what flows through the
// core (events per second by kind, bytes, queue, slowest delivery, memory
// against the throttling limit, payload blocks and their holders, searches and
// parent traffic), the plugin table and the last alarms and warnings, each
// camera's still picture with a button that asks for a clip of its last 30 s
// (both from ClipPI: see sample.h); and the same figures for Prometheus at
// /metrics.
//
// Threads: OnEvent on the core's dispatcher thread only counts, in atomics
// nobody else writes, and hands alarms, warning and error lines, the
// configuration document and still pictures to the server thread through a
// lock-free ring (it keeps their payloads; the server thread gives them
// back). The server thread does everything else: once a second it takes a
// sample (its own counts, HvCoreStatus, hvmem::stats), and it answers the
// browser, sending the clip requests as alarms. Nothing is shared under a lock.
//
// Settings in "StatusPI.xml" (written with the defaults on the first run):
//   PluginId="52" (0x34)  Address="127.0.0.1"  Port="8480"  Token=""
// The default address serves this machine alone; reach a box's page through
// an SSH tunnel (ssh -L 8480:127.0.0.1:8480 box), or set another address.
// Any address but a loopback one needs a Token, which every request must
// then carry (status_http.h); the Token is never logged nor shown.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include <hvcore/memstats.h>
#include <hvcore/plugin.h>
#include <hvcore/settings.h>
#include <hvcore/status.h>

#include "status_feed.h"
#include "status_http.h"
#include "status_metrics.h"
#include "status_page.h"  // kStatusPage, generated from status_page.html

using namespace hv::core;

namespace {

constexpr uint64_t kClipMs = 30000;  // the clip button's span, up to now

// A payload OnEvent kept for the server thread.
struct Kept {
  const char* data;
  uint32_t length;
  uint32_t type;
  int32_t param;
  uint32_t deviceId;
};

// One producer (the dispatcher), one consumer (the server thread). Full, it
// refuses: the record is then counted as missed and not kept.
class KeptRing {
public:
  bool push(const Kept& k) noexcept {
    const uint32_t head = head_.load(std::memory_order_relaxed);
    if (head - tail_.load(std::memory_order_acquire) == kSlots) return false;
    slots_[head % kSlots] = k;
    head_.store(head + 1, std::memory_order_release);
    return true;
  }
  bool pop(Kept& k) noexcept {
    const uint32_t tail = tail_.load(std::memory_order_relaxed);
    if (tail == head_.load(std::memory_order_acquire)) return false;
    k = slots_[tail % kSlots];
    tail_.store(tail + 1, std::memory_order_release);
    return true;
  }

private:
  static constexpr uint32_t kSlots = 128;
  std::array<Kept, kSlots> slots_{};
  std::atomic<uint32_t> head_{0}, tail_{0};
};

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  std::string address = "127.0.0.1";
  unsigned port = 8480;
  std::string token;  // a secret: never in a log line, the page or the feed

  // Written by OnEvent alone (plain load and store), read by the server thread.
  std::array<std::atomic<uint32_t>, status::kKinds> events{};
  std::atomic<uint32_t> bytes{0};
  std::atomic<uint32_t> missed{0};  // texts not kept: the ring was full
  // Set while the server thread runs and so empties the ring; without it
  // nothing is kept, or it would stay held until Close.
  std::atomic<bool> serving{false};
  KeptRing kept;

  // The server thread's own.
  status::Feed feed;
  status::Metrics metrics;
  status::Server server;
};
State* state = nullptr;

void add(std::atomic<uint32_t>& c, uint32_t n) noexcept {
  c.store(c.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

uint64_t wallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Server thread: what OnEvent kept goes into the feed and back to the core.
void drainKept() {
  Kept k;
  while (state->kept.pop(k)) {
    const std::string_view text(k.data, k.length);
    if (k.type != kAnalytic) {
      state->feed.take(k.type, k.param, pluginIdOf(k.deviceId), text, wallMs());
    } else if (auto still = sample::parseStill(text)) {
      state->feed.takeStill(std::move(*still));
    }
    state->core.release(k.data);
  }
}

// Server thread, once a second.
void tick() {
  drainKept();
  status::Reading r;
  r.timeMs = wallMs();
  for (unsigned i = 0; i < status::kKinds; ++i) r.events[i] = state->events[i].load(std::memory_order_relaxed);
  r.bytes = state->bytes.load(std::memory_order_relaxed);
  r.missed = state->missed.load(std::memory_order_relaxed);
  r.core.size = sizeof r.core;
  HvCoreStatus(&r.core);
  r.blocks = hvmem::stats.blocks.load(std::memory_order_relaxed);
  r.blockBytes = hvmem::stats.bytes.load(std::memory_order_relaxed);
  for (unsigned id = 0; id < 256; ++id) r.refs[id] = hvmem::stats.refs[id].load(std::memory_order_relaxed);
  state->feed.add(r);
  state->metrics.add(r);
}

}  // namespace

HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", 0x34)) & 0xFF;
  state->address = settings.text("Address", state->address);
  state->port = static_cast<unsigned>(settings.number("Port", state->port));
  state->token = settings.text("Token", "");
  state->core.attach(in, pluginIdentifier(id));

  info->identifier = state->core.identifier();
  info->closePriority = 20;  // closed before the others: the page stops first
  // Everything live, to count it; the configuration document comes anyway.
  for (uint32_t* mask : {&info->videoMask, &info->audioMask, &info->alarmMask, &info->ptzMask, &info->serialMask,
                         &info->logMask, &info->posMask, &info->analyticMask})
    *mask = kConsumesLive;
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "%s: %s", "StatusPI", error.c_str());
  if (state->port > 65535) {
    state->core.logf(Warning, "StatusPI: port %u is not a port; no status page", state->port);
    return 0;
  }
  // Anyone on the network could read the page and the feed, which name the
  // plugins, the alarms and the last warnings: not without a token.
  if (state->token.empty() && status::reachableFromNetwork(state->address)) {
    state->core.logf(Error,
                     "StatusPI: refusing to serve on %s without a Token: set Token in %s (requests then carry "
                     "\"Authorization: Bearer <Token>\"), or serve on 127.0.0.1; no status page",
                     state->address.c_str(), state->settings.file().c_str());
    return 0;
  }
  status::Content content;
  content.page = [] { return std::string(kStatusPage); };
  content.feed = [](std::string_view query) { return state->feed.json(query); };
  content.metrics = [] { return state->metrics.text(state->feed.plugins()); };
  content.still = [](uint32_t camera) -> std::optional<std::string> {
    const sample::Still* still = state->feed.still(camera);
    if (still == nullptr) return std::nullopt;
    return still->jpeg;
  };
  // Only a camera with a still: that is one ClipPI sees, so one it can clip.
  content.clip = [](uint32_t camera) -> status::Asked {
    if (state->feed.still(camera) == nullptr)
      return {status::http::status::not_found, "no still picture of that camera: ClipPI does not see it"};
    const uint64_t now = wallMs();
    const std::string alarm = sample::clipRequestAlarm("StatusPI", camera, now - kClipMs, now);
    EventParms e = makeEvent(kAlarm, kLive | kXmlPayload, alarm.data(), static_cast<uint32_t>(alarm.size()),
                             state->core.identifier());
    if (state->core.send(e) != kQueued)
      return {status::http::status::service_unavailable, "the core did not take the request; try again"};
    char text[160];
    std::snprintf(text, sizeof text,
                  "asked for a clip of camera %08x, the last %llu s: ClipPI writes it into its folder, and a "
                  "ClipWritten alarm tells when it is there",
                  camera, static_cast<unsigned long long>(kClipMs / 1000));
    return {status::http::status::accepted, text};
  };
  content.warn = [](const std::string& line) { state->core.logf(Warning, "StatusPI: %s", line.c_str()); };
  const std::string error = state->server.start(state->address, static_cast<unsigned short>(state->port),
                                                std::move(content), std::chrono::milliseconds(1000), tick, {},
                                                status::Access{state->token, {}});
  if (!error.empty()) {
    // The core goes on without a page; the reason says what to change.
    state->core.logf(Warning, "StatusPI: cannot serve on %s port %u: %s; no status page",
                    state->address.c_str(), state->port, error.c_str());
    return 0;
  }
  state->serving.store(true);
  if (!state->token.empty()) {
    state->core.logf(Info, "StatusPI: every request needs the Token: \"Authorization: Bearer <Token>\", or "
                           "the page opened once as /?token=<Token>");
  }
  const bool v6 = state->address.find(':') != std::string::npos;
  state->core.logf(Info, "StatusPI: status page at http://%s%s%s:%u/", v6 ? "[" : "", state->address.c_str(),
                  v6 ? "]" : "", state->server.port());
  return 0;
}

// Counts, and keeps what the page lists as text. O(1), no lock, no allocation.
HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  const uint32_t type = e->type & ~kVariant;
  if ((e->flags & kStored) != 0) return 0;
  add(state->events[status::kindOf(type)], 1);
  add(state->bytes, e->length);
  const bool still = type == kAnalytic && e->length > sample::kStillStart.size() && e->data != nullptr &&
                     std::memcmp(e->data, sample::kStillStart.data(), sample::kStillStart.size()) == 0;
  const bool text = type == kAlarm || type == kConfig || (type == kLog && e->param >= Warning) || still;
  if (!text || e->data == nullptr || !state->serving.load(std::memory_order_relaxed)) return 0;
  if (state->kept.push(Kept{e->data, e->length, type, e->param, e->deviceId})) return 1;
  add(state->missed, 1);
  return 0;
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  state->serving.store(false);
  state->server.stop();
  // Whatever the server thread had not taken yet goes back now.
  Kept k;
  while (state->kept.pop(k)) state->core.release(k.data);
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  delete state;
  state = nullptr;
  return 0;
}

