// Init, Run and Stop: start-up and shutdown on the main thread, the I/O thread's
// loop, and the stop request from any thread.
#include <cxxabi.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <csignal>
#include <exception>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/core_parts.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/io_members.h"
#include "core/privileges.h"
#include "core/sanitizers.h"
#include "crypto/machine_id.h"
#include "log/log.h"
#include "plugins/plugin.h"

bool DvrCore::Init(int pipe) {
  // Before the identity changes: the identification script may need root.
  machineId = hv::crypto::getMachineId();
  ::umask(077);
  // Before the pipe and any plugin: everything after runs with the parent's rights.
  if (!hv::core::takeParentIdentity()) return false;

  if (pipe != -1) {
    try {
      ipcSocket->assign(boost::asio::generic::stream_protocol(AF_UNIX, 0), pipe);
      parts->pipe.opened();
    } catch (const std::exception&) {
      logSev<Critical>("failed to open ipc pipe");
      return false;
    }
  }

  // The log plugin comes first so that it can store everything that follows;
  // a failure to load or open it stays recorded in the plugin object.
  const auto logPath = std::filesystem::path(exePath).parent_path() / "plugins" / "LogPI.so";
  logPlugin = Plugin::CreateAndLoad(logPath, &DvrCore::eventReceiver, machineId);
  logPlugin->Open();
  return true;
}

void DvrCore::Stop() {
  stopping.store(true);
  // A search thread pacing behind a result that its holder keeps until its own
  // Unload would hold that Unload back for ever.
  searchHandler.stopAdmission();
  // The memory monitor re-arms memTimer on the I/O thread; cancelling there too
  // keeps the timer single-threaded whoever calls Stop.
  boost::asio::post(*ioContext, [this] { memTimer->cancel(); });
  { hv::core::LockGuard lock(queueMutex); }
  queueCond.notify_one();
}

namespace {

// Runs the I/O context until it is stopped. An error escaping a handler must not
// end the thread silently: it is logged and the core stops in order. So does a
// plugin ending the thread inside an IPC answer (reported where it happened):
// nothing would read the channel, check memory or take a stop signal again.
HV_CATCHES_THREAD_END void runIo(DvrCore& core) {
  const hv::core::CoreThreadScope thread(hv::core::CoreThread::kIo);
  for (;;) {
    try {
      core.ioContext->run();
      return;
    } catch (const abi::__forced_unwind&) {
      core.parts->run.failed();
      core.Stop();
      throw;
    } catch (const std::exception& ex) {
      logSevNothrow<Critical>("I/O thread failed: {}", ex.what());
    } catch (...) {
      logSevNothrow<Critical>("I/O thread failed: unknown error");
    }
    core.parts->run.failed();
    core.Stop();
  }
}

// The I/O thread, stopped and joined however Run is left: also when a plugin
// ends the main thread inside Close or Unload, whose unwinding passes here.
struct IoThread {
  DvrCore& core;
  std::thread thread;
  ~IoThread() {
    core.ioContext->stop();
    if (thread.joinable()) thread.join();
  }
};

void stopInOrder(DvrCore& core) {
  logSevNothrow<Info>("core stopping");
  core.closePlugins();
  core.unloadPlugins();
}

}  // namespace

HV_CATCHES_THREAD_END void DvrCore::Run() {
  const hv::core::CoreThreadScope mainThread(hv::core::CoreThread::kMain);
  boost::asio::signal_set signals(*ioContext);
  IoThread io{*this, {}};
  try {
    signals.add(SIGINT);
    signals.add(SIGTERM);
    signals.add(SIGQUIT);
    signals.async_wait([this](const boost::system::error_code& ec, int) {
      if (!ec) Stop();
    });

    loadConfig();  // before any thread or plugin reads the levels or the throttling switch
    // The memory state at start-up, queued before any check can change it.
    if (throttlingEnabled) memAlarm();
    io.thread = std::thread(runIo, std::ref(*this));
    // The timer starts expired, so the first check runs at once. Armed on the
    // I/O thread, like every other operation on memTimer.
    boost::asio::post(*ioContext, [this] {
      memTimer->async_wait([this](const boost::system::error_code& ec) { memCheck(ec); });
    });
    logSev<Info>("core {} {} started", productFamily, productVersion);
    // The socket belongs to the I/O thread. Without a pipe this first read
    // fails at once and stops the core.
    boost::asio::post(*ioContext, [this] { ipcPostRead(); });

    loadPlugins();
    openPlugins();
    postConfig();
    dispatchEvents();
  } catch (const abi::__forced_unwind&) {
    // A plugin ended this thread inside a call (reported where it happened).
    // Its unwinding cannot be stopped, only delayed: the plugins are closed and
    // unloaded first; what is still queued is not delivered. main() then exits
    // with the run's failure.
    parts->run.failed();
    Stop();
    stopInOrder(*this);
    throw;
  } catch (const std::exception& ex) {
    // The failure may be the console itself: nothing here may throw again.
    parts->run.failed();
    logSevNothrow<Critical>("core run failed: {}", ex.what());
    Stop();
    // Deliver what is still queued before shutting down, as after any stop.
    try {
      dispatchEvents();
    } catch (const std::exception& again) {
      logSevNothrow<Critical>("core run failed: {}", again.what());
    }
  }

  stopInOrder(*this);
}
