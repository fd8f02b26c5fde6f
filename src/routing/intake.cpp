// The one door into the core: control records are served on the caller's
// thread, everything else is copied into a counted block and queued for the
// dispatcher.
#include <cxxabi.h>

#include <exception>
#include <memory>
#include <vector>

#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/sanitizers.h"
#include "events/checked_refs.h"
#include "events/payload_block.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"
#include "routing/event_queue.h"
#include "routing/intake_codes.h"
#include "routing/record_check.h"

using namespace hv::core;

namespace {

// A record carrying a search id that does not come from the core's own plugin
// id 0 is a stored result; the same ids from plugin id 0 make a search request.
bool isStoredResult(const EventParms& e) {
  return e.requestId != 0 && (e.deviceId == kNoDevice || pluginIdOf(e.deviceId) != 0);
}

// Reports an exception stopped at the callback boundary. Logging goes through
// the intake itself, so a fault in the log path (a console that cannot be
// written) would come straight back here: such a second failure is dropped.
void reportCallbackFailure(const EventParms& e, const char* what) noexcept {
  thread_local bool reporting = false;
  if (reporting) return;
  reporting = true;
  try {
    const unsigned id = pluginIdOf(e.deviceId);
    const std::shared_ptr<Plugin> sender = id == 0 ? nullptr : pluginFor(*GetCore(), id);
    if (sender)
      logSev<Error>("event callback failed on {} event from {:02x}:{}: {}", typeName(e.type), id, sender->shortName(),
                    what);
    else
      logSev<Error>("event callback failed on {} event from {:02x}: {}", typeName(e.type), id, what);
  } catch (...) {
  }
  reporting = false;
}

// While an admitted result is not yet queued, its search thread's pacing slot
// points at the block; if queuing fails the slot must be cleared again, or the
// thread's next result would wait for a block that is never freed.
struct PacingSlot {
  SearchHandler* registry = nullptr;
  const char* payload = nullptr;
  PacingSlot() = default;
  PacingSlot(const PacingSlot&) = delete;
  PacingSlot& operator=(const PacingSlot&) = delete;
  ~PacingSlot() {
    if (registry == nullptr || payload == nullptr) return;
    try {
      registry->releasePayload(payload);
    } catch (...) {
    }
  }
};

// What a record answers when serving it failed: its own table's failure
// value where it has one, "refused" where it has none. A query that could not
// be answered gets a value no answer takes, so that it is read neither as
// "cancelled" nor as a level.
int failureAnswer(const EventParms& e) {
  switch (e.type & ~kVariant) {
    case kCrypto:
      return kCryptoFailed;
    case kCancel:
      return (e.flags & kCancelQuery) ? kQueryFailed : kRefused;
    case kLog:
      return (e.flags & kLogQuery) ? kQueryFailed : kRefused;
    default:
      return kRefused;  // also an IPC request's own "dropped"
  }
}

}  // namespace

HV_CATCHES_THREAD_END int DvrCore::eventReceiver(hv::core::EventParms* e, void*) {
  // Nothing may unwind into a plugin's C call: whatever fails here is logged
  // and answered as a failure of that record. Temporary owners have given
  // back what they held. The one exception is a thread being ended (the log
  // plugin, served here while the core stops, may end it): that unwinding
  // must go on through the caller.
  try {
    if (checked::on()) [[unlikely]] checkRecordWords(*e);
    if (e->data == nullptr) e->length = 0;
    return GetCore()->pluginEvent(*e);
  } catch (const abi::__forced_unwind&) {
    throw;
  } catch (const std::exception& ex) {
    reportCallbackFailure(*e, ex.what());
  } catch (...) {
    reportCallbackFailure(*e, "unknown exception");
  }
  return failureAnswer(*e);
}

int DvrCore::pluginEvent(hv::core::EventParms& e) {
  switch (e.type & ~kVariant) {
    case kCancel:
      if (e.flags & kCancelQuery) return searchHandler.isCancelled(e.requestId) ? kSearchCancelled : kSearchLive;
      searchHandler.Cancel(e.requestId);
      return kDone;
    case kLog:
      if (e.flags & kLogQuery) return logLevel(e);
      // print decides whether the record is wanted (and, while stopping,
      // hands it to the log plugin itself); an unwanted one goes no further.
      if (!print(e)) return stopping.load() ? kRefused : kQueued;
      break;  // wanted: queued for the log plugin like any other record
    case kDecref:
      releaseRef(e.data, pluginIdOf(e.deviceId), RefVia::kDecrefRecord);
      return kDone;
    case kIpc:
      return ipcRequest(e);
    case kCrypto:
      return handleCrypto(e);
    default:
      break;
  }

  if (stopping.load()) return kRefused;
  if (searchRequest(e)) return kQueued;
  if (const int configs = parseDeviceConfig(e)) bump(deviceConfigCount, static_cast<uint32_t>(configs));
  if (int dropped = dropAudioVideoIf(e)) return dropped;
  return queueEvent(e);
}

int DvrCore::queueEvent(hv::core::EventParms& e) {
  // Destroyed in reverse: the pacing slot is cleared before an unqueued block
  // is freed.
  const bool storedResult = isStoredResult(e);
  PendingBlock block(e.data, e.length, e.type, pluginIdOf(e.deviceId), storedResult);
  PacingSlot slot;

  if (storedResult) {
    if (!searchHandler.admitResult(e, block.get())) return kRefused;
    slot.registry = &searchHandler;
    slot.payload = block.get();
  }

  EventParms copy = e;
  copy.data = block.get();
  if (copy.data == nullptr) copy.length = 0;

  {
    LockGuard lock(queueMutex);
    eventQueue.push_back(copy);
    // A plain store under the lock already held: what a status page shows of
    // a queue that grows behind a stuck consumer.
    queueDepth.store(static_cast<uint32_t>(eventQueue.size()), std::memory_order_relaxed);
    // The bytes behind them, for the stall watch; counted afresh from an empty queue.
    const std::size_t bytesBefore = eventQueue.size() == 1 ? 0 : queueBytes.load(std::memory_order_relaxed);
    queueBytes.store(bytesBefore + copy.length, std::memory_order_relaxed);
    // The queued copy's reference, taken only once the copy is in: a failed
    // append leaves nothing to undo but the block itself.
    incRef(copy.data, 0);
    block.release();
    slot.payload = nullptr;
  }
  // Outside the lock, so the woken dispatcher does not block on it at once.
  queueCond.notify_one();
  return kQueued;
}

std::vector<EventParms> hv::core::takeAllQueued(DvrCore& core) {
  LockGuard lock(core.queueMutex);
  std::vector<EventParms> records(core.eventQueue.begin(), core.eventQueue.end());
  core.eventQueue.clear();
  queueDepth.store(0, std::memory_order_relaxed);
  queueBytes.store(0, std::memory_order_relaxed);
  return records;
}
