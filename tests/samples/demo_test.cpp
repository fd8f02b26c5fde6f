// The demo end to end: the four sample plugins in a real core under hvparent.
// The camera's frames reach the storage, the viewer's searches come back in
// order, the log plugin's file holds the core's lines, and the stop gives every
// reference back. Each sample on its own is tested under the test kit.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/probe.h"
#include "support/process.h"
#include "support/text_match.h"

namespace fs = std::filesystem;
using hv::test::Process;

namespace {

// Tens of times the demo's pace, so that a few seconds show several searches.
constexpr const char* kFastSettings[][2] = {
    {"ViewPI.xml", "<?xml version=\"1.0\"?>\n<ViewPI SearchSeconds=\"1\" SpanMs=\"1000\"/>\n"},
    {"StorePI.xml", "<?xml version=\"1.0\"?>\n<StorePI KeepBytes=\"2097152\" ReportSeconds=\"1\"/>\n"},
    {"CamSimPI.xml", "<?xml version=\"1.0\"?>\n<CamSimPI FrameBytes=\"16384\" FramesPerSecond=\"50\" AlarmSeconds=\"1\"/>\n"},
    // The core at Debug: its leak report at the very end is printed.
    {"core.xml", "<?xml version=\"1.0\"?>\n<hDVR><Modules><Module ID=\"-2147483648\">"
                 "<Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules></hDVR>\n"},
};

struct CameraCounts {
  unsigned long produced = 0, accepted = 0, dropped = 0, refused = 0;
};

class Demo : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
    dir.install("plugins/LogPI.so", LIB_LOGPI);
    dir.install("plugins/CamSimPI.so", LIB_CAMSIMPI);
    dir.install("plugins/StorePI.so", LIB_STOREPI);
    dir.install("plugins/ViewPI.so", LIB_VIEWPI);
    fs::create_directories(dir.path() / "scripts");
    write("scripts/get_id.sh", "#!/bin/sh\necho " + std::string(64, 'a') + "\n");
    fs::permissions(dir.path() / "scripts/get_id.sh", fs::perms::owner_all);
    for (const auto& [file, text] : kFastSettings) write(file, text);
  }
  void write(const std::string& relative, const std::string& text) {
    std::ofstream(dir.path() / relative) << text;
  }
  std::string read(const std::string& relative) {
    std::ifstream in(dir.path() / relative);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs the demo until the output has shown `until` `times` times, then stops
  // it as Ctrl-C would through hvparent; the whole output.
  std::string run(const std::string& until, int times, const std::string& parentOption = {}) {
    std::vector<std::string> args{HVPARENT_EXE};
    if (!parentOption.empty()) args.push_back(parentOption);
    args.push_back((dir.path() / "hvcore").string());
    Process p(args, dir.path());
    if (!p.waitFor(until, std::chrono::seconds(60), times))
      ADD_FAILURE() << "fewer than " << times << " \"" << until << "\" in " << p.all(std::chrono::seconds(1));
    ::kill(p.pid(), SIGINT);
    EXPECT_EQ(p.exitCode(), 0);
    return p.all();
  }
  static CameraCounts camera(const std::string& out) {
    const auto m = hv::test::firstMatch(
        out, R"(CamSimPI: produced (\d+) frames: (\d+) accepted, (\d+) dropped by throttling, (\d+) refused)");
    CameraCounts c;
    if (m.empty()) {
      ADD_FAILURE() << "no camera counts in " << out;
      return c;
    }
    c = {std::stoul(m[1]), std::stoul(m[2]), std::stoul(m[3]), std::stoul(m[4])};
    EXPECT_EQ(c.produced, c.accepted + c.dropped + c.refused) << m[0];
    return c;
  }
  static unsigned long stored(const std::string& out) {
    const auto m = hv::test::firstMatch(out, R"(StorePI: received (\d+) frames)");
    if (m.empty()) {
      ADD_FAILURE() << "no storage counts in " << out;
      return 0;
    }
    return std::stoul(m[1]);
  }

  probe::TempDir dir;
};

TEST_F(Demo, FramesAreStoredSearchedInOrderLoggedAndGivenBack) {
  const std::string out = run("ViewPI: search ", 3);

  const CameraCounts cam = camera(out);
  EXPECT_GT(cam.accepted, 0u);
  EXPECT_EQ(stored(out), cam.accepted) << out;

  // Every search came back whole and in order; at least one found frames.
  int searches = 0, withFrames = 0;
  for (const auto& m : hv::test::allMatches(
           out, R"(ViewPI: search [0-9a-f]+: (\d+) frames, \d+ KiB, frames (\d+)\.\.(\d+) ([A-Z a-z]+), )")) {
    ++searches;
    EXPECT_EQ(m[4], "in order") << m[0];
    if (std::stoul(m[1]) == 0) continue;
    ++withFrames;
    EXPECT_EQ(std::stoul(m[3]) - std::stoul(m[2]) + 1, std::stoul(m[1])) << m[0];
  }
  EXPECT_GE(searches, 3) << out;
  EXPECT_GE(withFrames, 1) << out;

  for (const char* shown : {"ViewPI: crypto round trip ok", "ViewPI: configuration document from 00: ",
                            "StorePI: alarm from 00: <hDVR><Memory", "StorePI: alarm from 31: <Alarm Type=\"Motion\"",
                            "StorePI: keeping the last 2048 KiB"})
    EXPECT_NE(out.find(shown), std::string::npos) << shown << " in " << out;

  // The stop: every kept frame given back, no block left, nothing dropped.
  EXPECT_NE(out.find("gave back "), std::string::npos) << out;
  EXPECT_EQ(out.find("refblks: "), std::string::npos) << out;  // the leak report, not the status line's field
  EXPECT_EQ(out.find("event reference(s)"), std::string::npos) << out;
  EXPECT_EQ(cam.dropped, 0u) << out;

  const std::string log = read("hvcore.log");
  for (const char* line : {"00 I core Halvoris", "00 I Loaded plugin 31:CamSimPI", "32 I StorePI: ", "33 I ViewPI: search ",
                           "00 I core stopping"})
    EXPECT_NE(log.find(line), std::string::npos) << line << " in " << log;
}

// The samples make none of the mistakes the core reports, checked mode
// included: no line names a plugin at fault.
TEST_F(Demo, AHealthyRunInCheckedModeNamesNoPluginAtFault) {
  const std::string out = run("ViewPI: search ", 2, "--checked");
  for (const char* fault : {" threw: ", "checked: ", " has been in ", " returned from ", " is slow: ", " no longer slow ",
                            " still slow ", "top holders of event memory", "draining", "fatal signal"})
    EXPECT_EQ(out.find(fault), std::string::npos) << fault << " in " << out;
  EXPECT_NE(out.find("gave back "), std::string::npos) << out;
}

}  // namespace
