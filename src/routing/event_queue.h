// The event queue's one "take everything", for a core whose dispatcher does
// not run: the plugin inspector, the test kit and tests. The intake appends
// (DvrCore::queueEvent) and the dispatcher waits and removes
// (DvrCore::dispatchEvents); nothing else touches the queue.
#pragma once

#include <vector>

#include <hvcore/event.h>

class DvrCore;

namespace hv::core {

// Any thread; takes queueMutex alone. Empties the queue, publishes its depth
// as 0 and returns the records, oldest first: the caller now holds the core's
// reference to each payload and gives it back with decRef(data, 0).
std::vector<EventParms> takeAllQueued(DvrCore& core);

}  // namespace hv::core
