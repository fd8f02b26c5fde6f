// The parent simulator and the core executable as processes: the core runs
// exactly as long as its parent's socket is open, and plugins talk to the
// parent through it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/probe.h"
#include "support/process.h"

namespace fs = std::filesystem;
using hv::test::Process;
using namespace std::chrono_literals;

namespace {

// A core installed in a directory of its own, with PingPI beside it.
class Parent : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
    dir.install("plugins/PingPI.so", LIB_PINGPI);
  }
  std::string core() const { return (dir.path() / "hvcore").string(); }
  probe::TempDir dir;
};

// PingPI's request at Open, as hvparent prints it: length 20, replyTag
// 0x02100000 (plugin id 0x21), kind 0x100, userWord 0xC0FFEE, "ping".
constexpr std::string_view kPingLine =
    "hvparent: request 20 bytes: 14 00 00 00 00 00 10 02 00 01 00 00 ee ff c0 00 70 69 6e 67\n";

TEST_F(Parent, HelpExplainsTheTool) {
  Process p({HVPARENT_EXE, "--help"});
  const std::string out = p.all();
  EXPECT_EQ(p.exitCode(), 0);
  for (const char* part : {"Usage: hvparent", "--echo", "--background", "stop packet", "bad request length", "Exit status"})
    EXPECT_NE(out.find(part), std::string::npos) << part;
}

// Identity, a plugin's request, the echoed answer routed back to the plugin,
// and SIGTERM turned into a stop packet: the core stops in order and
// hvparent exits with its status.
TEST_F(Parent, ARequestIsPrintedEchoedAndAnsweredAndSigtermStopsTheCore) {
  Process p({HVPARENT_EXE, "--echo", core()}, dir.path());
  ASSERT_TRUE(p.waitFor("answer 20 bytes: ping\n")) << p.all(1s);
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.exitCode(), 0);
  const std::string out = p.all();
  EXPECT_NE(out.find("pingpi\x1b[0m request sent: 0\n"), std::string::npos) << out;
  EXPECT_NE(out.find(kPingLine), std::string::npos) << out;
  EXPECT_NE(out.find("hvparent: SIGTERM: sending the core a stop packet\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0m core stopping\n"), std::string::npos) << out;
  EXPECT_LT(out.find("\x1b[0m core stopping\n"), out.find("hvparent: core exited with status 0\n")) << out;
  EXPECT_EQ(out.find("halvod ipc pipe disconnected"), std::string::npos) << out;
}

// Ctrl-C reaches hvparent's process group only; the core hears it as a stop
// packet. With --background the core has written no console line since it
// read the identity: neither the answer nor its stopping are shown.
TEST_F(Parent, CtrlCStopsTheCoreThroughHvparentAndBackgroundSilencesIt) {
  Process p({HVPARENT_EXE, "--background", "--echo", core()}, dir.path(), true);
  ASSERT_TRUE(p.waitFor(kPingLine)) << p.all(1s);
  ::kill(-p.pid(), SIGINT);
  EXPECT_EQ(p.exitCode(), 0);
  const std::string out = p.all();
  EXPECT_NE(out.find("hvparent: SIGINT: sending the core a stop packet\n"), std::string::npos) << out;
  EXPECT_NE(out.find("hvparent: core exited with status 0\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("answer 20 bytes"), std::string::npos) << out;
  EXPECT_EQ(out.find(" core stopping"), std::string::npos) << out;
}

// Without hvparent the core's socket ends: it logs the disconnect and exits.
TEST_F(Parent, TheCoreEndsWhenItsParentIsKilled) {
  Process p({HVPARENT_EXE, core()}, dir.path());
  ASSERT_TRUE(p.waitFor("pingpi\x1b[0m request sent: 0\n")) << p.all(1s);
  ::kill(p.pid(), SIGKILL);
  EXPECT_EQ(p.exitCode(), 128 + SIGKILL);
  // The core writes to the same pipe: its end means the core has ended.
  const std::string out = p.all();
  EXPECT_NE(out.find("\x1b[0m halvod ipc pipe disconnected\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\x1b[0m core stopping\n"), std::string::npos) << out;
}

TEST_F(Parent, ACoreWithoutAPipeStopsAtOnceAndExitsZero) {
  Process p({core()}, dir.path());
  EXPECT_EQ(p.exitCode(), 0);
  EXPECT_NE(p.all().find("\x1b[0m halvod ipc pipe disconnected\n"), std::string::npos) << p.all();
}

// A header announcing more than a packet may hold (or less than a header) is
// reported and what is buffered dropped, as the core does with its packets:
// hvparent keeps reading, prints and echoes the next request. The stand-in
// core resends its good request until the echo comes back, since the two
// writes may reach hvparent in one read.
TEST_F(Parent, ABadRequestLengthIsReportedAndReadingGoesOn) {
  const std::string script =
      "exec 3<&$1; "
      "printf '\\377\\377\\377\\377\\000\\000\\000\\000\\000\\001\\000\\000\\000\\000\\000\\000junk' >&3; "
      "n=0; while [ $n -lt 50 ]; do n=$((n+1)); "
      "printf '\\024\\000\\000\\000\\000\\000\\020\\002\\000\\001\\000\\000\\000\\000\\000\\000ping' >&3; "
      "[ \"$(timeout 1 dd bs=20 count=1 <&3 2>/dev/null | wc -c)\" -gt 0 ] && exit 0; done; exit 1";
  Process p({HVPARENT_EXE, "--no-identity", "--echo", "/bin/sh", "-c", script, "sh"});
  EXPECT_EQ(p.exitCode(), 0) << p.all();
  const std::string out = p.all();
  EXPECT_NE(out.find("hvparent: bad request length 4294967295: "), std::string::npos) << out;
  EXPECT_NE(out.find("hvparent: request 20 bytes: 14 00 00 00 00 00 10 02 00 01 00 00 00 00 00 00 70 69 6e 67\n"),
            std::string::npos)
      << out;
}

TEST_F(Parent, ExitsWithTheCoresStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{HVPARENT_EXE, "--no-identity", "/bin/sh", "-c", "exit 3"}, 3},
      {{HVPARENT_EXE, "--no-identity", "/bin/sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
      {{HVPARENT_EXE, (dir.path() / "missing").string()}, 127},
      {{HVPARENT_EXE, "--bogus", "/bin/true"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[c.args.size() - 1]);
    Process p(c.args);
    EXPECT_EQ(p.exitCode(), c.status) << p.all();
  }
}

}  // namespace
