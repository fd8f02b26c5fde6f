// The process entry: command line, the core object's life, the exit status; main thread.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/core_parts.h"
#include "core/allocator.h"
#include "core/args.h"
#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/readings.h"
#include "core/sanitizers.h"
#include "core/version.h"
#include "events/checked_refs.h"

namespace {

// Exit statuses the parent sees.
constexpr int kExitStopped = 0;     // stopped on request (or -h)
constexpr int kExitNoPath = 1;      // the executable's own path is unknown
constexpr int kExitInitFailed = 2;  // Init failed
constexpr int kExitRunFailed = 3;   // Run ended because one of its steps failed

}  // namespace

HV_CATCHES_THREAD_END int main(int argc, char** argv) {
  hv::core::tuneAllocator();
  hv::core::installCrashReport();
  const hv::core::CommandLine cl = hv::core::parseCommandLine(argc, argv);
  if (cl.help) {
    std::fprintf(stderr, "core version %.*s\nUsage: %s <pipe>\n", static_cast<int>(hv::core::kCoreVersion.size()),
                 hv::core::kCoreVersion.data(), argc > 0 ? argv[0] : "");
    return kExitStopped;
  }

  char* resolved = ::realpath("/proc/self/exe", nullptr);
  if (resolved == nullptr) {
    std::fputs("failed to find canonical path", stderr);
    return kExitNoPath;
  }
  const std::string exePath(resolved);
  std::free(resolved);

  // Before the first block is made: the record must see every block.
  hv::core::checked::setEnabled(hv::core::checked::settingOn(std::getenv(hv::core::checked::kVariable)));
  hv::core::systemReadings.forcedLimit =
      hv::core::throttleLimitSetting(std::getenv(hv::core::kThrottleLimitVariable));
  auto* core = new DvrCore(exePath);
  hv::core::setCore(core);
  if (!core->Init(cl.pipe)) {
    // A failed start exits at once; the half-initialised core is left as it is.
    std::fputs("failed to initialize core\n", stderr);
    return kExitInitFailed;
  }
  try {
    core->Run();
  } catch (const abi::__forced_unwind&) {
    // A plugin ended the main thread; Run has logged it and stopped in order.
    // Left to end, the thread would take the exit status with it (the process
    // would end with 0 once the last thread did): exit here, before the
    // unwinding finishes, with the run's failure.
    std::exit(kExitRunFailed);
  }
  const bool failed = core->parts->run.hasFailed();
  delete core;
  return failed ? kExitRunFailed : kExitStopped;
}
