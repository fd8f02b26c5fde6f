// Taking on the parent's identity: the parent's user id from status files,
// then the core executable started as root by helper parents of several
// kinds and looked at through /proc while a plugin holds it still.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <hvcore/ipc.h>

#include "core/privileges.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the parent's user id ---------------------------------------------------

class TempFiles {
public:
  TempFiles() {
    std::string templ = (fs::temp_directory_path() / "hvcore-uid-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempFiles() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
    return path_ / name;
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

TEST(ParentUid, IsTheFirstNumberOfTheFirstUidLine) {
  struct Case {
    const char* name;
    std::string text;
    unsigned expected;
  } cases[] = {
      {"kernel layout", "Name:\thalvod\nUmask:\t0022\nState:\tS (sleeping)\nTgid:\t812\nPid:\t812\nPPid:\t1\n"
                        "TracerPid:\t0\nUid:\t1000\t1001\t1002\t1003\nGid:\t44\t44\t44\t44\n", 1000},
      {"first line", "Uid:\t42\t0\t0\t0\nName:\tx\n", 42},
      {"blanks of any kind", "Uid: \t  7 8\n", 7},
      {"last line without line feed", "Name:\tx\nUid:\t33\t33\t33\t33", 33},
      {"the first of two", "Uid:\t5\t5\t5\t5\nUid:\t6\t6\t6\t6\n", 5},
      {"a line without a number first", "Uid:\n" "Uid:\t9\t9\t9\t9\n", 9},
      {"no Uid line", "Name:\tx\nGid:\t5\t5\t5\t5\n", 0},
      {"empty", "", 0},
  };
  TempFiles files;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hv::core::uidFromStatusFile(files.write("status", c.text).string()), c.expected);
  }
  EXPECT_EQ(hv::core::uidFromStatusFile((files.path() / "gone" / "status").string()), 0u) << "missing file";
}

// ---- the core as a process ---------------------------------------------------

// tools/deps.sh creates this user with its own group and the "video" group.
constexpr const char* kTestUser = "hvtest";
constexpr std::chrono::seconds kBound{60};  // the core may run under an emulator

struct TaskStatus {
  std::vector<unsigned long> uid, gid;
  std::set<unsigned long> groups;
  uint64_t capEff = 0, capPrm = 0;
};

std::vector<unsigned long> numbers(const std::string& text) {
  std::istringstream in(text);
  std::vector<unsigned long> out;
  unsigned long n;
  while (in >> n) out.push_back(n);
  return out;
}

bool readStatus(const fs::path& file, TaskStatus& s) {
  std::ifstream in(file);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string key = line.substr(0, colon), value = line.substr(colon + 1);
    if (key == "Uid") s.uid = numbers(value);
    if (key == "Gid") s.gid = numbers(value);
    if (key == "Groups") {
      const auto g = numbers(value);
      s.groups = {g.begin(), g.end()};
    }
    if (key == "CapEff") s.capEff = std::stoull(value, nullptr, 16);
    if (key == "CapPrm") s.capPrm = std::stoull(value, nullptr, 16);
  }
  return !s.uid.empty();
}

// Every thread of the process by thread id.
std::map<long, TaskStatus> threadsOf(pid_t pid) {
  std::map<long, TaskStatus> tasks;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    TaskStatus s;
    if (readStatus(entry.path() / "status", s)) tasks[std::stol(entry.path().filename().string())] = s;
  }
  return tasks;
}

// Under qemu-user the emulator's own threads keep the identity the process
// was started with: only the emulated program's threads change (the set,
// group and capability calls act on the calling thread there).
bool emulated(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string().rfind("qemu-", 0) == 0;
}

// The core's console, read as it comes.
struct Console {
  int fd = -1;
  std::string seen;

  // Reads what is there, waiting until the deadline; false at end of output
  // or when nothing came in time.
  bool readMore(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
    return true;
  }
  // True once `text` has appeared `count` times.
  bool waitFor(const std::string& text, size_t count = 1) {
    const auto deadline = Clock::now() + kBound;
    while (occurrences(text) < count) {
      if (!readMore(deadline)) return false;
    }
    return true;
  }
  size_t occurrences(const std::string& text) const {
    size_t count = 0;
    for (size_t at = seen.find(text); at != std::string::npos; at = seen.find(text, at + text.size())) ++count;
    return count;
  }
  // The number printed after `prefix` on a complete line, or -1.
  long numberAfter(const std::string& prefix) {
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      const size_t at = seen.find(prefix);
      const size_t end = at == std::string::npos ? at : seen.find('\n', at);
      if (end != std::string::npos) return std::stol(seen.substr(at + prefix.size(), end - at - prefix.size()));
      if (!readMore(deadline)) return -1;
    }
  }
  // Everything up to the end of output (the core has exited).
  bool readToEnd() {
    const auto deadline = Clock::now() + kBound;
    while (readMore(deadline)) {
    }
    return Clock::now() < deadline;
  }
};

void setInheritable(int fd) { ::fcntl(fd, F_SETFD, 0); }

// One start of the core: a helper parent with the given real user id (its
// effective user stays root) starts the core executable, as root or as the
// test user. The core gets one end of a socket pair as its parent's pipe; the
// other stays open for the whole run.
class CoreRun {
public:
  struct Identity {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
  };

  // `consoleOnFull`: the core's standard output is a device that refuses
  // every write (its console reads as empty).
  CoreRun(const fs::path& dir, uid_t parentUid, const Identity* coreUser, bool consoleOnFull = false) {
    int out[2], err[2], gate[2], report[2], pair[2];
    if (::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC) || ::pipe2(gate, O_CLOEXEC) ||
        ::pipe2(report, O_CLOEXEC) || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair)) {
      ADD_FAILURE() << "pipes: " << std::strerror(errno);
      return;
    }
    // Everything the children need is prepared before they are forked.
    const std::string exe = (dir / "hvcore").string(), pipeArg = std::to_string(pair[1]);
    std::vector<std::string> env{"HVTEST_GATE_FD=" + std::to_string(gate[0])};
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> envp, argv{const_cast<char*>("hvcore"), const_cast<char*>(pipeArg.c_str()), nullptr};
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    helper_ = ::fork();
    if (helper_ == 0) {
      if (parentUid != 0 && ::setresuid(parentUid, 0, 0) != 0) ::_exit(120);
      const pid_t core = ::fork();
      if (core == 0) {
        const int full = consoleOnFull ? ::open("/dev/full", O_WRONLY) : -1;
        ::dup2(full >= 0 ? full : out[1], 1);
        ::dup2(err[1], 2);
        setInheritable(pair[1]);
        setInheritable(gate[0]);
        if (::chdir(dir.c_str()) != 0) ::_exit(121);
        if (coreUser != nullptr) {
          if (::setgroups(coreUser->groups.size(), coreUser->groups.data()) != 0 ||
              ::setresgid(coreUser->gid, coreUser->gid, coreUser->gid) != 0 ||
              ::setresuid(coreUser->uid, coreUser->uid, coreUser->uid) != 0)
            ::_exit(122);
        } else if (::setresuid(0, 0, 0) != 0) {
          ::_exit(123);
        }
        ::execve(exe.c_str(), argv.data(), envp.data());
        ::_exit(127);
      }
      // Only the core holds its ends: the test sees end of output when it exits.
      for (int fd : {out[0], out[1], err[0], err[1], gate[0], gate[1], pair[0], pair[1], report[0]}) ::close(fd);
      (void)!::write(report[1], &core, sizeof core);
      int status = 0;
      while (::waitpid(core, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    for (int fd : {out[1], err[1], gate[0], report[1], pair[1]}) ::close(fd);
    console.fd = out[0];
    err_ = err[0];
    gate_ = gate[1];
    parent_ = pair[0];
    if (::read(report[0], &core_, sizeof core_) != static_cast<ssize_t>(sizeof core_)) core_ = -1;
    ::close(report[0]);
  }

  ~CoreRun() {
    if (helper_ > 0 && !exited_) {
      if (core_ > 0) ::kill(core_, SIGKILL);
      ::kill(helper_, SIGKILL);
      ::waitpid(helper_, nullptr, 0);
    }
    for (int fd : {console.fd, err_, gate_, parent_})
      if (fd >= 0) ::close(fd);
  }

  pid_t core() const { return core_; }
  void release() { (void)!::write(gate_, "g", 1); }

  // The thread id the gate plugin's worker thread printed, or -1.
  long workerThread() { return console.numberAfter("gate: worker "); }

  // Stops the core (SIGTERM when `stop`), lets every gate open, and returns
  // its exit status as the helper relays it; -1 when it does not end in time.
  int finish(bool stop) {
    if (stop && core_ > 0) ::kill(core_, SIGTERM);
    ::close(gate_);
    gate_ = -1;
    if (!console.readToEnd()) return -1;
    const auto deadline = Clock::now() + kBound;
    int status = 0;
    while (::waitpid(helper_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) return -1;
      std::this_thread::yield();
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The next `n` bytes the core writes to its parent, or fewer when they do
  // not come in time.
  std::string requests(size_t n) {
    std::string got;
    const auto deadline = Clock::now() + kBound;
    while (got.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{parent_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[256];
      const ssize_t r = ::read(parent_, buf, std::min(sizeof buf, n - got.size()));
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }
  // The parent's stop packet.
  void sendStop() {
    const hv::core::IpcHeader stop{hv::core::kIpcHeaderSize, 0, hv::core::kIpcKindStop, 0};
    (void)!::write(parent_, &stop, sizeof stop);
  }

  std::string standardError() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
    return s;
  }

  Console console;

private:
  pid_t helper_ = -1, core_ = -1;
  int err_ = -1, gate_ = -1, parent_ = -1;
  bool exited_ = false;
};

class CoreIdentity : public ::testing::Test {
protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the core is started as root by parents of other users";
    const passwd* entry = ::getpwnam(kTestUser);
    if (entry == nullptr) GTEST_SKIP() << "the test user " << kTestUser << " is missing (tools/deps.sh creates it)";
    user.uid = entry->pw_uid;
    user.gid = entry->pw_gid;
    gid_t groups[256];
    int count = 256;
    ASSERT_GE(::getgrouplist(kTestUser, user.gid, groups, &count), 0);
    user.groups.assign(groups, groups + count);
    userGroups = {user.groups.begin(), user.groups.end()};
    ASSERT_GE(userGroups.size(), 2u) << "the test user should have a supplementary group";

    // The core loads its plugins after it has become the test user.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), user.uid, user.gid), 0);
    fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
    fs::create_directories(dir.path() / "plugins");
    fs::copy_file(GATE_PLUGIN, dir.path() / "plugins" / "GatePI.so");
    for (const fs::path& p : {dir.path() / "hvcore", dir.path() / "plugins", dir.path() / "plugins" / "GatePI.so"})
      fs::permissions(p, fs::perms(0755));
  }

  // Expects every thread (only the emulated program's threads: the main one
  // and the worker, under an emulator) to satisfy `check`.
  template <class Check>
  void forThreads(CoreRun& run, long worker, Check check) {
    const auto threads = threadsOf(run.core());
    ASSERT_TRUE(threads.count(run.core()) && threads.count(worker)) << "main or worker thread not found";
    const bool onlyOurs = emulated(run.core());
    for (const auto& [tid, s] : threads) {
      if (onlyOurs && tid != run.core() && tid != worker) continue;
      SCOPED_TRACE("thread " + std::to_string(tid) + (tid == run.core() ? " (main)" : tid == worker ? " (worker)" : ""));
      check(tid, s);
    }
  }

  void expectUser(const TaskStatus& s, unsigned long uid, unsigned long gid, const std::set<unsigned long>& groups) {
    EXPECT_EQ(s.uid, std::vector<unsigned long>(4, uid));
    EXPECT_EQ(s.gid, std::vector<unsigned long>(4, gid));
    EXPECT_EQ(s.groups, groups);
  }

  TempFiles dir;
  CoreRun::Identity user{};
  std::set<unsigned long> userGroups;
};

TEST_F(CoreIdentity, BecomesTheParentsUserAndNarrowsItsCapabilitiesTwice) {
  CoreRun run(dir.path(), user.uid, nullptr);
  const long worker = run.workerThread();
  ASSERT_GT(worker, 0) << run.console.seen;
  ASSERT_TRUE(run.console.waitFor("gate: open\n")) << run.console.seen;
  forThreads(run, worker, [&](long, const TaskStatus& s) {
    expectUser(s, user.uid, user.gid, userGroups);
    EXPECT_EQ(s.capEff, hv::core::kStartupCapabilities);
    EXPECT_EQ(s.capPrm, hv::core::kStartupCapabilities);
  });

  run.release();
  ASSERT_TRUE(run.console.waitFor("gate: dispatching\n")) << run.console.seen;
  forThreads(run, worker, [&](long tid, const TaskStatus& s) {
    expectUser(s, user.uid, user.gid, userGroups);
    // The main thread gave up raw I/O; threads started before keep it.
    const uint64_t expected = tid == run.core() ? hv::core::kRunningCapabilities
                              : tid == worker   ? hv::core::kStartupCapabilities
                              : s.capEff;
    EXPECT_EQ(s.capEff, expected);
    EXPECT_EQ(s.capPrm, expected);
    EXPECT_TRUE(s.capEff == hv::core::kStartupCapabilities || s.capEff == hv::core::kRunningCapabilities);
  });
  EXPECT_EQ(run.console.occurrences("capset failed"), 0u) << run.console.seen;
  EXPECT_EQ(run.finish(true), 0) << run.console.seen;
}

TEST_F(CoreIdentity, UnderARootParentNothingChanges) {
  TaskStatus self;
  ASSERT_TRUE(readStatus("/proc/" + std::to_string(::getpid()) + "/status", self));
  CoreRun run(dir.path(), 0, nullptr);
  const long worker = run.workerThread();
  ASSERT_GT(worker, 0) << run.console.seen;
  for (const char* moment : {"gate: open\n", "gate: dispatching\n"}) {
    SCOPED_TRACE(moment);
    ASSERT_TRUE(run.console.waitFor(moment)) << run.console.seen;
    forThreads(run, worker, [&](long, const TaskStatus& s) {
      expectUser(s, 0, self.gid.at(0), self.groups);
      EXPECT_EQ(s.capEff, self.capEff);
      EXPECT_EQ(s.capPrm, self.capPrm);
    });
    run.release();
  }
  EXPECT_EQ(run.finish(true), 0) << run.console.seen;
}

TEST_F(CoreIdentity, AlreadyTheParentsUserItWarnsTwiceAndRuns) {
  CoreRun run(dir.path(), user.uid, &user);
  const long worker = run.workerThread();
  ASSERT_GT(worker, 0) << run.console.seen;
  ASSERT_TRUE(run.console.waitFor("gate: open\n")) << run.console.seen;
  EXPECT_EQ(run.console.occurrences("capset failed: Operation not permitted\n"), 1u) << run.console.seen;
  run.release();
  ASSERT_TRUE(run.console.waitFor("gate: dispatching\n")) << run.console.seen;
  EXPECT_EQ(run.console.occurrences("capset failed: Operation not permitted\n"), 2u) << run.console.seen;
  forThreads(run, worker, [&](long, const TaskStatus& s) {
    expectUser(s, user.uid, user.gid, userGroups);
    EXPECT_EQ(s.capEff, 0u);
  });
  run.release();
  EXPECT_EQ(run.finish(true), 0) << run.console.seen;
}

// A console that cannot be written decides nothing: whoever the parent is, the
// core starts, serves a plugin's request, stops on the parent's stop packet
// and exits 0.
TEST_F(CoreIdentity, AConsoleThatCannotBeWrittenChangesNothing) {
  fs::copy_file(PING_PLUGIN, dir.path() / "plugins" / "PingPI.so");
  fs::permissions(dir.path() / "plugins" / "PingPI.so", fs::perms(0755));
  const struct Case {
    const char* name;
    uid_t parentUid;
    bool coreAsUser;
  } cases[] = {
      {"root parent", 0, false},
      {"parent of the test user", user.uid, false},
      {"already the parent's user (capset warnings)", user.uid, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRun run(dir.path(), c.parentUid, c.coreAsUser ? &user : nullptr, /*consoleOnFull=*/true);
    run.release();  // both moments of the gate plugin
    run.release();
    // PingPI's request at Open: a 16-byte header and "ping".
    const std::string request = run.requests(20);
    ASSERT_EQ(request.size(), 20u);
    EXPECT_EQ(request.substr(16), "ping");
    run.sendStop();
    EXPECT_EQ(run.finish(false), 0);
    EXPECT_EQ(run.standardError().find("terminate"), std::string::npos);
  }
}

TEST_F(CoreIdentity, InitFailsWhenTheIdentityCannotBeTaken) {
  uid_t unknown = 54321;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  struct Case {
    const char* name;
    uid_t parentUid;
    bool coreAsUser;
    const char* message;
  } cases[] = {
      {"parent's user has no password entry", unknown, false, "getpwuid failed: "},
      {"root parent of a core that is not root", 0, true, "setuid/gid failed: Operation not permitted\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreRun run(dir.path(), c.parentUid, c.coreAsUser ? &user : nullptr);
    EXPECT_EQ(run.finish(false), 2) << run.console.seen;
    EXPECT_NE(run.console.seen.find(c.message), std::string::npos) << run.console.seen;
    EXPECT_EQ(run.console.occurrences("gate: "), 0u) << "no plugin may load after a failed start";
    const std::string err = run.standardError();
    EXPECT_TRUE(err.ends_with("failed to initialize core\n")) << err;
  }
}

}  // namespace
