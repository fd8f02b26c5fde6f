// A program started as a child process, its standard output and error read
// through one pipe with bounded waits: the core under hvparent, hvinspect.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace hv::test {

// A started program with its standard output and error in one pipe.
class Process {
public:
  Process(const std::vector<std::string>& args, const std::filesystem::path& cwd = std::filesystem::current_path(), bool ownGroup = false) {
    int out[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (ownGroup) ::setpgid(0, 0);
      ::dup2(out[1], 1);
      ::dup2(out[1], 2);
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      std::vector<char*> argv;
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (ownGroup) ::setpgid(pid_, pid_);
    ::close(out[1]);
    out_ = out[0];
  }
  ~Process() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }

  // Reads until the output shows `text` (`times` times); false at end of
  // output or after the bound.
  bool waitFor(std::string_view text, std::chrono::seconds bound = std::chrono::seconds(60), int times = 1) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (count(text) < times) {
      if (!readSome(deadline)) return false;
    }
    return true;
  }
  // Everything up to the end of the output (every writer gone), within the bound.
  const std::string& all(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (readSome(deadline)) {
    }
    return seen_;
  }
  // The output read so far.
  const std::string& seen() const { return seen_; }
  // Exit status (128 + signal when killed), or -1 when it did not end in time.
  int exitCode(std::chrono::seconds bound = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

private:
  int count(std::string_view text) const {
    int n = 0;
    for (auto at = seen_.find(text); at != std::string::npos; at = seen_.find(text, at + text.size())) ++n;
    return n;
  }
  bool readSome(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    seen_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  bool reaped_ = false;
  std::string seen_;
};

// The program `name` as found on PATH; nothing when it is not installed.
inline std::optional<std::string> onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  for (std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin"; !dirs.empty();) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
  }
  return std::nullopt;
}

}  // namespace hv::test
