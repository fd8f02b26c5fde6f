// hvcore plugin SDK: the core object plugins call back into.
//
// GetCore() returns the single DvrCore of the running core; its operations are
// resolved against the core executable when the plugin is loaded, like every
// other exported service. The ones meant for plugins, each with its contract
// beside its declaration:
//   incRef / decRef      take and give back a reference to a delivered payload
//                        (decRef is what the kDecref record does)
//   myLogMessage, print  log a text as the core, print one console line
//   logLevel             the effective log threshold of a plugin id
//   Stop                 ask the core to stop
// Everything else in the class belongs to the core itself.
//
// Unlike the other SDK headers this one needs a few of the core's own headers
// (the class's members): pkg-config's hvcore-core and the CMake component core
// add them. Like the rest of the SDK it needs nothing but the C++ standard
// library.
#pragma once

#include <hvcore/event.h>
#include <hvcore/memstats.h>

#include "core/dvrcore.h"
