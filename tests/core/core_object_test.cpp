#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <latch>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/core_parts.h"
#include "core/dvrcore.h"
#include "log/console.h"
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
  EXPECT_EQ(core.exePath, "/opt/hv/hvcore");
  EXPECT_EQ(core.productFamily, "Halvoris");
  EXPECT_EQ(core.productVersion, "26.0.1.0");
  EXPECT_TRUE(core.machineId.empty());
  for (const auto& level : core.logLevels) EXPECT_EQ(level.load(), -1);
  ASSERT_EQ(core.pluginNames.size(), 1u);
  EXPECT_EQ(core.pluginNames.at(0), "core");
  EXPECT_TRUE(core.colourLog);
  EXPECT_FALSE(core.background.load());
  EXPECT_FALSE(core.stopping.load());
  EXPECT_TRUE(core.throttlingEnabled);
  EXPECT_FALSE(core.throttling.load());
  EXPECT_EQ(core.lowMemorySince, std::chrono::steady_clock::time_point::max());
  EXPECT_FALSE(core.ipcSocket.is_open());
  EXPECT_EQ(core.ipcReadBuffer.fill, 0u);
  EXPECT_EQ(core.memTimer.expiry(), std::chrono::steady_clock::time_point{});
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
  EXPECT_TRUE(core.stopping.load());
  core.Stop();
  EXPECT_TRUE(core.stopping.load());
  hv::core::setCore(nullptr);
}

}  // namespace

namespace {

// A handler that throws on the I/O thread is reported at Critical and the core
// stops in order instead of losing its I/O thread silently.
TEST(CoreObject, IoThreadFailureIsLoggedAndStopsTheCore) {
  hv::test::ScopedWorkDir workDir;
  DvrCore core("/x");
  core.colourLog = false;
  std::FILE* out = std::tmpfile();
  std::FILE* saved = hv::core::consoleOut;
  hv::core::consoleOut = out;
  hv::core::setCore(&core);
  Parent parent(core);
  boost::asio::post(core.ioContext, [] { throw std::runtime_error("boom"); });
  std::thread runner([&] { core.Run(); });
  runner.join();  // returns only because the failure stopped the core
  hv::core::consoleOut = saved;
  hv::core::setCore(nullptr);
  std::fflush(out);
  std::rewind(out);
  std::string text(4096, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), out));
  std::fclose(out);
  EXPECT_TRUE(core.stopping.load());
  EXPECT_TRUE(core.parts->run.hasFailed()) << "a failure, not a requested stop";
  EXPECT_NE(text.find(" core I/O thread failed: boom\n"), std::string::npos) << text;
}

}  // namespace
