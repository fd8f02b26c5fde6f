// The crash report: the real core under hvparent with a plugin that
// dereferences null in OnEvent. The block names the plugin, its library and
// the record; the parent still sees the core die of the signal.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <hvcore/event.h>

#include "core/crash_report.h"
#include "core/sanitizers.h"
#include "support/probe.h"
#include "support/process.h"

namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The console of a core run under hvparent with `plugin` (from the mistakes
// library), which is expected to crash it with SIGSEGV.
std::string crashedCoreWith(const char* plugin) {
  probe::TempDir dir;
  fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
  dir.install(std::string("plugins/") + plugin, LIB_MISTAKES);
  hv::test::Process p({HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
  std::string out = p.all();
  EXPECT_EQ(p.exitCode(), 128 + SIGSEGV) << out;
  return out;
}

TEST(CrashReport, NamesThePluginItsLibraryAndTheRecordAndTheParentSeesTheSignal) {
#if defined(HV_ADDRESS_SANITIZER) || defined(HV_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers' own fatal-signal handlers report a crash their way";
#endif
  const std::string out = crashedCoreWith("CrashPI.so");
  for (const char* line : {"hvcore: fatal signal 11 (SIGSEGV)\n", "  fault address 0x0 in no loaded library\n",
                           "  plugin call: OnEvent of 49:CrashPI\n", "  record: config from 00, "}) {
    EXPECT_TRUE(contains(out, line)) << line << " in\n" << out;
  }
  EXPECT_TRUE(contains(out, " in CrashPI.so+0x")) << out;  // where the faulting instruction is
}

// A stack overflow on a thread the core starts, here the worker thread it runs
// for a plugin: the thread's own alternate stack leaves the handler room.
TEST(CrashReport, AStackOverflowOnTheWorkerThreadIsReportedToo) {
#if defined(HV_ADDRESS_SANITIZER) || defined(HV_THREAD_SANITIZER)
  GTEST_SKIP() << "the sanitizers' own fatal-signal handlers report a crash their way";
#endif
  const std::string out = crashedCoreWith("OverflowWorkerPI.so");
  EXPECT_TRUE(contains(out, "hvcore: fatal signal 11 (SIGSEGV)\n")) << out;
  EXPECT_TRUE(contains(out, "  plugin call: IOCTL of 4c:OverflowWorkerPI\n")) << out;
}

// The signal and the fault address are out before the rest is gathered: a
// record that cannot be read faults again while the block is written.
TEST(CrashReportDeathTest, TheFirstLinesAreWrittenBeforeASecondFault) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto* unreadable = reinterpret_cast<const hv::core::EventParms*>(alignof(hv::core::EventParms));
  const hv::core::PluginCall call{"OnEvent", "CrashPI", 0x49, unreadable};
  EXPECT_DEATH(hv::core::writeCrashReport(STDERR_FILENO, SIGSEGV, reinterpret_cast<const void*>(0x1234), 0, call),
               "hvcore: fatal signal 11 \\(SIGSEGV\\)\n  fault address 0x1234");
}

// The block the handler writes for `call`, read back through a pipe.
std::string reportFor(int signal, uintptr_t instruction, const hv::core::PluginCall& call) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  hv::core::mapLoadedLibraries();
  hv::core::writeCrashReport(fds[1], signal, nullptr, instruction, call);
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  return out;
}

// The block for a thread outside any plugin call.
TEST(CrashReport, ABlockOutsideAPluginCallSaysNone) {
  const std::string out = reportFor(SIGABRT, reinterpret_cast<uintptr_t>(&hv::core::mapLoadedLibraries), {});
  EXPECT_EQ(out.substr(0, out.find('\n') + 1), "hvcore: fatal signal 6 (SIGABRT)\n");
  EXPECT_TRUE(contains(out, "  instruction 0x")) << out;
  EXPECT_TRUE(contains(out, " in the core (+0x")) << out;  // the test program plays the core here
  EXPECT_TRUE(contains(out, "  plugin call: none\n  record: none\n")) << out;
}

// A plugin has no id until its Load returns: a crash there names its file
// rather than "00:", which reads as the core's own.
TEST(CrashReport, ACrashInLoadNamesTheLibraryFile) {
  const std::string out = reportFor(SIGSEGV, 0, {"Load", "GapPI.so", 0, nullptr});
  EXPECT_TRUE(contains(out, "  plugin call: Load of GapPI.so\n")) << out;
}

}  // namespace
