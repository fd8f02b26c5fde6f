// Search requests and the detached search threads that carry them into the
// plugins; requests on any thread.
#include <cstring>
#include <memory>
#include <new>
#include <thread>

#include "core/counters.h"
#include "core/crash_report.h"
#include "core/core_parts.h"
#include "core/dvrcore.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"

using namespace hv::core;

namespace {

// A search request as the plugins see it, with its own copy of the payload;
// shared by every search thread of one request.
struct SearchCopy {
  AsyncEvent event;
  std::unique_ptr<char[]> payload;
};

std::shared_ptr<const AsyncEvent> copyRequest(const EventParms& request) {
  auto copy = std::make_shared<SearchCopy>();
  std::memcpy(static_cast<EventParms*>(&copy->event), &request, sizeof(EventParms));
  copy->event.data = nullptr;
  copy->event.length = 0;
  if (request.length != 0 && request.data != nullptr) {
    copy->payload.reset(new (std::nothrow) char[request.length]);
    if (copy->payload) {  // without memory the plugins are asked without payload
      std::memcpy(copy->payload.get(), request.data, request.length);
      copy->event.data = copy->payload.get();
      copy->event.length = request.length;
    }
  }
  return std::shared_ptr<const AsyncEvent>(copy, &copy->event);
}

// One search thread. Its call scope keeps the plugin loaded, and with it the
// registry in use, until the provider entry is gone: the core destroys the
// registry only after unloadPlugins has unloaded every plugin, the log plugin
// included, and each unload waits for the scopes still open in it.
void searchThread(std::shared_ptr<const AsyncEvent> request, std::shared_ptr<Plugin> plugin,
                  SearchHandler* registry) {
  const CoreThreadScope thread(CoreThread::kSearch);
  Plugin::CallScope scope(*plugin);
  if (!scope) return;
  registry->addProvider();
  struct Leave {
    SearchHandler* registry;
    ~Leave() { registry->removeProvider(); }
  } leave{registry};
  plugin->OnSearch(*request);
}

}  // namespace

bool DvrCore::searchRequest(const EventParms& request) {
  if (request.deviceId == kNoDevice || pluginIdOf(request.deviceId) != 0 || request.requestId == 0) return false;
  if (request.length == 0) return true;
  searchHandler.forgetCancel(request.requestId);
  // A request from inside a running search starts nothing.
  if (searchHandler.isProvider()) return true;

  std::shared_ptr<const AsyncEvent> copy = copyRequest(request);
  {
    SharedLock lock(pluginListMutex(*this));
    for (const auto& plugin : plugins) {
      if (plugin->searchable()) std::thread(searchThread, copy, plugin, &searchHandler).detach();
    }
  }
  bump(searchRequests);
  return true;
}
