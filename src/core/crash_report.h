// The crash report: on a fatal signal, one block on standard error naming the
// library the fault is in, the plugin call the thread was in and the record it
// was delivering; then the signal takes its course. Everything the handler
// reads is prepared beforehand, so that it needs async-signal-safe calls only.
#pragma once

#include <cstdint>

#include <hvcore/event.h>

namespace hv::core {

// The plugin call a thread is in; all null/zero outside one. A plain
// aggregate, so that the thread-local copy needs no initialiser at run time.
struct PluginCall {
  const char* entryPoint;
  const char* pluginName;
  unsigned pluginId;
  const EventParms* record;  // the record being delivered, if any
};

// The running thread's plugin call. Initial-exec, so that the signal handler
// reads it without the dynamic TLS resolver.
extern thread_local PluginCall currentPluginCall __attribute__((tls_model("initial-exec")));

// Marks the running thread as inside a plugin call for its lifetime; nests.
class PluginCallScope {
public:
  PluginCallScope(unsigned pluginId, const char* pluginName, const char* entryPoint,
                  const EventParms* record) noexcept
      : saved_(currentPluginCall) {
    currentPluginCall = PluginCall{entryPoint, pluginName, pluginId, record};
    // Written before the call starts, as the handler of a fault inside it sees it.
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
  }
  PluginCallScope(const PluginCallScope&) = delete;
  PluginCallScope& operator=(const PluginCallScope&) = delete;
  ~PluginCallScope() {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    currentPluginCall = saved_;
  }

private:
  PluginCall saved_;
};

// The threads the core starts. The main thread runs the dispatcher and every
// plugin's Load, Open, Close and Unload.
enum class CoreThread : uint8_t { kNone, kMain, kIo, kWorker, kReader, kSearch };

// The running thread's kind: kNone on a thread the core did not start.
CoreThread currentCoreThread() noexcept;

// For the life of a thread the core starts (and of Run on the main thread):
// marks the thread's kind and gives it an alternate signal stack of its own,
// freed at the end, so that a stack overflow there still gets its report. A
// thread that has one already keeps it. Threads a plugin starts itself have
// none.
class CoreThreadScope {
public:
  explicit CoreThreadScope(CoreThread kind) noexcept;
  ~CoreThreadScope();
  CoreThreadScope(const CoreThreadScope&) = delete;
  CoreThreadScope& operator=(const CoreThreadScope&) = delete;

private:
  CoreThread saved_;
  void* stack_ = nullptr;  // ours to free; null if the thread had its own
};

// The core executable's main thread, or the test kit's start of a core:
// installs, once per process, the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE
// and SIGABRT, with an alternate stack for the calling thread unless it has
// one. After the block the handler passes the signal on to the action it
// replaced (the default one, or a sanitizer's or a test program's), which
// takes it from there. Every call maps the loaded libraries afresh.
void installCrashReport() noexcept;

// Main thread: records where each loaded library (the core, every plugin)
// lies, for the handler. Called again after plugins are loaded.
void mapLoadedLibraries() noexcept;

// The report for `signal` at `faultAddress` with the instruction at
// `instruction` (0: unknown) and the thread's call `call`, written to `fd`.
// The signal and the address are written before anything else is looked at,
// so that a second fault while the rest is gathered still leaves them.
// Async-signal-safe; exposed for tests.
void writeCrashReport(int fd, int signal, const void* faultAddress, uintptr_t instruction,
                      const PluginCall& call) noexcept;

}  // namespace hv::core
