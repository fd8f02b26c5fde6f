// Command-line rules of the entry point.
#pragma once

namespace hv::core {

struct CommandLine {
  bool help = false;  // an argument such as -h: print version and usage, exit 0
  int pipe = -1;      // descriptor of the parent's pipe; -1 when none was given
};

// The first argument not starting with '-' is the pipe descriptor (strtol, base
// 10, no further checks) and ends the walk; a '-' argument whose second
// character is 'h' asks for help; other '-' arguments are ignored.
CommandLine parseCommandLine(int argc, char** argv);

}  // namespace hv::core
