// The test kit's state, shared by its parts: the core it hosts, the scratch
// directory, and what the kit's own plugin has received. The test thread calls
// the Kit; the core's threads call the kit plugin's entry points.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/plugin.h>
#include <hvcore/testkit.h>

#include "core/mutex.h"
#include "core/thread_annotations.h"

#if defined(__clang__)
// Complete for the lock order of the kit's mutex below, which names the
// core's queueMutex; only the thread-safety analysis reads it.
#include "core/dvrcore.h"
#else
class DvrCore;
#endif

namespace hv::testkit {

// A search result the kit holds a reference to until the test lets it go.
struct HeldResult {
  Event event;
  const char* payload = nullptr;  // the core's block, null for a result without payload
};

struct SearchState {
  std::deque<HeldResult> arrived;  // not taken by the test yet
  const char* taken = nullptr;     // the result the test took last, still held
};

// A search the kit was asked, between the test and the search thread; guarded
// by the kit's mutex, the request constant once published.
struct AskedState {
  Event request;
  std::deque<Record> outbox;  // handed over by the test, not sent yet
  std::deque<int> answers;    // the callback's answers, in order
  bool finished = false;
};

struct Kit::Impl {
  Options options;
  std::filesystem::path dir;
  std::filesystem::path previousDir;
  std::string pluginFile;  // the plugin's file name in plugins/
  bool pluginIsLogPlugin = false;

  std::unique_ptr<DvrCore> core;
  std::FILE* console = nullptr;
  std::FILE* savedConsole = nullptr;
  uint64_t savedLimit = 0;
  unsigned (*savedResidentBytes)() = nullptr;
  int parentFd = -1;
  std::string parentBuffer;  // bytes read from the pipe, not yet a whole request
  std::thread runner;
  std::atomic<bool> runReturned{false};
  bool started = false;
  bool stopped = false;
  bool abandoned = false;  // the core did not stop: it is left running
  Findings findings;
  Millis budget{0};  // of one delivery to the plugin, as in use (0: none)
  unsigned pluginId = 0;
  bool pluginOpen = false;  // start() found the plugin loaded and open
  // Every plugin id's references before the core started: what a run leaves
  // behind is measured against them.
  std::array<uint32_t, 256> heldBefore{};

  // Set by the kit plugin's Load on the main thread before anything is
  // delivered; read afterwards.
  hv::core::EventCallback callback = nullptr;
  uint32_t kitIdentifier = hv::core::kNoDevice;
  uint32_t settleSent = 0;  // test thread only: the last settling marker sent

  // Guards everything below; the kit plugin's entry points and the test
  // thread meet here. Never held across a call into the core, nor when the
  // core's queueMutex is taken (that one is taken alone).
  mutable hv::core::Mutex mutex ACQUIRED_AFTER(DvrCore::queueMutex);
  std::condition_variable arrived;
  std::vector<Event> events GUARDED_BY(mutex);  // not log lines, not search results
  std::size_t nextEvent GUARDED_BY(mutex) = 0;  // the next of the plugin's events next() looks at
  std::vector<LogLine> logs GUARDED_BY(mutex);
  std::size_t configsFromCore GUARDED_BY(mutex) = 0;
  uint64_t settleSeen GUARDED_BY(mutex) = 0;
  bool settledEmpty GUARDED_BY(mutex) = false;  // the queue was empty when marker settleSeen arrived
  std::map<uint32_t, SearchState> searches GUARDED_BY(mutex);
  uint32_t nextSearch GUARDED_BY(mutex) = 1;
  // The AskedState each points to is guarded by the mutex too.
  std::vector<std::shared_ptr<AskedState>> asked GUARDED_BY(mutex);
  std::size_t nextAsked GUARDED_BY(mutex) = 0;
  bool closing GUARDED_BY(mutex) = false;  // the kit plugin is closed: asked searches end

  // Deliveries from the kit plugin; the answer is OnEvent's (1: kept).
  int32_t deliver(const hv::core::EventParms& e) EXCLUDES(mutex);
  // The kit plugin's Close: every result still held goes back, every asked
  // search ends.
  void giveBackAll() EXCLUDES(mutex);
  // The kit plugin's OnSearch, on the search thread.
  void answerSearch(const hv::core::AsyncEvent& request) EXCLUDES(mutex);
  // Gives back one payload reference of the kit's.
  void giveBack(const char* payload) EXCLUDES(mutex);

  // Lifecycle parts.
  void layOut();
  bool waitForStart();
  void shutdown();
  void collectFindings();
  void collectOverBudget();
  void releaseCore();
  bool fail(const std::string& what);

  template <class Pred>
  bool waitLocked(hv::core::UniqueLock& lock, Millis timeout, Pred done) REQUIRES(mutex) {
    return lock.waitFor(arrived, timeout, std::move(done));
  }
};

// The one kit running in this process, for the kit plugin's entry points.
extern std::atomic<Kit::Impl*> activeKit;

Event copyEvent(const hv::core::EventParms& e);
// A record as the test described it; the sender's identifier is the caller's.
hv::core::EventParms fromRecord(const Record& r);
// Everything written to the console file so far; the core may go on writing.
std::string readConsole(std::FILE* file);

}  // namespace hv::testkit

// Called by the kit plugin (hvcore-testkit/KitPI.so), which resolves them
// against this library as plugins resolve the core's services.
extern "C" {
int32_t hvTestkitLoad(const hv::core::LoadIn* in, hv::core::PluginInfo* info);
int32_t hvTestkitClose();
int32_t hvTestkitOnEvent(const hv::core::EventParms* e);
int32_t hvTestkitOnSearch(const hv::core::AsyncEvent* request);
}
