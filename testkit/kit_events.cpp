// The test kit's traffic: what the test sends through the core's callback,
// what the kit's plugin receives (the plugin's events, log lines, search
// results), the waits on them and the settling of the queue. The kit plugin's
// entry points run on the core's threads; the rest on the test thread.
#include <unistd.h>

#include <cstring>

#include <hvcore/testkit.h>

#include "core/dvrcore.h"
#include "testkit/core_seam.h"
#include "testkit/kit_impl.h"

using namespace hv::core;

namespace hv::testkit {

namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

Event copyEvent(const EventParms& e) {
  Event out;
  out.type = e.type;
  out.flags = e.flags;
  out.deviceId = e.deviceId;
  out.requestId = e.requestId;
  out.param = e.param;
  out.timeSec = e.timeSec;
  out.timeMs = e.timeMs;
  out.frameKind = e.frameKind;
  out.mediaFlags = e.mediaFlags;
  std::memcpy(out.typeFields.data(), e.typeFields, sizeof e.typeFields);
  if (e.data != nullptr) out.payload.assign(e.data, e.length);
  return out;
}

// Flushes first so the stdio buffer reaches the file, then reads it with pread from offset 0
// upward (the offset is the bytes read so far), which leaves the file's own position alone; the
// loop ends when pread returns 0 or an error.
std::string readConsole(std::FILE* file) {
  std::fflush(file);
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fileno(file), buf, sizeof buf, static_cast<off_t>(s.size()))) > 0)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// ---- the kit plugin ------------------------------------------------------

int32_t Kit::Impl::deliver(const EventParms& e) {
  // The variant bits are masked off so that a variant of a watchdog, log or config event is sorted
  // by its base type.
  const uint32_t type = e.type & ~kVariant;
  // Only a watchdog carrying the kit's own identifier is a settling marker; any other watchdog is
  // stored as an ordinary event.
  const bool marker = type == kWatchdog && e.deviceId == kitIdentifier;
  // A settling marker, alone in the queue's order: whatever was queued before
  // it has been delivered. The queue is looked at before the kit's mutex is
  // taken, since the core's queue lock is taken alone.
  const bool queueEmpty = marker && hv::seam::queueEmpty(*core);
  // OnEvent's answer: 0 unless a search result's payload is kept below.
  int32_t kept = 0;
  {
    LockGuard lock(mutex);
    if (marker) {
      settledEmpty = queueEmpty;
      // The marker's number comes back in param; settle() waits until this reaches the number it
      // sent.
      settleSeen = static_cast<uint32_t>(e.param);
    } else if ((e.flags & kStored) != 0) {
      auto search = searches.find(e.requestId);
      if (search != searches.end()) {
        // Held until the test takes the next result: the provider's next one
        // waits for this one's release.
        kept = e.data != nullptr ? 1 : 0;
        search->second.arrived.push_back(HeldResult{copyEvent(e), e.data});
      }
    } else if (type == kLog) {
      logs.push_back(LogLine{pluginIdOf(e.deviceId), e.param, std::string(e.data ? e.data : "", e.length)});
    } else {
      // Counts configs that carry no device, apart from storing them like any other event.
      if (type == kConfig && e.deviceId == kNoDevice) ++configsFromCore;
      events.push_back(copyEvent(e));
    }
  }
  // One condition variable serves every waiter (next, waitForLog, settle, searches), so all are
  // woken and each rechecks its own predicate.
  arrived.notify_all();
  return kept;
}

// Returns one kept reference by sending a kDecref through the core's callback; a null payload or a
// kit without a callback does nothing.
void Kit::Impl::giveBack(const char* payload) {
  if (payload == nullptr || callback == nullptr) return;
  EventParms e = makeEvent();
  e.type = kDecref;
  e.deviceId = kitIdentifier;
  e.data = payload;
  callback(&e, nullptr);
}

// Pointers are gathered under the mutex and given back only after it is released, because the
// mutex must not be held across a call into the core; setting closing ends every answerSearch
// loop.
void Kit::Impl::giveBackAll() {
  std::vector<const char*> held;
  {
    LockGuard lock(mutex);
    closing = true;
    for (auto& [id, search] : searches) {
      // May be null; giveBack skips it.
      held.push_back(search.taken);
      search.taken = nullptr;
      for (const auto& r : search.arrived) held.push_back(r.payload);
      search.arrived.clear();
    }
  }
  arrived.notify_all();
  for (const char* payload : held) giveBack(payload);
}

}  // namespace hv::testkit

using hv::testkit::activeKit;

namespace {
// The kit consumes every type a plugin can consume, so that whatever the
// plugin sends that any consumer would get reaches it too.
constexpr uint32_t kEverything = kConsumesLive;
}  // namespace

extern "C" int32_t hvTestkitLoad(const LoadIn* in, PluginInfo* info) {
  auto* kit = activeKit.load();
  // A nonzero answer fails the load when no kit is active.
  if (kit == nullptr) return 1;
  kit->callback = in->callback;
  // The plugin id goes into bits 16-23, e.g. kitPluginId 5 gives 0x50000; only the low byte of the
  // option is kept.
  kit->kitIdentifier = (kit->options.kitPluginId & 0xFFu) << 16;
  info->identifier = kit->kitIdentifier;
  info->videoMask = info->audioMask = info->alarmMask = info->ptzMask = info->serialMask = kEverything;
  info->logMask = info->posMask = info->analyticMask = kEverything;
  // The kit advertises stored data for every type except PTZ and serial, so the core sends it
  // search requests.
  if (kit->options.answersSearches) {
    for (uint32_t* mask : {&info->videoMask, &info->audioMask, &info->alarmMask, &info->logMask, &info->posMask,
                           &info->analyticMask})
      *mask |= kProvidesStored;
  }
  info->closePriority = 0;  // closed last: the plugin under test closes before the kit
  return 0;
}

extern "C" int32_t hvTestkitClose() {
  // On close, every held search result goes back to the core.
  if (auto* kit = activeKit.load()) kit->giveBackAll();
  return 0;
}

extern "C" int32_t hvTestkitOnEvent(const EventParms* e) {
  auto* kit = activeKit.load();
  return kit != nullptr ? kit->deliver(*e) : 0;
}

namespace hv::testkit {

// ---- records ---------------------------------------------------------------

Record Record::video(std::string frame, unsigned from) {
  Record r;
  r.type = kVideo;
  r.payload = std::move(frame);
  r.from = from;
  return r;
}

Record Record::alarm(std::string xml, unsigned from) {
  Record r;
  r.type = kAlarm;
  r.flags = kLive | kXmlPayload;
  r.payload = std::move(xml);
  r.from = from;
  return r;
}

Record Record::config(std::string xml, unsigned from) {
  // A config is built as an alarm, so it keeps the live and XML-payload flags; only the type
  // differs.
  Record r = alarm(std::move(xml), from);
  r.type = kConfig;
  return r;
}

Record Record::logLevelDelta(unsigned pluginId, int level, unsigned from) {
  // The plugin id is written as the signed decimal of its identifier, e.g. pluginId 3 gives
  // "196608".
  const std::string id = std::to_string(static_cast<int32_t>((pluginId & 0xFFu) << 16));
  return config("<hDVR><Modules Delta=\"1\"><Module><Plugin ID=\"" + id + "\" LogLevel=\"" + std::to_string(level) +
                    "\"/></Module></Modules></hDVR>",
                from);
}

// ---- the test's side -------------------------------------------------------

EventParms fromRecord(const Record& r) {
  // An empty payload becomes null data with length 0; deviceId is left for the caller to set.
  EventParms e = makeEvent();
  e.type = r.type;
  e.flags = r.flags;
  e.data = r.payload.empty() ? nullptr : r.payload.data();
  e.length = static_cast<uint32_t>(r.payload.size());
  e.requestId = r.requestId;
  e.param = r.param;
  e.timeSec = r.timeSec;
  e.timeMs = r.timeMs;
  e.frameKind = r.frameKind;
  e.mediaFlags = r.mediaFlags;
  std::memcpy(e.typeFields, r.typeFields.data(), sizeof e.typeFields);
  return e;
}

int Kit::send(const Record& r) {
  Impl& k = *impl_;
  if (k.core == nullptr || k.callback == nullptr) {
    k.fail("send() without a running core");
    return -1;
  }
  EventParms e = fromRecord(r);
  // from 0 sends as the kit itself; otherwise from is placed in bits 16-23, e.g. from 2 gives
  // 0x20000.
  e.deviceId = r.from == 0 ? k.kitIdentifier : (r.from & 0xFFu) << 16;
  return k.callback(&e, nullptr);
}

bool Kit::settle() {
  Impl& k = *impl_;
  if (k.core == nullptr || k.callback == nullptr) return false;
  const auto deadline = std::chrono::steady_clock::now() + k.options.timeout;
  // A delivery may queue more (a plugin answering in OnEvent): go round until
  // a marker finds nothing queued behind it.
  for (;;) {
    // Markers are numbered upward, so a delivery of an earlier marker cannot satisfy the wait for
    // this one.
    const uint32_t marker = ++k.settleSent;
    EventParms e = makeEvent();
    e.type = kWatchdog;
    e.flags = kLive;
    e.deviceId = k.kitIdentifier;
    e.param = static_cast<int32_t>(marker);
    if (k.callback(&e, nullptr) != 0) return false;  // the core is stopping
    UniqueLock lock(k.mutex);
    // Returns false when the deadline, shared by every round, passes.
    if (!lock.waitUntil(k.arrived, deadline, [&]() REQUIRES(k.mutex) { return k.settleSeen >= marker; })) return false;
    // settledEmpty belongs to the marker that arrived last; if the queue was not empty, another
    // round is sent.
    if (k.settledEmpty) return true;
  }
}

std::optional<Event> Kit::next() { return next(impl_->options.timeout); }

std::optional<Event> Kit::next(Millis timeout) {
  Impl& k = *impl_;
  UniqueLock lock(k.mutex);
  auto found = [&]() REQUIRES(k.mutex) {
    // nextEvent persists across calls, so each matching event is returned once; events from other
    // plugins or without a device are skipped for good.
    for (; k.nextEvent < k.events.size(); ++k.nextEvent)
      if (k.events[k.nextEvent].from() == k.pluginId && k.events[k.nextEvent].deviceId != kNoDevice) return true;
    return false;
  };
  if (!k.waitLocked(lock, timeout, found)) return std::nullopt;
  return k.events[k.nextEvent++];
}

// Unlike next(), this ignores the cursor and returns every matching event.
std::vector<Event> Kit::events() const {
  const Impl& k = *impl_;
  LockGuard lock(k.mutex);
  std::vector<Event> out;
  for (const auto& e : k.events)
    if (e.from() == k.pluginId && e.deviceId != kNoDevice) out.push_back(e);
  return out;
}

std::vector<LogLine> Kit::logs(bool all) const {
  const Impl& k = *impl_;
  LockGuard lock(k.mutex);
  std::vector<LogLine> out;
  for (const auto& l : k.logs)
    if (all || (l.from == k.pluginId && l.from != 0)) out.push_back(l);
  return out;
}

std::optional<LogLine> Kit::waitForLog(std::string_view text) { return waitForLog(text, impl_->options.timeout); }

std::optional<LogLine> Kit::waitForLog(std::string_view text, Millis timeout) {
  Impl& k = *impl_;
  UniqueLock lock(k.mutex);
  std::optional<LogLine> line;
  // Each check scans every log line from the start, so a line received before the call matches
  // too; the first match wins, and a timeout leaves line empty.
  k.waitLocked(lock, timeout, [&]() REQUIRES(k.mutex) {
    for (const auto& l : k.logs)
      if (l.from == k.pluginId && l.from != 0 && contains(l.text, text)) return line = l, true;
    return false;
  });
  return line;
}

// Empty when no console file is in use.
std::string Kit::console() const { return impl_->console ? readConsole(impl_->console) : std::string(); }

// ---- searches ---------------------------------------------------------------

Search Kit::search(const Record& request) {
  Impl& k = *impl_;
  uint32_t id;
  {
    LockGuard lock(k.mutex);
    // Bits 16-23 name the kit: the results come back to it alone.
    id = k.kitIdentifier | (k.nextSearch++ & 0xFFFFu);
    // The state is registered before the request goes out, so results that arrive at once are held
    // instead of dropped by deliver.
    k.searches[id];
  }
  Record r = request;
  r.requestId = id;
  EventParms e = makeEvent();
  e.type = r.type;
  e.flags = r.flags;
  e.data = r.payload.empty() ? nullptr : r.payload.data();
  e.length = static_cast<uint32_t>(r.payload.size());
  e.deviceId = 0;  // no plugin bits: a search request
  e.requestId = id;
  e.param = r.param;
  // Without a callback nothing is sent, but the search is still registered and returned.
  if (k.callback != nullptr) k.callback(&e, nullptr);
  return Search(*this, id);
}

std::optional<Event> Search::next() { return next(kit_->impl_->options.timeout); }

std::optional<Event> Search::next(Millis timeout) {
  // The previous result is given back before waiting, since the provider's next result waits for
  // that release.
  release();
  Kit::Impl& k = *kit_->impl_;
  UniqueLock lock(k.mutex);
  SearchState& s = k.searches[id_];
  if (!k.waitLocked(lock, timeout, [&]() REQUIRES(k.mutex) { return !s.arrived.empty(); })) return std::nullopt;
  HeldResult r = std::move(s.arrived.front());
  s.arrived.pop_front();
  // Stays held until the next call to next() or release().
  s.taken = r.payload;
  return std::move(r.event);
}

// The pointer is swapped to null under the mutex and given back outside it, so a second call gives
// back nothing.
void Search::release() {
  Kit::Impl& k = *kit_->impl_;
  const char* payload;
  {
    LockGuard lock(k.mutex);
    SearchState& s = k.searches[id_];
    payload = s.taken;
    s.taken = nullptr;
  }
  k.giveBack(payload);
}

std::vector<Event> Search::collect(const std::function<bool(const Event&)>& last) {
  // A single deadline covers the whole collection; each next() waits only for the time left.
  const auto deadline = std::chrono::steady_clock::now() + kit_->impl_->options.timeout;
  std::vector<Event> out;
  for (;;) {
    const auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    // Clamped at zero, so a passed deadline gives one last check instead of a negative wait.
    auto e = next(std::max(left, Millis(0)));
    if (!e) break;
    out.push_back(std::move(*e));
    if (last(out.back())) break;
  }
  // Gives back the last result taken.
  release();
  return out;
}

// Sends kCancel for this search id; results the kit still holds are not given back here.
void Search::cancel() {
  Kit::Impl& k = *kit_->impl_;
  EventParms e = makeEvent();
  e.type = kCancel;
  e.deviceId = k.kitIdentifier;
  e.requestId = id_;
  if (k.callback != nullptr) k.callback(&e, nullptr);
}

}  // namespace hv::testkit
