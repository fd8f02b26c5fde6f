/*
 * Table-driven check of hv::core::parseCommandLine. Each case builds an argv with the program name
 * first and a trailing null, then compares the help flag, and the pipe descriptor only when help
 * is not expected.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/args.h"

namespace {

struct Case {
  std::vector<std::string> args;  // after the program name
  bool help;
  int pipe;
};

TEST(CommandLine, PipeDescriptorRules) {
  // "abc" expects 0 and "12abc" expects 12, so a leading number counts as far as it goes; a lone
  // "-x" leaves the default -1.
  const Case cases[] = {
      {{}, false, -1},
      {{"7"}, false, 7},
      {{"-x", "7"}, false, 7},
      {{"7", "9"}, false, 7},
      {{"abc"}, false, 0},
      {{"12abc"}, false, 12},
      {{"-x"}, false, -1},
      {{"-h"}, true, -1},
      {{"-help", "7"}, true, -1},
      {{"7", "-h"}, false, 7},  // the walk stops at the descriptor
      {{"-", "5"}, false, 5},
  };
  for (const auto& c : cases) {
    std::vector<char*> argv{const_cast<char*>("hvcore")};
    for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // argc leaves out the trailing null, so argv[argc] is null, as it is in a real main.
    const auto cl = hv::core::parseCommandLine(static_cast<int>(argv.size() - 1), argv.data());
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(cl.help, c.help) << shown;
    if (!c.help) {
      EXPECT_EQ(cl.pipe, c.pipe) << shown;
    }
  }
}

}  // namespace
