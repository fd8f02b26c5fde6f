// A plugin that crashes under the kit, run as a death test in a child process:
// the test program writes the core executable's crash block, and the signal
// then takes its course, to the default action or to a handler the program
// had installed itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <hvcore/testkit.h>

#include "core/sanitizers.h"
#include "support/probe.h"

namespace {

// TMPDIR at `dir` for its lifetime: the scratch directory of a kit whose
// process dies lies there, and is removed with it.
class TmpDirVariable {
public:
  explicit TmpDirVariable(const std::string& dir) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  TmpDirVariable(const TmpDirVariable&) = delete;
  TmpDirVariable& operator=(const TmpDirVariable&) = delete;
  ~TmpDirVariable() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }

private:
  std::optional<std::string> saved_;
};

constexpr int kOwnHandlerStatus = 3;
constexpr char kOwnHandlerLine[] = "the test program's own handler\n";

// A handler of the test program's, installed before the kit starts.
void ownHandler(int) {
  (void)!::write(STDERR_FILENO, kOwnHandlerLine, sizeof kOwnHandlerLine - 1);
  ::_exit(kOwnHandlerStatus);
}

void installOwnHandler() {
  struct sigaction sa{};
  sa.sa_handler = ownHandler;
  ::sigemptyset(&sa.sa_mask);
  ::sigaction(SIGSEGV, &sa, nullptr);
}

bool killedBySegv(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV; }
bool endedByOwnHandler(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == kOwnHandlerStatus; }

// CrashPI (id 49) dereferences null in its first OnEvent, which delivers the
// core's configuration document.
constexpr char kBlock[] =
    "hvcore: fatal signal 11 \\(SIGSEGV\\)\n"
    "  fault address 0x0 in no loaded library\n"
    "  instruction 0x[0-9a-f]+ in CrashPI\\.so\\+0x[0-9a-f]+\n"
    "  plugin call: OnEvent of 49:CrashPI\n"
    "  record: config from 00, [0-9]+ bytes\n";

TEST(KitCrashDeathTest, ACrashInThePluginWritesTheCrashBlockAndTheSignalTakesItsCourse) {
#if defined(HV_ADDRESS_SANITIZER) || defined(HV_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizer's fatal-signal handler takes the signal after the block and ends the process "
                  "its own way";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the kit runs threads
  const probe::TempDir dir;
  const TmpDirVariable tmp(dir.path().string());
  hv::testkit::Options o;
  o.plugin = dir.install("CrashPI.so", LIB_MISTAKES).string();  // the library makes the mistake its name says

  std::string afterOwnHandler = kBlock;
  afterOwnHandler.append(kOwnHandlerLine, sizeof kOwnHandlerLine - 1);
  const struct {
    bool ownHandler;
    bool (*died)(int);
    const char* output;
  } cases[] = {
      {false, killedBySegv, kBlock},
      {true, endedByOwnHandler, afterOwnHandler.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ownHandler ? "a handler of the program's own" : "the default action");
    EXPECT_EXIT(
        {
          if (c.ownHandler) installOwnHandler();
          hv::testkit::Kit kit(o);
          kit.start();
        },
        c.died, c.output);
  }
}

}  // namespace
