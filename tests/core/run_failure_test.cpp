// Run ending because one of its steps failed: the shutdown still runs in order
// and the failure stays visible to the entry point.
#include <gtest/gtest.h>

#include <cstdio>

#include "log/console.h"
#include "support/running_core.h"

namespace {

using RunFailure = RunningCore;

// The console cannot be written: the run's first line fails, and so does
// every line of the failure handler and the shutdown.
TEST_F(RunFailure, ABrokenConsoleEndsTheRunInOrderAndMarksItFailed) {
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  hv::core::consoleOut = full;
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("Cam.so", 0x00030000);
  start({"LogPI.so"}, /*awaitConfig=*/false);

  const bool returned = hv::test::waitUntil([this] { return runReturned.load(); });
  hv::core::consoleOut = out;
  std::fclose(full);
  ASSERT_TRUE(returned);
  runner.join();
  EXPECT_TRUE(core->runFailed.load());
  EXPECT_TRUE(core->stopping.load());
  EXPECT_TRUE(probe::notes("Cam.so", "Load").empty()) << "the run failed before loading";
  EXPECT_EQ(probe::order("Close"), std::vector<std::string>{"LogPI.so"});
  EXPECT_EQ(probe::order("Unload"), std::vector<std::string>{"LogPI.so"});
}

// A requested stop is not a failure.
TEST_F(RunFailure, AStoppedRunIsNotMarkedFailed) {
  plugin("plugins/LogPI.so", 0x00100000);
  plugin("Cam.so", 0x00030000);
  start({"LogPI.so", "Cam.so"});
  ASSERT_TRUE(stopWithin());
  EXPECT_FALSE(core->runFailed.load());
}

}  // namespace
