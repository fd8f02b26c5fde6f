// What the core object keeps beyond the design's members: one owned part per
// subsystem, each in its subsystem's folder with its state private and its
// interface saying who may call what. DvrCore holds them through `parts`, so
// that its own header (installed with the SDK) needs none of theirs.
#pragma once

#include "core/memory_monitor.h"
#include "core/mutex.h"
#include "core/run_outcome.h"
#include "ipc/pipe_state.h"
#include "log/console.h"
#include "routing/dispatch_signals.h"
#include "routing/slow_watch.h"
#include "routing/stall_watch.h"

namespace hv::core {

struct CoreParts {
  PipeState pipe;            // the parent's pipe has a descriptor
  DroppedLines console;      // under printMutex
  MemoryCheck memory;        // I/O thread
  StallWatch stallWatch;     // I/O thread
  SlowWatch slowWatch;       // main thread (the dispatcher); its budget set before Run
  DispatchSignals dispatch;  // the dispatcher's call word and the status tick
  RunOutcome run;            // Run ended on a failure
  // The plugin set's lock: guards DvrCore::plugins and pluginNames against
  // threads other than main (plugins/plugin_set.h says how).
  SharedMutex pluginList;
};

}  // namespace hv::core
