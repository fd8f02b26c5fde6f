// The built executable, run as a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <hvcore/ipc.h>

#include "support/work_dir.h"

namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
  int err = -1;  // read end of the child's standard error
};

// `stdoutPath`, when given, replaces the captured standard output (c.out is
// then at end of file at once).
Child spawn(const std::vector<std::string>& args, int keepFd = -1, const char* stdoutPath = nullptr) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    ::dup2(outPipe[1], 1);
    ::dup2(errPipe[1], 2);
    if (stdoutPath != nullptr) {
      const int fd = ::open(stdoutPath, O_WRONLY);
      if (fd < 0 || ::dup2(fd, 1) < 0) ::_exit(126);
    }
    if (keepFd >= 0) ::fcntl(keepFd, F_SETFD, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(HVCORE_EXE, argv.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  c.out = outPipe[0];
  c.err = errPipe[0];
  return c;
}

std::string readAll(int fd) {
  std::string s;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Exit status, or -1 when the child did not end within the bound (it is killed).
int waitExit(pid_t pid, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// True once the child's console shows `text`. The start-up line is logged
// after the stop signals are handled; the signal mask in /proc cannot show
// that under an emulator, which catches every signal itself.
bool waitForLine(int fd, std::string_view text, std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  std::string seen;
  char buf[512];
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(Process, HelpPrintsVersionAndUsage) {
  for (const char* flag : {"-h", "-help"}) {
    Child c = spawn({"hvcore", flag});
    const std::string err = readAll(c.err);
    ::close(c.out);
    EXPECT_EQ(waitExit(c.pid), 0);
    EXPECT_EQ(err, "core version 26.0.1.0\nUsage: hvcore <pipe>\n");
  }
}

TEST(Process, UnusableParentPipeFailsToInitialise) {
  // Descriptor 99 is not open in the child: adopting it fails.
  Child c = spawn({"hvcore", "99"});
  const std::string err = readAll(c.err);
  ::close(c.out);
  EXPECT_EQ(waitExit(c.pid), 2);
  // The identification script's shell may have complained before.
  EXPECT_TRUE(err.ends_with("failed to initialize core\n")) << err;
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsInOrderAndExitsZero) {
  hv::test::ScopedWorkDir workDir;  // the child writes core.xml there
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child c = spawn({"hvcore", std::to_string(pair[1])}, pair[1]);
  ::close(pair[1]);
  ASSERT_TRUE(waitForLine(c.out, " started\n"));
  ::kill(c.pid, GetParam());
  EXPECT_EQ(waitExit(c.pid), 0);
  readAll(c.out);
  readAll(c.err);
  ::close(pair[0]);
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGQUIT));

// A console that cannot be written decides nothing about the process: the
// core runs until its parent's stop packet and exits 0.
TEST(Process, AConsoleThatCannotBeWrittenStillStopsOnRequestAndExitsZero) {
  hv::test::ScopedWorkDir workDir;  // the child writes core.xml there
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child c = spawn({"hvcore", std::to_string(pair[1])}, pair[1], "/dev/full");
  ::close(pair[1]);
  const hv::core::IpcHeader stop{hv::core::kIpcHeaderSize, 0, hv::core::kIpcKindStop, 0};
  ASSERT_EQ(::write(pair[0], &stop, sizeof stop), static_cast<ssize_t>(sizeof stop));
  EXPECT_EQ(waitExit(c.pid), 0);
  readAll(c.out);
  EXPECT_EQ(readAll(c.err).find("terminate"), std::string::npos);
  ::close(pair[0]);
}

}  // namespace
