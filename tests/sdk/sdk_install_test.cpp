// The installed SDK as a plugin author uses it (build_out_of_tree.sh, run first
// as the fixture, builds out of tree): the samples built from their installed
// sources inspect clean and run the demo in the installed core; plugins using
// the optional core object call every exported service from inside it.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/probe.h"
#include "support/process.h"

namespace fs = std::filesystem;
using hv::test::Process;

namespace {

const fs::path kOut = OOT_DIR;

const char* const kSamples[] = {"LogPI", "CamSimPI", "StorePI", "ViewPI"};

TEST(InstalledSdk, HoldsTheHeadersThePackagesTheExecutablesAndTheSamples) {
  for (const char* part : {"include/hvcore/plugin.h", "include/hvcore/services.h", "include/hvcore/codes.h",
                           "include/hvcore/settings.h", "include/hvcore/xml_reader.h", "include/hvcore/core.h",
                           "include/hvcore/config_store.h", "include/hvcore/internal/core/dvrcore.h",
                           "bin/hvcore", "bin/hvparent", "bin/hvinspect"})
    EXPECT_TRUE(fs::exists(kOut / "prefix" / part)) << part;
  for (const char* name : kSamples) {
    const fs::path folder = kOut / "prefix/share/hvcore/samples" / name;
    EXPECT_TRUE(fs::exists(folder / "sample.h")) << name;
    EXPECT_TRUE(fs::exists(folder / "CMakeLists.txt")) << name;
    EXPECT_TRUE(fs::exists(kOut / "plugins" / (std::string(name) + ".so"))) << name;
  }
  EXPECT_TRUE(fs::exists(kOut / "OotPcPI.so"));
  EXPECT_TRUE(fs::exists(kOut / "OotCmakePI.so"));
}

// The installed inspector passes every sample built from its installed source.
TEST(InstalledSdk, SamplesBuiltFromTheInstalledSourcesInspectClean) {
  probe::TempDir dir;
  for (const char* name : kSamples) {
    const std::string library = (kOut / "plugins" / (std::string(name) + ".so")).string();
    Process p({(kOut / "prefix/bin/hvinspect").string(), library}, dir.path());
    const std::string out = p.all();
    EXPECT_EQ(p.exitCode(), 0) << out;
    EXPECT_NE(out.find(std::string(name) + ".so: loads (code 0"), std::string::npos) << out;
    EXPECT_EQ(out.find("problem"), std::string::npos) << out;
  }
}

// The demo, from the samples an author built out of tree, in the installed
// core: frames flow camera -> storage -> search -> viewer.
TEST(InstalledSdk, SamplesBuiltFromTheInstalledSourcesRunTheDemo) {
  probe::TempDir dir;
  fs::copy_file(kOut / "prefix" / "bin" / "hvcore", dir.path() / "hvcore");
  for (const char* name : kSamples) {
    const std::string file = std::string(name) + ".so";
    dir.install(("plugins/" + file).c_str(), (kOut / "plugins" / file).c_str());
  }
  // A machine identifier for the crypto round trip, and a search every second.
  fs::create_directories(dir.path() / "scripts");
  std::ofstream(dir.path() / "scripts/get_id.sh") << "#!/bin/sh\necho " << std::string(64, 'b') << "\n";
  fs::permissions(dir.path() / "scripts/get_id.sh", fs::perms::owner_all);
  std::ofstream(dir.path() / "ViewPI.xml") << "<?xml version=\"1.0\"?>\n<ViewPI SearchSeconds=\"1\"/>\n";
  Process p({HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
  ASSERT_TRUE(p.waitFor("ViewPI: crypto round trip ok")) << p.all(std::chrono::seconds(1));
  ASSERT_TRUE(p.waitFor("ViewPI: search ")) << p.all(std::chrono::seconds(1));
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.exitCode(), 0);
  const std::string out = p.all();
  EXPECT_NE(out.find("ViewPI: configuration document from 00: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to load plugin"), std::string::npos) << out;
  for (const char* name : {"LogPI", "CamSimPI", "StorePI"})
    EXPECT_TRUE(fs::exists(dir.path() / (std::string(name) + ".xml"))) << "the defaults of " << name;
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
