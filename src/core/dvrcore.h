// The single core object. Every subsystem contributes members; each member
// function is defined in the folder of the subsystem it belongs to.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <hvcore/event.h>

#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "log/log_level.h"
#include "routing/record_ring.h"
#include "search/search_handler.h"

class Plugin;

namespace boost::asio {
class io_context;
}
namespace boost::system {
class error_code;
}

namespace hv::core {
enum class RefVia : uint8_t;  // events/checked_refs.h
struct CoreParts;             // core/core_parts.h
class MemTimer;               // core/io_members.h
class IpcSocket;              // core/io_members.h
}  // namespace hv::core

class DvrCore {
public:
  // One buffer waiting to be written to the parent.
  struct IpcBuffer {
    std::unique_ptr<char[]> bytes;
    std::size_t length = 0;
  };
  struct IpcReadBuffer {
    std::array<char, 65536> bytes;
    unsigned fill = 0;
  };

  // Operations, one contract each: the thread that may call it, the locks it
  // takes, its result. "Any thread" includes plugin threads inside the event
  // callback. The lock order of the whole process is in the README.

  // Members at their defaults; no input or output.
  explicit DvrCore(const std::string& exePath);
  DvrCore(const DvrCore&) = delete;
  DvrCore& operator=(const DvrCore&) = delete;
  // Main thread, after Run: frees unsent IPC buffers, reports payload blocks
  // still alive, then destroys the members in reverse order.
  ~DvrCore();

  // ---- lifecycle ----
  // Main thread, once: adopts the pipe, loads and opens the log plugin; false
  // when the identity step fails or the pipe cannot be adopted.
  bool Init(int pipe);
  // Main thread: set-up, the dispatcher, then the shutdown; returns after a
  // stop, with runFailed set when a step failed instead.
  void Run();
  // Any thread, any number of times; returns at once. Takes queueMutex and the
  // search registry's locks briefly.
  void Stop() EXCLUDES(queueMutex);

  // ---- event intake and queue ----
  // The plugin callback. Any thread; never throws: a failure answers by
  // record (kCryptoFailed, kQueryFailed for a query, else kRefused).
  static int eventReceiver(hv::core::EventParms* e, void* context);
  // Any thread: serves a control record or routes an ordinary one; the
  // callback's result code. A search thread may block in result admission.
  int pluginEvent(hv::core::EventParms& e);
  // Any thread: copies the record into a counted block and the queue, under
  // queueMutex for the append only; kQueued, or kRefused (stored result not admitted).
  int queueEvent(hv::core::EventParms& e) EXCLUDES(queueMutex, printMutex, parentMutex);
  // Any thread, lock-free: kThrottled when live video/audio is dropped, else 0.
  int dropAudioVideoIf(const hv::core::EventParms& e);

  // ---- payload references ----
  // Any thread, lock-free.
  void incRef(const char* data, unsigned pluginId);
  // Any thread; lock-free unless it frees the block (then the search
  // registry's locks). Returns 0. A plugin's direct call.
  int decRef(const char* data, unsigned pluginId);
  // decRef with how the reference came back, for the checked mode's reports.
  int releaseRef(const char* data, unsigned pluginId, hv::core::RefVia via);

  // ---- dispatcher ----
  // Main thread only. queueMutex only to wait and remove, never across a
  // plugin call; returns once stopping is set and the queue is empty.
  void dispatchEvents() EXCLUDES(queueMutex);

  // ---- plugins ----
  // Any thread, no shared state: the plugin files to load, in load order.
  static std::vector<std::filesystem::path> getPiFiles(const std::filesystem::path& dir);
  // Main thread only, in this order. Each change to plugins or pluginNames is
  // made under pluginListMutex (exclusive), never across a plugin call or a
  // log line.
  void loadPlugins();
  void openPlugins();
  void closePlugins();
  void unloadPlugins();  // also closes and unloads a log plugin outside the list, last

  // ---- searches ----
  // Any thread: true when the record is a search request (consumed). Takes
  // the registry mutex and pluginListMutex (shared) briefly.
  bool searchRequest(const hv::core::EventParms& request);

  // ---- parent IPC ----
  // Any thread: hands the request to the I/O thread; the callback's result.
  int ipcRequest(const hv::core::EventParms& e);
  // I/O thread only.
  void ipcSend();
  void ipcPostRead();
  void ipcReadComplete(const boost::system::error_code& error, std::size_t bytes);

  // ---- configuration ----
  static const std::string_view conffn;
  // Main thread, in Run's set-up, before any other thread reads the settings.
  void loadConfig();
  // Main thread (set-up, then as the dispatcher): builds, queues and saves
  // the document under the save lock (core_config.cpp), queueMutex for the
  // append only.
  void postConfig();
  // Main thread, as the dispatcher, for every record.
  void updateConfig(const hv::core::EventParms& e);

  // ---- memory monitor ----
  // I/O thread only (memAlarm also once on the main thread before the I/O
  // thread starts).
  void memCheck(const boost::system::error_code& ec);
  // I/O thread only, on the monitor's tick: names the plugin the dispatcher
  // has been inside too long (or with too deep a queue behind it), once when
  // such an episode starts and once when it ends. Takes no lock: it reads the
  // queue's published depth (core/counters.h).
  void watchDispatcher();
  void throttle(bool on);
  void memAlarm();

  // ---- logging ----
  // Any thread: logs a text of the core itself through the intake; the
  // intake's result.
  int myLogMessage(LogLevel level, std::string_view text);
  // Any thread: one console line (and the system-log copy of a critical one).
  // printMutex, then pluginListMutex (shared). Never fails for the console: a
  // line that cannot be written is dropped and counted, and the count is
  // reported once the console works again (or at exit).
  void print(unsigned pluginNumber, unsigned level, std::string_view text) const
      EXCLUDES(printMutex, queueMutex, parentMutex);
  // Any thread: threshold, console echo and, while stopping, the log plugin's
  // delivery. True when the record is wanted (the intake then queues it
  // unless the core is stopping); false when it is dropped.
  bool print(const hv::core::EventParms& e) const;
  // Any thread: the count of dropped console lines, if any, to the console or
  // else standard error; the destructor calls it.
  void reportDroppedConsoleLines() const noexcept EXCLUDES(printMutex, queueMutex, parentMutex);
  // Any thread, lock-free: the effective threshold of a slot or a sender.
  int logLevel(unsigned pluginId) const;
  int logLevel(const hv::core::EventParms& e) const;

  // ---- crypto ----
  // Any thread: serves the request into the caller's record and buffer.
  int handleCrypto(hv::core::EventParms& e) const;

  // ---- parent identity ----
  // The parent's file name and version as its identity packets gave them. The
  // I/O thread writes them, the configuration publisher reads them: both
  // under parentMutex, so a reader gets a consistent copy.
  struct ParentIdentity {
    std::string filename;
    std::string version;
  };
  // Any thread: a copy taken under parentMutex.
  ParentIdentity parentIdentity() const EXCLUDES(parentMutex, queueMutex, printMutex);
  // I/O thread: applies the body of an identity packet to the two strings and
  // the background switch.
  void applyIdentity(std::string_view body) EXCLUDES(parentMutex, queueMutex, printMutex);

  // ---- members ----
  // Declared in this order by design: members are destroyed in reverse, so
  // the order stays. Each member, or run of members, says who may touch it:
  //   constant after Init  written by the constructor, Init or Run's set-up
  //                        before any thread that reads it starts; read anywhere
  //   main thread only
  //   I/O thread only      set up on the main thread before the I/O thread starts
  //   plugin list          changed by the main thread under pluginListMutex
  //                        (exclusive); read by main freely, by others under it (shared)
  //   guarded by <mutex>     GUARDED_BY below; clang checks it (README)
  //   atomic, any thread
  //   any thread           the object does its own locking

  // What the implementation keeps beyond the design's members: the pipe's open
  // flag, the console's drop count, the memory check, the stall watch, the
  // dispatcher's signals and the run's outcome (core/core_parts.h). Built by the
  // constructor and never replaced; first, so that it outlives every member a
  // late log line or thread could still reach.
  std::unique_ptr<hv::core::CoreParts> parts;
  // constant after Init
  std::string machineId;
  // atomic, any thread. -1: not set. Written by the configuration on the main
  // thread, read lock-free by every logger.
  std::array<std::atomic<int32_t>, 256> logLevels;
  // constant after Init (the pointer). Closed and unloaded on the main thread;
  // other threads reach the plugin only through its call gate.
  std::shared_ptr<Plugin> logPlugin;
  // plugin list
  std::vector<std::shared_ptr<Plugin>> plugins;
  // main thread only
  std::vector<std::shared_ptr<Plugin>> failedPlugins;
  // plugin list
  std::unordered_map<unsigned, std::string> pluginNames;
  // The three I/O members are created by the constructor, each in its own
  // block, and never replaced or reset: held by pointer so that only the files
  // where I/O runs compile Asio (core/io_members.h has their types).
  // any thread: post from anywhere; run by the I/O thread.
  const std::unique_ptr<boost::asio::io_context> ioContext;
  // I/O thread only: memTimer (Stop posts its cancellation there), ipcSocket
  // (adopted by Init), ipcWriteQueue, ipcReadBuffer.
  const std::unique_ptr<hv::core::MemTimer> memTimer;
  const std::unique_ptr<hv::core::IpcSocket> ipcSocket;
  std::deque<IpcBuffer> ipcWriteQueue;
  IpcReadBuffer ipcReadBuffer;
  // guarded by queueMutex: eventQueue, and queueCond's waits (notified
  // after the lock is let go). Taken alone: the other locks are ACQUIRED_AFTER
  // it, and the operations above that take a lock EXCLUDE it.
  hv::core::Mutex queueMutex;
  std::condition_variable queueCond;
  hv::core::RecordRing<hv::core::EventParms> eventQueue GUARDED_BY(queueMutex);  // oldest first, unbounded
  // any thread: its own locks (the registry mutex before a provider's).
  SearchHandler searchHandler;
  // constant after Init: exePath from the constructor, the product identity
  // from loadConfig in Run's set-up.
  std::string exePath;
  std::string productFamily;
  std::string productVersion;
  // guarded by parentMutex, which is taken alone
  std::string parentFilename GUARDED_BY(parentMutex);
  std::string parentVersion GUARDED_BY(parentMutex);
  mutable hv::core::Mutex parentMutex ACQUIRED_AFTER(queueMutex);
  // constant after Init
  bool colourLog;
  // atomic, any thread: set once by the I/O thread, read by every logger.
  std::atomic<bool> background;
  // Console output, one line at a time; taken before pluginListMutex.
  mutable hv::core::Mutex printMutex ACQUIRED_AFTER(queueMutex, parentMutex);
  // atomic, any thread
  std::atomic<bool> stopping;
  // constant after Init (loadConfig in Run's set-up)
  bool throttlingEnabled;
  // atomic, any thread: written by the I/O thread, read by every producer.
  std::atomic<bool> throttling;
  // I/O thread only (the memory monitor)
  std::chrono::steady_clock::time_point lowMemorySince;

private:
  // Applies a Modules delta's log levels; true when a slot changed.
  bool applyModuleSettings(const hv::core::EventParms& e);
};

// The single core object; null until it has been constructed.
DvrCore* GetCore();

namespace hv::core {
// Publishes the core object for GetCore(). The entry point calls it right after
// construction; tests that build their own core do the same.
void setCore(DvrCore* core);
}  // namespace hv::core

// Exported hooks for device-configuration parsing and profiling. They are
// empty: device configuration is not parsed by this core, so parseDeviceConfig
// answers 0 for every record and the status line's cDev stays 0. They stay
// exported for plugins linked against them.
void StartMonitor(const char*);
void EndMonitor();
int parseDeviceConfig(const hv::core::EventParms&);
