// Minimal intake: log records are filtered and printed, everything else is
// appended to the queue as it is (payload blocks come with the full intake).
#include <mutex>

#include "core/dvrcore.h"

using namespace hv::core;

int DvrCore::eventReceiver(EventParms* e, void*) {
  if (e->data == nullptr) e->length = 0;
  return GetCore()->pluginEvent(*e);
}

int DvrCore::pluginEvent(EventParms& e) {
  if ((e.type & ~kVariant) == kLog) {
    if (e.flags & kLogQuery) return logLevel(e);
    if (!print(e)) return stopping.load() ? 1 : 0;
  }
  if (stopping.load()) return 1;
  return queueEvent(e);
}

int DvrCore::queueEvent(EventParms& e) {
  EventParms copy = e;
  copy.data = nullptr;
  copy.length = 0;
  std::lock_guard<std::mutex> lock(queueMutex);
  eventQueue.push_back(copy);
  queueCond.notify_one();
  return 0;
}
