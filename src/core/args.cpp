// The entry point's command-line rules; main thread.
#include "core/args.h"

#include <cstdlib>

namespace hv::core {

CommandLine parseCommandLine(int argc, char** argv) {
  CommandLine cl;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (arg[0] != '-') {
      cl.pipe = static_cast<int>(std::strtol(arg, nullptr, 10));
      break;
    }
    if (arg[1] == 'h') {
      cl.help = true;
      break;
    }
  }
  return cl;
}

}  // namespace hv::core
