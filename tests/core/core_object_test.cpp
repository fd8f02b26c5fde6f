#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <thread>
#include <vector>


#include "core/dvrcore.h"
#include "log/console.h"
#include "support/core_access.h"
#include "support/work_dir.h"

namespace {

// A parent's end of the pipe that stays open for the test: without a pipe a
// running core stops by itself at once.
struct Parent {
  int fds[2] = {-1, -1};
  explicit Parent(DvrCore& core) {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_TRUE(core.Init(fds[0]));
  }
  ~Parent() { ::close(fds[1]); }
};

TEST(CoreObject, InitialValues) {
  DvrCore core("/opt/hv/hvcore");
  EXPECT_EQ(hv::test::settings(core).exePath, "/opt/hv/hvcore");
  EXPECT_EQ(hv::test::settings(core).productFamily, "Halvoris");
  EXPECT_EQ(hv::test::settings(core).productVersion, "26.0.1.0");
  EXPECT_TRUE(hv::test::settings(core).machineId.empty());
  EXPECT_EQ(hv::test::storedLevels(core), std::vector<int32_t>(256, -1));
  const auto names = hv::test::pluginNames(core);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.at(0), "core");
  EXPECT_TRUE(hv::test::settings(core).colourLog);
  EXPECT_FALSE(hv::test::switches(core).background);
  EXPECT_FALSE(hv::test::switches(core).stopping);
  EXPECT_TRUE(hv::test::settings(core).throttlingEnabled);
  EXPECT_FALSE(hv::test::switches(core).throttling);
  const hv::test::IoState io = hv::test::ioState(core);
  EXPECT_EQ(io.lowMemorySince, std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(io.pipeOpen);
  EXPECT_EQ(io.readFill, 0u);
  EXPECT_EQ(io.memTimerExpiry, std::chrono::steady_clock::time_point{});
  EXPECT_EQ(DvrCore::conffn, "core.xml");
}

TEST(CoreObject, GetCoreFollowsSetCore) {
  hv::core::setCore(nullptr);
  EXPECT_EQ(GetCore(), nullptr);
  DvrCore core("/x");
  hv::core::setCore(&core);
  EXPECT_EQ(GetCore(), &core);
  hv::core::setCore(nullptr);
}

TEST(CoreObject, ExportedHooksDoNothing) {
  StartMonitor("x");
  EndMonitor();
  EXPECT_EQ(parseDeviceConfig(hv::core::makeEvent()), 0);
}

// Stop from several threads at once, twice each, while Run is dispatching:
// Run returns once and the core stays stopped.
TEST(CoreObject, StopFromAnyThreadAnyNumberOfTimes) {
  hv::test::ScopedWorkDir workDir;
  DvrCore core("/x");
  hv::core::setCore(&core);
  Parent parent(core);
  std::thread runner([&] { core.Run(); });
  std::latch go(3);
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 3; ++i)
    stoppers.emplace_back([&] {
      go.arrive_and_wait();
      core.Stop();
      core.Stop();
    });
  for (auto& t : stoppers) t.join();
  runner.join();
  EXPECT_TRUE(hv::test::switches(core).stopping);
  core.Stop();
  EXPECT_TRUE(hv::test::switches(core).stopping);
  hv::core::setCore(nullptr);
}

}  // namespace

namespace {

// A handler that throws on the I/O thread is reported at Critical and the core
// stops in order instead of losing its I/O thread silently.
TEST(CoreObject, IoThreadFailureIsLoggedAndStopsTheCore) {
  hv::test::ScopedWorkDir workDir;
  DvrCore core("/x");
  hv::test::setColour(core, false);
  std::FILE* out = std::tmpfile();
  std::FILE* saved = hv::core::consoleOut;
  hv::core::consoleOut = out;
  hv::core::setCore(&core);
  Parent parent(core);
  hv::test::onIoThread(core, [] { throw std::runtime_error("boom"); });
  std::thread runner([&] { core.Run(); });
  runner.join();  // returns only because the failure stopped the core
  hv::core::consoleOut = saved;
  hv::core::setCore(nullptr);
  std::fflush(out);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_TRUE(hv::test::switches(core).stopping);
  EXPECT_TRUE(hv::test::switches(core).runFailed) << "a failure, not a requested stop";
  EXPECT_NE(text.find(" core I/O thread failed: boom\n"), std::string::npos) << text;
}

}  // namespace
