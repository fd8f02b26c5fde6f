// The installed SDK as a plugin author uses it: plugins built out of tree with
// pkg-config and with CMake (build_out_of_tree.sh, run first as the fixture)
// call every exported service from inside the installed core.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "support/probe.h"
#include "support/process.h"

namespace fs = std::filesystem;
using hv::test::Process;

namespace {

const fs::path kOut = OOT_DIR;

TEST(InstalledSdk, HoldsTheHeadersThePackagesAndTheExecutables) {
  for (const char* part : {"include/hvcore/plugin.h", "include/hvcore/core.h", "include/hvcore/config_store.h",
                           "include/hvcore/internal/core/dvrcore.h", "bin/hvcore", "bin/hvparent",
                           "bin/hvinspect", "share/hvcore/samples/sample.h",
                           "share/hvcore/samples/StorePI/store_pi.cpp"})
    EXPECT_TRUE(fs::exists(kOut / "prefix" / part)) << part;
  EXPECT_TRUE(fs::exists(kOut / "OotPcPI.so"));
  EXPECT_TRUE(fs::exists(kOut / "OotCmakePI.so"));
}

// Both builds load side by side into the installed core; each one's Open
// reaches the core object, the configuration store, the memory statistics and
// the crypto primitives, and the core stops cleanly afterwards.
TEST(InstalledSdk, PluginsBuiltOutOfTreeUseEveryServiceInsideTheInstalledCore) {
  probe::TempDir dir;
  fs::copy_file(kOut / "prefix" / "bin" / "hvcore", dir.path() / "hvcore");
  dir.install("plugins/LogPI.so", LIB_LOGPI);
  dir.install("plugins/OotPcPI.so", (kOut / "OotPcPI.so").c_str());
  dir.install("plugins/OotCmakePI.so", (kOut / "OotCmakePI.so").c_str());

  Process p({HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
  const std::string expected = " core ok level 25 ";
  ASSERT_TRUE(p.waitFor("oot 64:")) << p.all(std::chrono::seconds(1));
  ASSERT_TRUE(p.waitFor("oot 65:")) << p.all(std::chrono::seconds(1));
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.exitCode(), 0);
  const std::string out = p.all();
  for (const char* id : {"oot 64:", "oot 65:"}) {
    const auto at = out.find(id);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    for (const char* service : {"store ok", "sha256 ok", "aes ok", "guid ok", "transform ok"})
      EXPECT_NE(line.find(service), std::string::npos) << service << " in " << line;
  }
  EXPECT_EQ(out.find("Failed to load plugin"), std::string::npos) << out;
}

}  // namespace
