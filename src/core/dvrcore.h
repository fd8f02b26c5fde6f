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
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <hvcore/event.h>

#include "core/memory_monitor.h"
#include "log/log_level.h"
#include "search/search_handler.h"

class Plugin;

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

  explicit DvrCore(const std::string& exePath);
  DvrCore(const DvrCore&) = delete;
  DvrCore& operator=(const DvrCore&) = delete;
  ~DvrCore();

  // ---- lifecycle ----
  bool Init(int pipe);
  void Run();
  void Stop();  // any thread, any number of times

  // ---- event intake and queue ----
  static int eventReceiver(hv::core::EventParms* e, void* context);
  int pluginEvent(hv::core::EventParms& e);
  int queueEvent(hv::core::EventParms& e);
  int dropAudioVideoIf(const hv::core::EventParms& e);

  // ---- payload references ----
  void incRef(const char* data, unsigned pluginId);
  int decRef(const char* data, unsigned pluginId);

  // ---- dispatcher ----
  void dispatchEvents();

  // ---- plugins ----
  static std::vector<std::filesystem::path> getPiFiles(const std::filesystem::path& dir);
  void loadPlugins();
  void openPlugins();
  void closePlugins();
  void unloadPlugins();

  // ---- searches ----
  bool searchRequest(const hv::core::EventParms& request);

  // ---- parent IPC ----
  int ipcRequest(const hv::core::EventParms& e);
  void ipcSend();
  void ipcPostRead();
  void ipcReadComplete(const boost::system::error_code& error, std::size_t bytes);

  // ---- configuration ----
  static const std::string_view conffn;
  void loadConfig();
  void postConfig();
  void updateConfig(const hv::core::EventParms& e);

  // ---- memory monitor ----
  void memCheck(const boost::system::error_code& ec);
  void throttle(bool on);
  void memAlarm();

  // ---- logging ----
  int myLogMessage(LogLevel level, std::string_view text);
  void print(unsigned pluginNumber, unsigned level, std::string_view text) const;
  bool print(const hv::core::EventParms& e) const;
  int logLevel(unsigned pluginId) const;
  int logLevel(const hv::core::EventParms& e) const;

  // ---- crypto ----
  int handleCrypto(hv::core::EventParms& e) const;

  // ---- parent identity ----
  // The parent's file name and version as its identity packets gave them. The
  // I/O thread writes them, the configuration publisher reads them: both
  // under parentMutex, so a reader gets a consistent copy.
  struct ParentIdentity {
    std::string filename;
    std::string version;
  };
  ParentIdentity parentIdentity() const;

  // ---- members, in this order (destroyed in reverse) ----
  std::string machineId;
  // -1: not set. Written by the configuration, read lock-free by every logger.
  std::array<std::atomic<int32_t>, 256> logLevels;
  std::shared_ptr<Plugin> logPlugin;
  std::vector<std::shared_ptr<Plugin>> plugins;
  std::vector<std::shared_ptr<Plugin>> failedPlugins;
  std::unordered_map<unsigned, std::string> pluginNames;
  boost::asio::io_context ioContext;
  boost::asio::steady_timer memTimer;
  boost::asio::generic::stream_protocol::socket ipcSocket;
  std::deque<IpcBuffer> ipcWriteQueue;
  IpcReadBuffer ipcReadBuffer;
  std::mutex queueMutex;
  std::condition_variable queueCond;
  std::deque<hv::core::EventParms> eventQueue;
  SearchHandler searchHandler;
  std::string exePath;
  std::string productFamily;
  std::string productVersion;
  std::string parentFilename;
  std::string parentVersion;
  mutable std::mutex parentMutex;  // guards parentFilename and parentVersion
  bool colourLog;
  std::atomic<bool> background;  // set once by the IPC thread, read by every logger
  mutable std::mutex printMutex;
  std::atomic<bool> stopping;
  bool throttlingEnabled;
  std::atomic<bool> throttling;  // written by the I/O thread, read by every producer
  std::chrono::steady_clock::time_point lowMemorySince;
  hv::core::MemCheckState memState;  // the memory monitor's, I/O thread only
};

// The single core object; null until it has been constructed.
DvrCore* GetCore();

namespace hv::core {
// Publishes the core object for GetCore(). The entry point calls it right after
// construction; tests that build their own core do the same.
void setCore(DvrCore* core);
}  // namespace hv::core

// Exported hooks for device-configuration parsing and profiling.
void StartMonitor(const char*);
void EndMonitor();
int parseDeviceConfig(const hv::core::EventParms&);
