// One plugin library: loading, opening, closing, unloading on the main thread;
// deliveries from the dispatcher and, through the call gate, from other threads.
#include "plugins/plugin.h"

#include <cxxabi.h>

#include <chrono>
#include <cstring>
#include <exception>

#include "core/counters.h"
#include "core/crash_report.h"
#include "core/sanitizers.h"
#include "log/log.h"
#include "plugins/dlloader.h"
#include "plugins/entry_rules.h"
#include "plugins/plugin_codes.h"

using namespace hv::core;

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

template <class Fn>
Fn lookup(void* handle, const char* symbol) {
  return handle != nullptr ? reinterpret_cast<Fn>(dlloader::sym(handle, symbol)) : nullptr;
}

IoctlBlock ioctlBlock(uint32_t code, uint32_t length, const char* data) {
  return IoctlBlock{sizeof(IoctlBlock), kBlockVersion, code, 0, 0, length, data};
}

ReadIn readIn(uint32_t length, const char* data, uint32_t requestId) {
  ReadIn in{};
  in.size = sizeof(ReadIn);
  in.version = kBlockVersion;
  in.async = 1;
  in.length = length;
  in.data = data;
  in.requestId = requestId;
  return in;
}

EntrySet present(const Plugin::Entries& entry) {
  return EntrySet{entry.OnEvent != nullptr, entry.OnSearch != nullptr, entry.Read != nullptr,
                  entry.Write != nullptr,   entry.OnIpcResult != nullptr, entry.IOCTL != nullptr};
}

// Until its Load has returned a plugin has no plugin id, and "00:" would read
// as the core's own: lines and the crash report name it by its file name then.
bool beforeItsId(const char* entryPoint) { return std::strcmp(entryPoint, "Load") == 0; }

// The plugin ended the running thread inside `entryPoint` (pthread_exit, or
// a cancellation it asked for): the thread's stack is being unwound and
// nothing can stop that. A worker, reader or search thread just ends, as a
// thread of the plugin's own would. The main thread runs the dispatcher and
// the I/O thread the IPC channel and the memory checks: without either the
// core cannot go on, so it stops in order (lifecycle.cpp) and the run fails.
void reportThreadEnded(const Plugin& p, const char* entryPoint) {
  const CoreThread kind = currentCoreThread();
  std::string who;
  try {
    who = beforeItsId(entryPoint) ? p.name : fmt::format("{:02x}:{}", p.pluginId(), p.shortName());
  } catch (...) {  // out of memory: nothing may stop the unwinding that is under way
  }
  if (kind == CoreThread::kMain || kind == CoreThread::kIo) {
    logSevNothrow<Error>(
        "{} ended the core's {} inside {}, which would stop {}: the core stops in order and the run fails "
        "(a plugin must return from {} instead)",
        who, kind == CoreThread::kMain ? "main thread" : "I/O thread", entryPoint,
        kind == CoreThread::kMain ? "all routing" : "the IPC channel and the memory checks", entryPoint);
    return;
  }
  const char* thread = kind == CoreThread::kWorker   ? "the worker thread the core runs for it"
                       : kind == CoreThread::kReader ? "the reader thread the core runs for it"
                       : kind == CoreThread::kSearch ? "a search thread"
                                                     : "its thread";
  logSevNothrow<Warning>("{} ended {} inside {}; return from {} instead", who, thread, entryPoint, entryPoint);
}

// Runs one call into the plugin's code. An exception escaping it stops here
// and is reported naming the plugin and `entryPoint`; false then. A plugin
// ending the thread inside the call is reported and let through. The running
// thread's current plugin call is set meanwhile, for the crash report.
// Not noexcept: the unwinding of an ended thread must be able to leave it.
template <class Call>
HV_CATCHES_THREAD_END bool guarded(const Plugin& p, const char* entryPoint, bool limited, const EventParms* record,
                                   Call&& call, std::string* thrown = nullptr) {
  const bool noId = beforeItsId(entryPoint);
  const PluginCallScope scope(noId ? 0 : p.pluginId(), noId ? p.name.c_str() : p.shortName().c_str(), entryPoint,
                              record);
  // The text lives only as long as its exception: used inside the handler.
  auto caught = [&](const char* what) noexcept {
    p.reportThrow(entryPoint, what, limited);
    if (thrown == nullptr) return;
    try {
      *thrown = fmt::format("{} threw: {}", entryPoint, what);
    } catch (...) {
    }
  };
  try {
    call();
    return true;
  } catch (const abi::__forced_unwind&) {
    reportThreadEnded(p, entryPoint);
    throw;
  } catch (const std::exception& ex) {
    caught(ex.what());
  } catch (...) {
    caught("unknown exception");
  }
  return false;
}

// One event to whichever entry point takes it (entry_rules.h). Blocks live on
// this stack. A call that throws counts as not kept.
bool deliver(const Plugin& p, const Plugin::Entries& entry, const EventParms& event) {
  switch (eventRoute(present(entry), p.info, event.type)) {
    case Route::OnEvent: {
      int32_t kept = 0;
      return guarded(p, "OnEvent", true, &event, [&] { kept = entry.OnEvent(&event); }) && kept != 0;
    }
    case Route::Ioctl: {
      IoctlBlock in = ioctlBlock(kIoctlConfig, event.length, event.data);
      IoctlBlock out = ioctlBlock(kIoctlConfig, 0, nullptr);
      return guarded(p, "IOCTL", true, &event, [&] { entry.IOCTL(&in, &out); }) && out.result != 0;
    }
    case Route::Write: {
      WriteIn in;
      in.size = sizeof(WriteIn);
      in.version = kBlockVersion;
      in.reserved[0] = in.reserved[1] = 0;
      std::memcpy(&in.length, &event.length, sizeof(EventParms) - offsetof(EventParms, length));
      WriteOut out{sizeof(WriteOut), kBlockVersion, {0, 0, 0}, 0};
      return guarded(p, "Write", true, &event, [&] { entry.Write(&in, &out); }) && out.kept != 0;
    }
    default:
      return false;
  }
}

// How long an unload waits for a call still inside the plugin before it says so.
constexpr std::chrono::seconds kUnloadPatience{1};

}  // namespace

std::shared_ptr<Plugin> Plugin::CreateAndLoad(const std::filesystem::path& file, EventCallback callback,
                                              std::string_view machineId) {
  std::shared_ptr<Plugin> p(new Plugin());
  p->name = file.filename().string();
  p->shortName_ = p->name.substr(0, p->name.find('.'));
  p->info.size = sizeof(PluginInfo);
  p->info.version = kPluginInfoVersion;
  p->handle = dlloader::load(file.c_str());
  if (p->handle == nullptr) {
    p->loadCode = dlloader::error();
    p->error = dlloader::errmsg();
    return p;
  }

  {
    LockGuard lock(p->gateMutex);
    p->entry.Load = lookup<LoadFn>(p->handle, "Load");
    p->entry.Unload = lookup<UnloadFn>(p->handle, "Unload");
  }
  if (p->entry.Load == nullptr || p->entry.Unload == nullptr) {
    p->loadCode = kMissingLoadUnload;
    p->error = "missing Load()/Unload()";
    p->close_handle();
    return p;
  }

  LoadIn in{sizeof(LoadIn), kLoadInVersion, 0, callback, machineId.data(),
            static_cast<uint32_t>(machineId.size())};
  const int64_t t0 = nowNs();
  int32_t result = 0;
  const bool returned = guarded(*p, "Load", false, nullptr, [&] { result = p->entry.Load(&in, &p->info); }, &p->error);
  p->loadTime = nowNs() - t0;
  p->loadCode = returned ? result : kLoadThrew;
  if (returned && result != 0) p->error = fmt::format("load code {}", result);
  if (p->loadCode != 0) {
    p->close_handle();  // a plugin that refused to load is never unloaded
    return p;
  }

  LockGuard lock(p->gateMutex);
  p->entry.OnIpcResult = lookup<OnIpcResultFn>(p->handle, "OnIpcResult");
  p->entry.IOCTL = lookup<IoctlFn>(p->handle, "IOCTL");
  return p;
}

Plugin::~Plugin() {
  Close();
  Unload();
}

void Plugin::Open() {
  if (entry.Open != nullptr) return;
  {
    LockGuard lock(gateMutex);
    entry.Open = lookup<OpenFn>(handle, "Open");
    entry.Close = lookup<CloseFn>(handle, "Close");
    if (entry.Open == nullptr || entry.Close == nullptr) {
      openCode = kMissingOpenClose;
      error = "missing Open()/Close()";
      return;
    }
    entry.OnEvent = lookup<OnEventFn>(handle, "OnEvent");
    entry.OnSearch = lookup<OnSearchFn>(handle, "OnSearch");
    entry.Read = lookup<ReadFn>(handle, "Read");
    entry.Write = lookup<WriteFn>(handle, "Write");
  }
  OpenIn in{sizeof(OpenIn), kBlockVersion, {0, 0}};
  OpenOut out{sizeof(OpenOut), kBlockVersion, {0, 0}};
  const int64_t t0 = nowNs();
  const bool returned = guarded(*this, "Open", false, nullptr, [&] { entry.Open(&in, &out); }, &error);
  openTime = nowNs() - t0;
  if (!returned) {
    // A failed open: the plugin stays loaded and listed as one without
    // Open/Close would, gets no deliveries and is still unloaded at shutdown.
    openCode = kOpenThrew;
    clearOpenEntries();
    return;
  }
  StartAsyncReaderIf();
}

void Plugin::clearOpenEntries() {
  LockGuard lock(gateMutex);
  entry.Open = nullptr;
  entry.Close = nullptr;
  entry.OnEvent = nullptr;
  entry.OnSearch = nullptr;
  entry.Read = nullptr;
  entry.Write = nullptr;
}

void Plugin::Close() {
  CloseFn close = entry.Close;
  // Cleared before the call, so that no search or log delivery starts while
  // the plugin is closing.
  clearOpenEntries();
  if (close != nullptr) {
    CloseIn in{sizeof(CloseIn), kBlockVersion, 0};
    CloseOut out{sizeof(CloseOut), kBlockVersion, 0};
    guarded(*this, "Close", false, nullptr, [&] { close(&in, &out); }, &error);
  }
}

void Plugin::Unload() {
  waitForCalls();
  if (readerThread.joinable()) readerThread.join();
  if (workerThread.joinable()) workerThread.join();
  if (entry.Unload != nullptr) {
    UnloadIn in{sizeof(UnloadIn), kBlockVersion};
    UnloadOut out{sizeof(UnloadOut), kBlockVersion, 0};
    guarded(*this, "Unload", false, nullptr, [&] { entry.Unload(&in, &out); }, &error);
  }
  close_handle();
}

void Plugin::close_handle() {
  {
    LockGuard lock(gateMutex);
    entry = Entries{};
  }
  if (handle != nullptr) dlloader::close(handle);
  handle = nullptr;
}

void Plugin::ProvideWorkerThreadIf() {
  if (entry.IOCTL == nullptr || info.wantsWorkerThread == 0 || workerThread.joinable()) return;
  // The plugin lives until this thread is joined in Unload.
  workerThread = std::thread([this, ioctl = entry.IOCTL] {
    const CoreThreadScope thread(CoreThread::kWorker);
    IoctlBlock in = ioctlBlock(kIoctlWorkerThread, 0, nullptr);
    IoctlBlock out = in;
    guarded(*this, "IOCTL", false, nullptr, [&] { ioctl(&in, &out); });
  });
}

void Plugin::StartAsyncReaderIf() {
  if (entry.Read == nullptr || info.readsAsync == 0 || readerThread.joinable()) return;
  readerThread = std::thread([this, read = entry.Read] {
    const CoreThreadScope thread(CoreThread::kReader);
    ReadIn in = readIn(0, nullptr, 0);
    guarded(*this, "Read", false, nullptr, [&] { read(&in, nullptr); });
  });
}

bool Plugin::OnEvent(const EventParms& event) const { return deliver(*this, entry, event); }

bool Plugin::OnEventGated(const EventParms& event) const {
  CallScope call(*this);
  return call && deliver(*this, call.entries(), event);
}

void Plugin::OnSearch(const AsyncEvent& request) const {
  CallScope call(*this);
  const Entries& e = call.entries();
  if (!call) return;
  // Whether to ask at all is searchable()'s rule; a reader asked answers here.
  if (e.OnSearch != nullptr) {
    guarded(*this, "OnSearch", true, nullptr, [&] { e.OnSearch(&request); });
  } else if (e.Read != nullptr && info.readsAsync != 0) {
    ReadIn in = readIn(request.length, request.data, request.requestId);
    guarded(*this, "Read", true, nullptr, [&] { e.Read(&in, nullptr); });
  }
}

void Plugin::OnIpcResult(std::string_view packet) const {
  CallScope call(*this);
  const Entries& e = call.entries();
  if (!call) return;
  const Route route = ipcRoute(present(e));
  if (route == Route::OnIpcResult) {
    guarded(*this, "OnIpcResult", true, nullptr,
            [&] { e.OnIpcResult(packet.data(), static_cast<uint32_t>(packet.size())); });
  } else if (route == Route::Ioctl) {
    IoctlBlock in = ioctlBlock(kIoctlIpcResult, static_cast<uint32_t>(packet.size()), packet.data());
    IoctlBlock out = ioctlBlock(kIoctlIpcResult, 0, nullptr);
    guarded(*this, "IOCTL", true, nullptr, [&] { e.IOCTL(&in, &out); });
  }
}

const char* Plugin::deliveryEntry(bool config) const {
  LockGuard lock(gateMutex);
  switch (eventRoute(present(entry), info, config ? kConfig : kAlarm)) {
    case Route::Ioctl: return "IOCTL";
    case Route::Write: return "Write";
    default: return "OnEvent";
  }
}

bool Plugin::searchable() const {
  LockGuard lock(gateMutex);
  return !unloading && searchRoute(present(entry), info) != Route::None;
}

bool Plugin::enter(Entries& entries) const {
  LockGuard lock(gateMutex);
  if (unloading) return false;
  entries = entry;
  ++callsInFlight;
  return true;
}

void Plugin::leave() const {
  LockGuard lock(gateMutex);
  if (--callsInFlight == 0) gateCond.notify_all();
}

void Plugin::waitForCalls() {
  UniqueLock lock(gateMutex);
  unloading = true;
  bool warned = false;
  while (!lock.waitFor(gateCond, kUnloadPatience, [this]() REQUIRES(gateMutex) { return callsInFlight == 0; })) {
    if (warned) continue;
    warned = true;
    const unsigned calls = callsInFlight;
    lock.unlock();  // logging may reach the log plugin's own gate
    logSevNothrow<Warning>("Waiting for {} call(s) into {:02x}:{} to return before unloading it", calls, pluginId(),
                    shortName_);
    lock.lock();
  }
}

bool ReportLimit::admit(uint32_t& notShown) const noexcept {
  const int64_t now = nowNs();
  int64_t last = last_.load(std::memory_order_relaxed);
  if ((last != 0 && now - last < 1'000'000'000) || !last_.compare_exchange_strong(last, now)) {
    notShown_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  notShown = notShown_.exchange(0, std::memory_order_relaxed);
  return true;
}

void Plugin::reportThrow(const char* entryPoint, const char* what, bool limited) const noexcept {
  // Every one counts, shown or not; a throwing Load has no id and is a failed load.
  if (!beforeItsId(entryPoint)) bump(pluginExceptions[pluginId() & 0xFFu]);
  uint32_t notShown = 0;
  if (limited && !throwReports_.admit(notShown)) return;
  if (beforeItsId(entryPoint)) {
    logSevNothrow<Error>("{} Load threw: {}", name, what);
  } else if (notShown == 0) {
    logSevNothrow<Error>("{:02x}:{} {} threw: {}", pluginId(), shortName_, entryPoint, what);
  } else {
    logSevNothrow<Error>("{:02x}:{} {} threw: {} ({} more not shown)", pluginId(), shortName_, entryPoint, what,
                         notShown);
  }
}
