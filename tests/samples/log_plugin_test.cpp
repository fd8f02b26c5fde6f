// LogPI in a running core: size rotation at line boundaries with the number of
// files kept, and a file it cannot write said once on the console without
// holding up the core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/running_core.h"

namespace fs = std::filesystem;
using namespace hv::core;

namespace {

class LogPlugin : public RunningCore {
protected:
  void startWith(const std::string& settings) {
    std::ofstream(workDir.path() / "LogPI.xml") << "<?xml version=\"1.0\"?>\n<LogPI " << settings << "/>\n";
    install("LogPI.so", LIB_LOGPI);
    start({});
  }
  std::string read(const fs::path& file) {
    std::ifstream in(workDir.path() / file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(LogPlugin, RotatesBySizeAtLineBoundariesKeepingTheNumberOfFiles) {
  startWith("File=\"x.log\" MaxBytes=\"1024\" Files=\"3\"");
  for (int i = 0; i < 200; ++i) core->myLogMessage(Info, "line " + std::to_string(1000 + i) + std::string(30, '.'));
  stop();

  EXPECT_FALSE(fs::exists(workDir.path() / "x.log.3"));
  std::string all;
  for (const char* file : {"x.log.2", "x.log.1", "x.log"}) {
    const std::string text = read(file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_LE(text.size(), 1024u) << file;
    EXPECT_EQ(text.back(), '\n') << file;
    all += text;
  }
  // The newest lines, in order and whole, end the current file.
  EXPECT_NE(read("x.log").find(" 00 I line 1199" + std::string(30, '.') + "\n"), std::string::npos);
  EXPECT_LT(all.find("line 1198"), all.find("line 1199"));
  EXPECT_NE(all.find(" 00 I core stopping\n"), std::string::npos) << all;
}

TEST_F(LogPlugin, AFileItCannotWriteIsSaidOnceAndTheCoreRunsOn) {
  startWith("File=\"no-such-dir/x.log\"");
  for (int i = 0; i < 50; ++i) core->myLogMessage(Info, "line " + std::to_string(i));
  ASSERT_TRUE(waitForConsole("LogPI: cannot write no-such-dir/x.log: No such file or directory")) << console();
  for (int i = 0; i < 50; ++i) core->myLogMessage(Info, "more " + std::to_string(i));
  ASSERT_TRUE(stopWithin()) << console();
  const std::string out = console();
  const auto first = out.find("LogPI: cannot write");
  EXPECT_EQ(out.find("LogPI: cannot write", first + 1), std::string::npos) << out;
  EXPECT_NE(out.find("LogPI: "), std::string::npos);
  EXPECT_NE(out.find("log lines were not written"), std::string::npos) << out;
}

}  // namespace
