// LogPI under the test kit: size rotation at line boundaries with the number of
// files kept, and a file it cannot write said once without holding up the core.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <hvcore/testkit.h>

using namespace hv::core;
using hv::testkit::Kit;
using hv::testkit::Record;

namespace {

namespace fs = std::filesystem;

// Builds an Info-level log record from sender 0x40, which the rotation test later expects to see
// written as " 40 I".
Record line(const std::string& text) {
  Record r;
  r.type = kLog;
  r.param = 25;  // Info
  r.payload = text;
  r.from = 0x40;
  return r;
}

// Reads a whole file into a string; a missing file reads as empty.
std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

hv::testkit::Options logPlugin(const std::string& settings) {
  hv::testkit::Options o;
  o.plugin = LIB_LOGPI;
  o.settings = "<LogPI " + settings + "/>";
  return o;
}

// Each of the 200 lines carries 39 characters of text plus its prefix, so about 7800 bytes
// overflow three 1024-byte files and the oldest lines must be dropped.
TEST(LogPI, RotatesBySizeAtLineBoundariesKeepingTheNumberOfFiles) {
  Kit kit(logPlugin("File=\"x.log\" MaxBytes=\"1024\" Files=\"3\""));
  ASSERT_TRUE(kit.start());
  for (int i = 0; i < 200; ++i) ASSERT_EQ(kit.send(line("line " + std::to_string(1000 + i) + std::string(30, '.'))), 0);
  ASSERT_TRUE(kit.stop().clean());

  const fs::path dir = kit.directory();
  EXPECT_FALSE(fs::exists(dir / "x.log.3"));
  std::string all;
  // Read oldest to newest, so `all` holds the lines in the order they were logged.
  for (const char* file : {"x.log.2", "x.log.1", "x.log"}) {
    const std::string text = read(dir / file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_LE(text.size(), 1024u) << file;
    EXPECT_EQ(text.back(), '\n') << file;
    all += text;
  }
  // The newest lines, in order and whole, near the end of the current file.
  EXPECT_NE(read(dir / "x.log").find(" 40 I line 1199" + std::string(30, '.') + "\n"), std::string::npos);
  EXPECT_LT(all.find("line 1198"), all.find("line 1199"));
  // The core's own stop message, from sender 00, must still reach a file.
  EXPECT_NE(all.find(" 00 I core stopping\n"), std::string::npos) << all;
}

TEST(LogPI, AFileItCannotWriteIsSaidOnceAndTheCoreRunsOn) {
  // The folder does not exist, so every attempt to open the file fails.
  Kit kit(logPlugin("File=\"no-such-dir/x.log\""));
  ASSERT_TRUE(kit.start());
  for (int i = 0; i < 50; ++i) ASSERT_EQ(kit.send(line("line " + std::to_string(i))), 0);
  ASSERT_TRUE(kit.waitForLog("LogPI: cannot write no-such-dir/x.log: No such file or directory"));
  for (int i = 0; i < 50; ++i) ASSERT_EQ(kit.send(line("more " + std::to_string(i))), 0);
  ASSERT_TRUE(kit.settle());
  ASSERT_TRUE(kit.stop().clean());

  size_t said = 0;
  // Across all 100 lines sent, the failure must be logged exactly once.
  for (const auto& l : kit.logs()) said += l.text.find("LogPI: cannot write") != std::string::npos;
  EXPECT_EQ(said, 1u);
  EXPECT_NE(kit.console().find("log lines were not written"), std::string::npos) << kit.console();
}

}  // namespace
