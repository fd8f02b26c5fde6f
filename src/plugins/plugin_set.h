// The ordered plugin set of the core and the lock its readers on other threads take.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"

class DvrCore;
class Plugin;

namespace hv::core {

// Guards DvrCore::plugins and DvrCore::pluginNames against threads other than
// main. Only the main thread changes them (loading, opening, closing), under
// an exclusive lock held for the change alone, never across a call into a
// plugin or a log message. The main thread reads them without the lock; every
// other thread (I/O thread, search requests, loggers) reads them under a
// shared lock and copies what it needs before it calls into a plugin.
// The core object holds it among its parts (core/core_parts.h).
SharedMutex& pluginListMutex(const DvrCore& core);

// The first plugin in `list` that has an identifier with this plugin id, or
// null. The caller keeps the list from changing meanwhile (the main thread,
// or a holder of pluginListMutex).
std::shared_ptr<Plugin> firstWithPluginId(const std::vector<std::shared_ptr<Plugin>>& list, unsigned pluginId);

// The same in the core's plugin list, from any thread.
std::shared_ptr<Plugin> pluginFor(const DvrCore& core, unsigned pluginId);
// The same in the running core's list; null without a core.
std::shared_ptr<Plugin> pluginFor(unsigned pluginId);

// How log lines and pages name a plugin id, from any thread: the short name of
// the first listed plugin with that id, "Core" for the core itself and
// "unknown" for an id no listed plugin has. (Console tags and the leak report
// use the lower-case names of DvrCore::pluginNames instead.)
std::string pluginShortName(unsigned pluginId);
// The same with the id in front, as messages show it: "31:CamSimPI",
// "00:Core", "5a:unknown".
std::string pluginLabel(unsigned pluginId);

}  // namespace hv::core
