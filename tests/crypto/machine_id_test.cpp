// The machine identifier: the identification script run through a stand-in
// "sudo" and directly, the fallback setting, and the identifier handed to
// plugins at Load.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>

#include "core/dvrcore.h"
#include "crypto/crypto_test_util.h"
#include "crypto/machine_id.h"
#include "log/console.h"
#include "support/core_access.h"
#include "support/probe.h"
#include "support/running_core.h"

namespace {

namespace fs = std::filesystem;
using hvtest::ScopedEnv;

// These are sixty-four lowercase hex digits, the form the fallback setting accepts. A later test
// shows one digit fewer, one more, an uppercase or a non-hex last digit being refused.
const std::string kDigits = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// The stream is closed at the end of its statement, before the mode is set to owner rwx plus read
// and execute for everyone else.
void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

std::string readText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the test inside a directory of its own: the script path is relative
// to the working directory, and "sudo" is found on PATH. The stand-in sudo
// notes its arguments, and either fails as without a password or runs the
// command with HVTEST_UNDER_SUDO set.
class MachineIdTest : public ::testing::Test {
protected:
  // The working directory is changed because the script is looked up as ./scripts/get_id.sh. The
  // sudo script in bin appends its arguments to sudo.log and refuses unless HVTEST_SUDO is
  // "works". Otherwise it drops its first argument, -n, and runs the rest with
  // HVTEST_UNDER_SUDO=1.
  void SetUp() override {
    ASSERT_TRUE(::getcwd(savedCwd, sizeof savedCwd));
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    writeScript(dir.path() / "bin" / "sudo",
                "echo \"$*\" >> \"$HVTEST_SUDO_LOG\"\n"
                "[ \"$HVTEST_SUDO\" = works ] || { echo 'sudo: a password is required' >&2; exit 1; }\n"
                "shift\n"
                "HVTEST_UNDER_SUDO=1 exec \"$@\"");
    path.emplace("PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH"));
    sudoLog.emplace("HVTEST_SUDO_LOG", (dir.path() / "sudo.log").string());

    out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    savedOut = hv::core::consoleOut;
    hv::core::consoleOut = out;
    hv::core::setCore(&core);
  }
  void TearDown() override {
    hv::test::giveBackQueued(core);  // log records for a log plugin that never came
    hv::core::setCore(nullptr);
    hv::core::consoleOut = savedOut;
    std::fclose(out);
    ASSERT_EQ(::chdir(savedCwd), 0);
  }
  std::string console() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, out)) > 0) s.append(buf, n);
    return s;
  }

  probe::TempDir dir;
  char savedCwd[4096] = {};
  std::optional<ScopedEnv> path, sudoLog;
  DvrCore core{"/nonexistent/hvcore"};
  std::FILE* out = nullptr;
  std::FILE* savedOut = nullptr;
};

// The cases show the following rules. Non-empty sudo output wins. An empty or refused sudo run
// falls back to running the script directly. Output is kept byte for byte whatever the exit
// status. Only when both runs give nothing does the setting come back, with a line feed added.
TEST_F(MachineIdTest, ScriptOutputIsTakenVerbatimInOrder) {
  struct Case {
    const char* name;
    bool sudoWorks;
    const char* script;  // null: no script
    std::string expected;
  } cases[] = {
      {"a line, line feed kept", true, "printf 'id-from-script\\n'", "id-from-script\n"},
      {"sudo first", true, "[ -n \"$HVTEST_UNDER_SUDO\" ] && printf 'root\\n' || printf 'user\\n'", "root\n"},
      {"nothing under sudo: the direct run", true, "[ -n \"$HVTEST_UNDER_SUDO\" ] || printf 'direct\\n'",
       "direct\n"},
      {"sudo refused: the direct run", false, "printf 'direct\\n'", "direct\n"},
      {"nothing trimmed", true, "printf ' id\\000x \\r\\n\\n'", std::string(" id\0x \r\n\n", 9)},
      {"exit status ignored", true, "printf 'partial\\n'; exit 3", "partial\n"},
      {"more than one read step", true, "head -c 10000 /dev/zero | tr '\\000' 'a'", std::string(10000, 'a')},
      {"both empty: the setting", true, "exit 0", kDigits + "\n"},
      {"no script: the setting", false, nullptr, kDigits + "\n"},
  };
  ScopedEnv fallback(hv::crypto::kFallbackIdVariable, kDigits);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir.path() / "sudo.log");
    fs::remove(dir.path() / "scripts" / "get_id.sh");
    if (c.script) writeScript(dir.path() / "scripts" / "get_id.sh", c.script);
    ScopedEnv sudo("HVTEST_SUDO", c.sudoWorks ? "works" : "refuses");
    EXPECT_EQ(hv::crypto::getMachineId(), c.expected);
    // The first log line, 23 characters, shows sudo is tried first with -n and the relative path
    // in every case, even when no script exists.
    EXPECT_EQ(readText(dir.path() / "sudo.log").substr(0, 23), "-n ./scripts/get_id.sh\n");
  }
  EXPECT_EQ(console(), "");
}

// Standard error of the test process, captured into a file for a while.
class CapturedStderr {
public:
  // stderr is flushed first so earlier output goes to the old target, and fd 2 is kept as a
  // duplicate. The file then replaces fd 2, which child processes inherit, so the script's errors
  // land in it.
  explicit CapturedStderr(const fs::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Restoring first means all output is in the file and nothing later gets appended.
  std::string text() {
    restore();
    return readText(file_);
  }

private:
  // A saved_ of -1 marks the stream as already restored, so the destructor's second call does
  // nothing.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  fs::path file_;
  int saved_ = -1;
};

// The attempt through the privilege tool says nothing when it fails, whether
// the tool refuses or is missing; the direct run's own errors still show.
TEST_F(MachineIdTest, OnlyTheDirectRunsErrorsReachTheConsole) {
  // The complaint echoes HVTEST_UNDER_SUDO, so a run under sudo would write "script complaint 1".
  // Only the direct run's line, with an empty value, may appear, and neither sudo's password
  // message nor a shell not-found error.
  writeScript(dir.path() / "scripts" / "get_id.sh",
              "echo \"script complaint $HVTEST_UNDER_SUDO\" >&2; [ -n \"$HVTEST_UNDER_SUDO\" ] || printf 'direct\\n'");
  fs::create_directories(dir.path() / "empty");
  const struct {
    const char* name;
    std::optional<std::string> path;
  } cases[] = {
      {"sudo refuses", std::nullopt},
      {"no sudo on PATH", (dir.path() / "empty").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> noSudo;
    // PATH becomes an empty directory, so sudo cannot be found.
    if (c.path) noSudo.emplace("PATH", *c.path);
    ScopedEnv sudo("HVTEST_SUDO", "refuses");
    CapturedStderr err(dir.path() / "stderr.txt");
    EXPECT_EQ(hv::crypto::getMachineId(), "direct\n");
    EXPECT_EQ(err.text(), "script complaint \n");
  }
}

// No script exists in this fixture's fresh directory, and HVCORE_DEFAULT_KEY is unset too. The
// settings tried are: unset, 63 digits, an uppercase last digit, 65 digits and a 'g'.
TEST_F(MachineIdTest, WithoutScriptOrValidSettingTheIdentifierIsEmptyAndSaidOnce) {
  const std::optional<std::string> settings[] = {std::nullopt, kDigits.substr(1), kDigits.substr(0, 63) + "A",
                                                 kDigits + "0", kDigits.substr(0, 63) + "g"};
  ScopedEnv noDefaultKey("HVCORE_DEFAULT_KEY", std::nullopt);
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.value_or("(unset)"));
    ScopedEnv fallback(hv::crypto::kFallbackIdVariable, setting);
    // A new console file per setting means each check sees only this call's single line.
    std::fclose(out);
    out = std::tmpfile();
    hv::core::consoleOut = out;
    EXPECT_EQ(hv::crypto::getMachineId(), "");
    const std::string text = console();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_NE(text.find("no machine identifier"), std::string::npos) << text;
    EXPECT_NE(text.find("payload protection is off"), std::string::npos) << text;
    if (setting) {
      EXPECT_EQ(text.find(setting->substr(0, 16)), std::string::npos) << "the setting was logged";
    }
  }
}

// The read is retried when a signal interrupts it: a timer fires every
// millisecond while the command writes in two parts.
volatile sig_atomic_t ticks = 0;

TEST(ReadCommandOutput, InterruptedReadsAreRetried) {
  struct sigaction action = {};
  action.sa_handler = [](int) { ticks = ticks + 1; };
  struct sigaction previous;
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);  // no SA_RESTART: reads fail with EINTR
  // The timer fires after 1 ms and then every 1 ms, so the 0.2 s sleep between the two writes
  // interrupts the blocked read many times.
  const itimerval every{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every, nullptr), 0);
  const std::string output = hv::crypto::readCommandOutput("printf first; sleep 0.2; printf ' second'");
  // The timer is stopped before the old handler is put back, so no SIGALRM arrives under the
  // previous disposition.
  const itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(output, "first second");
  EXPECT_GT(ticks, 0);
}

// The identifier reaches every plugin's Load, the log plugin's first.
class MachineIdAtLoad : public CoreWithPlugins {};

TEST_F(MachineIdAtLoad, PluginsReceiveTheScriptOutput) {
  char saved[4096];
  ASSERT_TRUE(::getcwd(saved, sizeof saved));
  // The script path is relative, so the working directory must be the fixture's while Init and
  // loadPlugins run. It is restored right after.
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  // These 20 bytes include non-hex letters and a line feed. Script output is passed on as is,
  // unlike the fallback setting, which must be hex digits.
  const std::string id = "0123456789abcdefghi\n";
  writeScript(dir.path() / "scripts" / "get_id.sh", "printf '0123456789abcdefghi\\n'");
  install("LogPI.so", LIB_TP_FULL);
  plugin("CamPI.so", 0x00030000);

  ASSERT_TRUE(core->Init(-1));
  core->loadPlugins();
  ASSERT_EQ(::chdir(saved), 0);

  EXPECT_EQ(hv::test::settings(*core).machineId, id);
  // Each plugin's Load is noted exactly once, with the same 20 bytes and the line feed kept.
  for (const char* name : {"LogPI.so", "CamPI.so"}) {
    const auto loads = probe::notes(name, "Load");
    ASSERT_EQ(loads.size(), 1u) << name;
    EXPECT_EQ(loads[0].bytes, id) << name;
    EXPECT_EQ(loads[0].bytes.size(), 20u) << name;
  }
}

}  // namespace
