// The core's handle on one plugin library: opens it, calls its entry points,
// keeps its PluginInfo, results and timings, and owns the two threads a plugin
// may ask for.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <hvcore/event.h>
#include <hvcore/plugin.h>

#include "core/mutex.h"
#include "core/thread_annotations.h"

// At most one report a second of one kind of fault, with a count of those not
// shown meanwhile: a plugin that repeats a fault on every frame would
// otherwise flood the log with the same line. Any thread; no lock, no
// allocation.
class ReportLimit {
public:
  // Whether to report now; if so, `notShown` is how many were held back since
  // the last report.
  bool admit(uint32_t& notShown) const noexcept;

private:
  mutable std::atomic<int64_t> last_{0};  // steady-clock ns of the last report, 0 none yet
  mutable std::atomic<uint32_t> notShown_{0};
};

class Plugin {
public:
  // The library's entry points; null when absent or not looked up yet.
  struct Entries {
    hv::core::LoadFn Load = nullptr;
    hv::core::UnloadFn Unload = nullptr;
    hv::core::OpenFn Open = nullptr;
    hv::core::CloseFn Close = nullptr;
    hv::core::OnIpcResultFn OnIpcResult = nullptr;
    hv::core::OnEventFn OnEvent = nullptr;
    hv::core::OnSearchFn OnSearch = nullptr;
    hv::core::ReadFn Read = nullptr;
    hv::core::WriteFn Write = nullptr;
    hv::core::IoctlFn IOCTL = nullptr;
  };

  // Never returns an empty pointer; success is read from `handle`.
  static std::shared_ptr<Plugin> CreateAndLoad(const std::filesystem::path& file,
                                               hv::core::EventCallback callback,
                                               std::string_view machineId);

  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;
  ~Plugin();  // Close(), then Unload()

  // Lifecycle, on the core's main thread; each is safe to repeat.
  void Open();
  void Close();
  void Unload();
  void ProvideWorkerThreadIf();
  void StartAsyncReaderIf();

  // Deliveries. None of them allocates.
  // The dispatcher's delivery, on the main thread only; true = kept.
  bool OnEvent(const hv::core::EventParms& event) const;
  // The same delivery from any other thread (the log plugin while the core
  // stops); false, not delivered, once the plugin is closed.
  bool OnEventGated(const hv::core::EventParms& event) const;
  // A search call, on a search thread. Does nothing once the plugin is closed.
  void OnSearch(const hv::core::AsyncEvent& request) const;
  // An IPC answer, on the I/O thread. Dropped once the plugin is unloading.
  void OnIpcResult(std::string_view packet) const;

  // Keeps the plugin from being unloaded while a thread other than main works
  // on its behalf (a search thread registering and unregistering around its
  // call): Unload() waits until every scope has ended. Empty (false) once
  // unloading has begun.
  class CallScope {
  public:
    explicit CallScope(const Plugin& p) : plugin_(p.enter(entries_) ? &p : nullptr) {}
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope() {
      if (plugin_ != nullptr) plugin_->leave();
    }
    explicit operator bool() const noexcept { return plugin_ != nullptr; }
    const Entries& entries() const noexcept { return entries_; }

  private:
    Entries entries_;
    const Plugin* plugin_;
  };

  // The entry point a delivery reaches: OnEvent, else IOCTL for a
  // configuration record and Write for the rest. Any thread.
  const char* deliveryEntry(bool config) const EXCLUDES(gateMutex);
  // Whether a search request is to be handed to this plugin.
  bool searchable() const EXCLUDES(gateMutex);
  // Whether this plugin is to receive the event (the consumer rule).
  bool consumerMatch(const hv::core::EventParms& event) const;

  unsigned pluginId() const noexcept { return hv::core::pluginIdOf(info.identifier); }
  // Whether the plugin has an identifier, and that identifier this plugin id
  // (a plugin without identifier has plugin id 0 but matches no id here).
  bool hasPluginId(unsigned id) const noexcept {
    return info.identifier != hv::core::kNoDevice && pluginId() == id;
  }
  // `name` up to its first '.', as messages print it.
  const std::string& shortName() const noexcept { return shortName_; }

  // Reports an exception that escaped the plugin's `entryPoint`: an Error line
  // naming the plugin (by its file name in Load), the entry point and the
  // text. `limited`: a delivery entry point, reported at most once a second
  // with a count of those not shown. Any thread; never throws.
  void reportThrow(const char* entryPoint, const char* what, bool limited) const noexcept;
  // Checked mode's lines about releases refused to this plugin, limited alike.
  const ReportLimit& refusalReports() const noexcept { return refusalReports_; }

  // ---- members, in this order ----
  void* handle = nullptr;
  Entries entry;
  std::thread workerThread;  // runs IOCTL kIoctlWorkerThread
  std::thread readerThread;  // runs the reader Read
  hv::core::PluginInfo info{};
  std::string name;          // file name of the library, e.g. "LogPI.so"
  int32_t loadCode = 0;      // 0, Load's nonzero result, kMissingLoadUnload, kLibraryNotOpened or kLoadThrew
  int32_t openCode = 0;      // 0, kMissingOpenClose or kOpenThrew
  int64_t loadTime = 0;      // steady-clock nanoseconds spent in Load
  int64_t openTime = 0;      // steady-clock nanoseconds spent in Open
  std::string error;         // text of the last failure

private:
  Plugin() = default;
  void close_handle();
  // Clears the entry points looked up by Open, under the gate.
  void clearOpenEntries() EXCLUDES(gateMutex);
  // Entry into plugin code from a thread other than main: copies the entry
  // points under the gate. Returns false once unloading has begun; otherwise
  // the caller must call leave() when its call has returned.
  bool enter(Entries& entries) const EXCLUDES(gateMutex);
  void leave() const EXCLUDES(gateMutex);
  void waitForCalls() EXCLUDES(gateMutex);

  std::string shortName_;
  // The gate. Entry pointers are written on the main thread under gateMutex
  // and read there without it; other threads read them only under it (a rule
  // the analysis cannot state: `entry` carries no GUARDED_BY).
  // Invariant: no call counted in callsInFlight is running once Unload() has
  // passed waitForCalls(), and `unloading` keeps new ones from starting.
  mutable hv::core::Mutex gateMutex;
  mutable std::condition_variable gateCond;
  mutable unsigned callsInFlight GUARDED_BY(gateMutex) = 0;
  bool unloading GUARDED_BY(gateMutex) = false;
  ReportLimit throwReports_;  // exceptions from delivery entry points
  ReportLimit refusalReports_;
};
