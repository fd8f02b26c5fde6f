// hvinspect as plugin authors run it: the decoded PluginInfo, the exports and
// fallbacks, the records the core would publish, and a one-line reason with a
// non-zero status for whatever the core would not load.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/probe.h"
#include "support/process.h"

namespace fs = std::filesystem;
using hv::test::Process;

namespace {

class Inspect : public ::testing::Test {
protected:
  // Runs hvinspect in a directory of its own (plugins read their settings
  // from the working directory); the output, and the status in `status`.
  std::string run(std::vector<std::string> args) {
    args.insert(args.begin(), HVINSPECT_EXE);
    Process p(args, dir.path());
    std::string out = p.all();
    status = p.exitCode();
    return out;
  }
  probe::TempDir dir;
  int status = -1;
};

// What the core would make of each sample, and nothing written by looking.
TEST_F(Inspect, DecodesTheSamplesPluginInfoAndExports) {
  const struct {
    const char* library;
    std::vector<std::string> shown;
  } cases[] = {
      {LIB_STOREPI,
       {"StorePI.so: loads (code 0", "plugin id       32 (identifier 0x00320000)", "video           live stored\n",
        "alarm           live\n", "audio           -\n", "close priority  10\n", "worker thread   no\n",
        "exports         Load Unload Open Close OnEvent OnSearch\n",
        "fallback        OnIpcResult missing: parent answers are dropped\n"}},
      {LIB_CAMSIMPI,
       {"plugin id       31 (identifier 0x00310000)", "video           -\n", "close priority  20\n",
        "worker thread   yes\n", "exports         Load Unload Open Close IOCTL\n",
        "fallback        OnEvent missing: no events; configuration goes to IOCTL (config)\n",
        "fallback        OnIpcResult missing: parent answers go to IOCTL (ipc result)\n"}},
      {LIB_LOGPI, {"plugin id       30", "log             live\n", "close priority  0\n"}},
  };
  for (const auto& c : cases) {
    const std::string out = run({c.library});
    EXPECT_EQ(status, 0) << out;
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << " in\n" << out;
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "Load alone writes no settings file";
}

// Only the four required entry points: every optional one falls back.
TEST_F(Inspect, ABarePluginShowsWhatTheCoreDoesWithoutItsOptionalEntryPoints) {
  const std::string out = run({LIB_TP_BARE});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("plugin id       00 (identifier 0x00000000)"), std::string::npos) << out;
  EXPECT_NE(out.find("fallback        OnEvent missing: no events; no configuration documents\n"),
            std::string::npos) << out;
  EXPECT_NE(out.find("fallback        OnIpcResult missing: parent answers are dropped\n"), std::string::npos) << out;
  EXPECT_NE(out.find("exports         Load Unload Open Close\n"), std::string::npos) << out;
  EXPECT_NE(out.find("fallback        OnSearch missing: not asked for searches\n"), std::string::npos) << out;
}

// Whatever the core would not load: one line each and status 1; a file that
// loads beside them is still shown.
TEST_F(Inspect, FilesTheCoreWouldNotLoadGiveAOneLineReasonAndStatusOne) {
  std::ofstream(dir.path() / "notes.so") << "not a library\n";
  fs::copy_file(LIB_STOREPI, dir.path() / "StoreCopyPI.so");
  fs::copy_file(LIB_MISTAKES, dir.path() / "ThrowLoadPI.so");
  fs::copy_file(LIB_MISTAKES, dir.path() / "ThrowClosePI.so");
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{(dir.path() / "notes.so").string()}, "notes.so: would not load (code 83): not a plugin: "},
      {{(dir.path() / "missing.so").string()}, "missing.so: would not load (code 83): not a plugin: "},
      {{LIB_TP_NO_UNLOAD}, "tp_no_unload.so: would not load (code -101): not a plugin: missing Load()/Unload()\n"},
      {{LIB_STOREPI, (dir.path() / "StoreCopyPI.so").string()},
       "StoreCopyPI.so: would be refused: plugin id 32 is already taken by StorePI.so\n"},
      // Exceptions out of Load and Unload are caught as the core catches them.
      {{(dir.path() / "ThrowLoadPI.so").string()},
       "ThrowLoadPI.so: would not load (code -103): Load threw: Failed to open ThrowLoadPI.xml - no such file\n"},
      {{(dir.path() / "ThrowClosePI.so").string()},
       "hvinspect: ThrowClosePI.so: Unload threw: settings file vanished\n"},
  };
  for (const auto& c : cases) {
    const std::string out = run(c.args);
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.line), std::string::npos) << c.line << " in\n" << out;
  }
  EXPECT_EQ(run({}).find("Usage: hvinspect"), 0u);
  EXPECT_EQ(status, 2);
}

// --xml: the core's records, a failed file numbered from 1 in both of its records.
TEST_F(Inspect, XmlPrintsTheRecordsTheCoreWouldPublish) {
  const std::string out = run({"--xml", LIB_CAMSIMPI, LIB_TP_NO_UNLOAD});
  EXPECT_EQ(status, 1) << out;
  for (const char* s : {"<Modules>", "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"",
                        "<Plugin ID=\"3211264\" Filename=\"CamSimPI.so\" Opened=\"1\" LoadTimeMs=\"",
                        "\" OpenTimeMs=\"0\" OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>",
                        "<Plugin ID=\"1\" Filename=\"tp_no_unload.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
                        "OpenCode=\"-101\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>",
                        "<Module ID=\"1\" Name=\"tp_no_unload\" Version=\"missing Load()/Unload()\"/>"})
    EXPECT_NE(out.find(s), std::string::npos) << s << " in\n" << out;
  EXPECT_EQ(out.find("plugin id"), std::string::npos) << out;
}

}  // namespace
