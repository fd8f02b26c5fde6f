// For the benchmark mains: whether this run only lists the benchmarks its
// filter selects (--benchmark_list_tests). Such a run prints the names and
// nothing else, so that tools/bench.sh can tell whether a filter selects any.
#pragma once

#include <cstring>

namespace hv::bench {

// Reads the flag before benchmark::Initialize takes it out of argv.
inline bool listingOnly(int argc, char** argv) {
  constexpr char kFlag[] = "--benchmark_list_tests";
  constexpr std::size_t kLength = sizeof kFlag - 1;
  bool listing = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kFlag, kLength) != 0) continue;
    const char* value = argv[i] + kLength;
    if (*value == '\0') {
      listing = true;
    } else if (*value == '=') {
      ++value;
      listing = !(std::strcmp(value, "false") == 0 || std::strcmp(value, "0") == 0 ||
                  std::strcmp(value, "no") == 0 || std::strcmp(value, "") == 0);
    }
  }
  return listing;
}

}  // namespace hv::bench
