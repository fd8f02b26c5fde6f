// A core object whose executable directory is a fresh temporary directory:
// plugins are installed beside it as real libraries, and its console is
// captured.
#pragma once

#include <gtest/gtest.h>
#include <hvcore/memstats.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/dvrcore.h"
#include "events/checked_refs.h"
#include "log/console.h"
#include "plugins/plugin.h"
#include "support/core_access.h"
#include "support/probe.h"
#include "support/record.h"
#include "support/wait_until.h"
#include "support/work_dir.h"

class CoreWithPlugins : public ::testing::Test {
protected:
  void SetUp() override {
    probe::reset();
    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    savedOut = hv::core::consoleOut;
    hv::core::consoleOut = out;
    core = std::make_unique<DvrCore>((dir.path() / "hvcore").string());
    hv::core::setCore(core.get());
  }
  void TearDown() override {
    destroyCore();
    if (out == nullptr) return;  // a subclass skipped the test before SetUp took the console
    hv::core::consoleOut = savedOut;
    std::fclose(out);
  }
  void destroyCore() {
    if (core) hv::test::giveBackQueued(*core);  // records nobody dispatched
    core.reset();
    hv::core::setCore(nullptr);
    // Checked mode knows the blocks the test's plugins kept and never gave back.
    if (hv::core::checked::on()) hv::core::checked::reclaimAll();
  }
  // Installs a built test plugin as plugins/<name> (or another relative path).
  void install(const std::string& relative, const char* library) {
    dir.install(relative.find('/') == std::string::npos ? "plugins/" + relative : relative, library);
  }
  // A plugin with this identifier, installed as plugins/<name> or at a relative path.
  TpConfig& plugin(const std::string& name, uint32_t identifier, const char* library = LIB_TP_FULL) {
    install(name, library);
    TpConfig& cfg = probe::config(std::filesystem::path(name).filename().string());
    cfg.info.identifier = identifier;
    return cfg;
  }
  // Everything written so far. Reads at explicit offsets, so that the core
  // may go on writing from other threads meanwhile.
  std::string console() {
    std::fflush(out);
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::pread(fileno(out), buf, sizeof buf, static_cast<off_t>(s.size()))) > 0) {
      s.append(buf, static_cast<size_t>(n));
    }
    return s;
  }
  // Polls the console until it shows `text`; false after `limit`.
  bool waitForConsole(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (console().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }
  std::vector<std::string> listed() const {
    std::vector<std::string> names;
    for (const auto& p : hv::test::loadedPlugins(*core)) names.push_back(p->name);
    return names;
  }

  probe::TempDir dir;
  std::unique_ptr<DvrCore> core;
  std::FILE* out = nullptr;
  std::FILE* savedOut = nullptr;
};

// The same, running: Init with one end of a socket pair as the parent's pipe,
// then Run on a thread of its own until stop().
class RunningCore : public CoreWithPlugins {
protected:
  void TearDown() override {
    if (runner.joinable()) stop();
    if (parent >= 0) ::close(parent);
    CoreWithPlugins::TearDown();
  }
  // Starts the core and waits until the named plugins are open.
  // `awaitConfig` false: the run is expected to end before it publishes its
  // configuration.
  void start(const std::vector<std::string>& opened, bool awaitConfig = true) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    parent = fds[1];
    ASSERT_TRUE(core->Init(fds[0]));
    runner = std::thread([this] {
      core->Run();
      runReturned = true;
    });
    for (const auto& name : opened) ASSERT_TRUE(probe::waitForCount(name, "Open", 1)) << name;
    // core.xml is written once the start-up configuration document is queued:
    // from then on, what the test sends comes after it.
    if (awaitConfig) {
      ASSERT_TRUE(hv::test::waitUntil([this] { return std::filesystem::exists(workDir.path() / "core.xml"); }));
      // Two start-up lines come from other threads at their own pace: the memory
      // monitor's limits (I/O thread) and the first status line (the
      // dispatcher's first pass). Wait until both have been delivered, so that
      // neither lands in the middle of a test's counts.
      if (core->logLevel(0u) <= Info) {
        ASSERT_TRUE(waitForConsole("memory limits, throttling:")) << console();
        // Printed, and queued once the check that printed it has returned.
        auto checked = std::make_shared<std::promise<void>>();
        hv::test::onIoThread(*core, [checked] { checked->set_value(); });
        ASSERT_EQ(checked->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
        ASSERT_TRUE(waitForConsole("InQ:")) << console();
        // The dispatcher holds the core's reference to the record it took while
        // its status step runs: an empty queue with no such reference left
        // means the status line was queued and has gone through.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!hv::test::startupSettled(*core)) {
          ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "start-up records never went through";
          std::this_thread::yield();
        }
      }
    }
  }
  void stop() {
    core->Stop();
    runner.join();
  }
  // Stop, and wait a bounded time for Run to return: false when it has not
  // (the runner is then left running).
  bool stopWithin() {
    core->Stop();
    if (!hv::test::waitUntil([this] { return runReturned.load(); })) return false;
    runner.join();
    return true;
  }
public:
  // A record as a plugin sends it through its callback.
  static int send(hv::core::EventParms e) { return DvrCore::eventReceiver(&e, nullptr); }
  static hv::core::EventParms record(const hv::test::RecordFields& f) { return hv::test::record(f); }
  // Waits until every record queued so far has been delivered: a watchdog for
  // plugin `deviceId` reaches that plugin alone, after them.
  static void drain(uint32_t deviceId, const std::string& plugin) {
    auto watchdogs = [&](const std::vector<probe::Note>& all) {
      return std::count_if(all.begin(), all.end(), [&](const probe::Note& n) {
        return n.plugin == plugin && n.what == "OnEvent" && n.value == hv::core::kWatchdog;
      });
    };
    const auto seen = watchdogs(probe::notes());
    ASSERT_EQ(send(record({.type = hv::core::kWatchdog, .deviceId = deviceId})), 0);
    ASSERT_TRUE(probe::waitFor([&](const auto& all) { return watchdogs(all) > seen; }));
  }

  // Gives a payload back as the plugin with this identifier does: a decref record.
  static void giveBack(const char* payload, uint32_t identifier) {
    hv::core::EventParms back = record({.type = hv::core::kDecref, .deviceId = identifier});
    back.data = payload;
    ASSERT_EQ(send(back), 0);
  }
  // Gives back every payload the plugin kept (one that answers "kept" to each
  // delivery), including what it is delivered meanwhile, until nothing new
  // arrives: a test's keeper leaves nothing behind.
  static void giveBackAllKept(uint32_t identifier, const std::string& plugin) {
    for (std::size_t given = 0;;) {
      std::vector<const char*> kept;
      for (const auto& n : probe::notes(plugin, "OnEvent")) {
        if (n.data != nullptr) kept.push_back(n.data);  // the drain's watchdogs carry none
      }
      if (given == kept.size()) return;
      for (; given < kept.size(); ++given) giveBack(kept[given], identifier);
      drain(identifier, plugin);
    }
  }

protected:
  hv::test::ScopedWorkDir workDir;  // where the core reads and writes core.xml
  std::thread runner;
  std::atomic<bool> runReturned{false};
  int parent = -1;
};
