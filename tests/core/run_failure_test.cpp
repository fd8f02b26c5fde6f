// Run ending because one of its steps failed: the shutdown still runs in order
// and the failure stays visible to the entry point. A console that cannot be
// written is no such failure.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <stdexcept>


#include "log/console.h"
#include "support/core_access.h"
#include "support/process.h"
#include "support/running_core.h"

namespace {

using RunFailure = RunningCore;

// The I/O thread's handler fails: the core stops, delivers and shuts down in
// order, and says the run failed.
TEST_F(RunFailure, AFailingStepEndsTheRunInOrderAndMarksItFailed) {
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("Cam.so", 0x00030000);
  start({"LogPI.so", "Cam.so"});
  hv::test::onIoThread(*core, [] { throw std::runtime_error("broken step"); });

  ASSERT_TRUE(hv::test::waitUntil([this] { return runReturned.load(); }));
  runner.join();
  EXPECT_TRUE(hv::test::switches(*core).runFailed);
  EXPECT_TRUE(hv::test::switches(*core).stopping);
  EXPECT_NE(console().find("I/O thread failed: broken step"), std::string::npos) << console();
  EXPECT_EQ(probe::order("Close"), (std::vector<std::string>{"Cam.so", "LogPI.so"}));
  EXPECT_EQ(probe::order("Unload"), (std::vector<std::string>{"Cam.so", "LogPI.so"}));
}

// The I/O thread is ended inside a handler (as a plugin's OnIpcResult could):
// nothing would read the parent's pipe or take a stop signal again, so the
// core stops in order and says the run failed.
TEST_F(RunFailure, AnEndedIoThreadEndsTheRunInOrderAndMarksItFailed) {
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("Cam.so", 0x00030000);
  start({"LogPI.so", "Cam.so"});
  hv::test::onIoThread(*core, [] { ::pthread_exit(nullptr); });

  ASSERT_TRUE(hv::test::waitUntil([this] { return runReturned.load(); }));
  runner.join();
  EXPECT_TRUE(hv::test::switches(*core).runFailed);
  EXPECT_EQ(probe::order("Close"), (std::vector<std::string>{"Cam.so", "LogPI.so"}));
  EXPECT_EQ(probe::order("Unload"), (std::vector<std::string>{"Cam.so", "LogPI.so"}));
}

// A plugin ends the main thread, the dispatcher's, inside OnEvent: the real
// process says so, stops in order and exits with the run's failure (left to
// end with the thread, it would exit with 0).
TEST(RunFailureProcess, APluginEndingTheMainThreadExitsWithTheRunsFailure) {
  probe::TempDir dir;
  std::filesystem::copy_file(HVCORE_EXE, dir.path() / "hvcore");
  dir.install("plugins/ExitEventPI.so", LIB_MISTAKES);
  hv::test::Process p({HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
  const std::string out = p.all();
  EXPECT_EQ(p.exitCode(), 3) << out;
  EXPECT_NE(out.find("4b:ExitEventPI ended the core's main thread inside OnEvent, which would stop all routing"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("Unloading 4b:ExitEventPI"), std::string::npos) << out;
}

// Every console line of the run is lost, the start-up's included: the core
// loads, opens and serves as with a working console and stops on request.
TEST_F(RunFailure, ABrokenConsoleNeitherStopsNorFailsTheRun) {
  std::FILE* full = std::fopen("/dev/full", "w");
  if (full == nullptr) GTEST_SKIP() << "/dev/full is not available";
  hv::core::consoleOut = full;
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("Cam.so", 0x00030000);
  start({"LogPI.so", "Cam.so"}, /*awaitConfig=*/false);
  ASSERT_TRUE(hv::test::waitUntil([this] { return std::filesystem::exists(workDir.path() / "core.xml"); }));
  drain(0x00030000, "Cam.so");
  const bool stopped = stopWithin();
  hv::core::consoleOut = out;
  std::fclose(full);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(hv::test::switches(*core).runFailed);
  EXPECT_GT(hv::test::droppedConsoleLines(*core), 0u);
  EXPECT_EQ(probe::order("Close"), (std::vector<std::string>{"Cam.so", "LogPI.so"}));
  // The log plugin still got every line the console lost.
  EXPECT_FALSE(probe::notes("LogPI.so", "OnEvent").empty());
}

// A requested stop is not a failure.
TEST_F(RunFailure, AStoppedRunIsNotMarkedFailed) {
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("Cam.so", 0x00030000);
  start({"LogPI.so", "Cam.so"});
  ASSERT_TRUE(stopWithin());
  EXPECT_FALSE(hv::test::switches(*core).runFailed);
}

}  // namespace
