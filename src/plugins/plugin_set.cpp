// The ordered plugin set: loading, opening, closing and unloading on the main
// thread, and the lookups other threads make under pluginListMutex.
#include "plugins/plugin_set.h"

#include <strings.h>

#include <algorithm>

#include <fmt/std.h>

#include "core/core_parts.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/privileges.h"
#include "events/checked_refs.h"
#include "log/log.h"
#include "plugins/plugin.h"

namespace fs = std::filesystem;
using namespace hv::core;

namespace hv::core {

SharedMutex& pluginListMutex(const DvrCore& core) { return core.parts->pluginList; }

std::shared_ptr<Plugin> firstWithPluginId(const std::vector<std::shared_ptr<Plugin>>& list, unsigned pluginId) {
  for (const auto& p : list) {
    if (p->hasPluginId(pluginId)) return p;
  }
  return nullptr;
}

std::shared_ptr<Plugin> pluginFor(const DvrCore& core, unsigned pluginId) {
  SharedLock lock(pluginListMutex(core));
  return firstWithPluginId(core.plugins, pluginId);
}

std::shared_ptr<Plugin> pluginFor(unsigned pluginId) {
  const DvrCore* core = GetCore();
  return core != nullptr ? pluginFor(*core, pluginId) : nullptr;
}

std::string pluginShortName(unsigned pluginId) {
  if (pluginId == 0) return "Core";
  const auto p = pluginFor(pluginId);
  return p ? p->shortName() : "unknown";
}

std::string pluginLabel(unsigned pluginId) { return fmt::format("{:02x}:{}", pluginId, pluginShortName(pluginId)); }

}  // namespace hv::core

namespace {

constexpr unsigned kFirstDispatched = 6;  // dispatched before every other plugin
constexpr unsigned kFirstClosed = 8;      // dropped before any other plugin is closed

// Checked mode: what a plugin still holds once it has been unloaded.
void reportHoldings(const Plugin& p) {
  if (!checked::on()) return;
  const checked::Holding h = checked::holding(p.pluginId());
  if (h.references == 0) return;
  std::string types;
  for (uint32_t type : h.types) types += fmt::format("{}{}", types.empty() ? "" : ", ", typeName(type));
  logSevNothrow<Warning>("checked: {:02x}:{} unloaded holding {} references to {} of event memory, the oldest "
                         "{} ms old ({})",
                         p.pluginId(), p.shortName(), h.references, formatSize(static_cast<int64_t>(h.bytes)),
                         h.oldestAgeNs / 1'000'000, types);
}

std::string lowerStem(const fs::path& file) {
  std::string stem = file.stem().string();
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return stem;
}

}  // namespace

void DvrCore::loadPlugins() {
  for (const fs::path& file : getPiFiles(fs::path(exePath).parent_path())) {
    std::shared_ptr<Plugin> p = Plugin::CreateAndLoad(file, &DvrCore::eventReceiver, machineId);
    if (p->handle == nullptr) {
      logSev<Error>("Failed to load plugin {}: {}", p->name, p->error);
      failedPlugins.push_back(std::move(p));
      continue;
    }
    auto listed = std::find_if(plugins.begin(), plugins.end(), [&](const std::shared_ptr<Plugin>& q) {
      return samePlugin(q->info.identifier, p->info.identifier);
    });
    if (listed != plugins.end()) {
      logSev<Warning>("pluginId {:02x} already loaded from {} trying to load {}", p->pluginId(), (*listed)->name,
                      file.filename());
      p.reset();  // unloads it; no lock is held here, the plugin may log
      continue;
    }
    logSev<Info>("Loaded plugin {:02x}:{}", p->pluginId(), p->shortName());
    std::string tag = lowerStem(file);
    LockGuard lock(pluginListMutex(*this));
    pluginNames[p->pluginId()] = std::move(tag);
    if (p->hasPluginId(kFirstDispatched)) {
      plugins.insert(plugins.begin(), std::move(p));
    } else {
      plugins.push_back(std::move(p));
    }
  }
  // Before any plugin thread runs: a crash names the library it is in.
  mapLoadedLibraries();
  for (const auto& p : plugins) p->ProvideWorkerThreadIf();
}

void DvrCore::openPlugins() {
  for (const auto& p : plugins) {
    logSev<Info>("Opening {:02x}:{}", p->pluginId(), p->shortName());
    p->Open();
  }
  // Opened by Init already; from now on it is the last consumer.
  {
    LockGuard lock(pluginListMutex(*this));
    if (logPlugin) plugins.push_back(logPlugin);
  }
  // Device access is set up: the main thread gives up raw I/O. Threads already
  // started (the I/O thread, plugin workers) keep the start-up set.
  dropStartupCapabilities();
}

void DvrCore::closePlugins() {
  std::vector<std::shared_ptr<Plugin>> dropped;
  {
    LockGuard lock(pluginListMutex(*this));
    std::vector<std::shared_ptr<Plugin>> kept;
    for (auto& p : plugins) (p->hasPluginId(kFirstClosed) ? dropped : kept).push_back(std::move(p));
    plugins = std::move(kept);
    std::sort(plugins.begin(), plugins.end(), [](const auto& a, const auto& b) {
      if (a->info.closePriority != b->info.closePriority) return a->info.closePriority > b->info.closePriority;
      return ::strcasecmp(a->name.c_str(), b->name.c_str()) < 0;
    });
  }
  // Closed and unloaded before any other plugin is closed. The log plugin is
  // the exception: it stays open for the shutdown's messages, and
  // unloadPlugins takes it last.
  for (const auto& p : dropped) {
    if (p == logPlugin) continue;
    p->Close();
    p->Unload();  // waits for a search still running in it
    reportHoldings(*p);
  }
  dropped.clear();
  for (const auto& p : plugins) {
    logSevNothrow<Info>("Closing {:02x}:{}", p->pluginId(), p->shortName());
    p->Close();
  }
}

void DvrCore::unloadPlugins() {
  // Plugin::Unload waits for search calls and other calls still inside the plugin.
  for (const auto& p : plugins) {
    logSevNothrow<Info>("Unloading {:02x}:{}", p->pluginId(), p->shortName());
    p->Unload();
    reportHoldings(*p);
  }
  // A log plugin outside the list (plugin id 8, dropped by closePlugins) goes
  // last, here: left to the core's destruction, it would still be called after
  // the search registry, the plugin names and the console lock are gone.
  if (logPlugin && std::find(plugins.begin(), plugins.end(), logPlugin) == plugins.end()) {
    logSevNothrow<Info>("Closing {:02x}:{}", logPlugin->pluginId(), logPlugin->shortName());
    logPlugin->Close();
    logSevNothrow<Info>("Unloading {:02x}:{}", logPlugin->pluginId(), logPlugin->shortName());
    logPlugin->Unload();
    reportHoldings(*logPlugin);
  }
}
