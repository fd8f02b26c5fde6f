// hvinspect as plugin authors run it: the decoded PluginInfo, the exports and
// fallbacks, the records the core would publish, and a one-line reason with a
// non-zero status for whatever the core would not load.
#include <gtest/gtest.h>

#include <elf.h>
#include <link.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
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
    std::vector<std::string> command{HVINSPECT_EXE};
    command.insert(command.end(), args.begin(), args.end());
    Process p(command, dir.path());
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
       {"StorePI.so: loads (code 0", "plugin id       32 (identifier 0x00320000, PluginId=\"50\" in decimal settings)", "video           live stored\n",
        "alarm           live\n", "audio           -\n", "close priority  10\n", "worker thread   no\n",
        "exports         Load Unload Open Close OnEvent OnSearch\n",
        "fallback        OnIpcResult missing: parent answers are dropped\n"}},
      {LIB_CAMSIMPI,
       {"plugin id       31 (identifier 0x00310000, PluginId=\"49\" in decimal settings)", "video           -\n", "close priority  20\n",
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

// Only the four required entry points: every optional one falls back. Its
// identifier was left 0, which the core loads but nothing can address.
TEST_F(Inspect, ABarePluginShowsWhatTheCoreDoesWithoutItsOptionalEntryPoints) {
  const std::string out = run({LIB_TP_BARE});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("tp_bare.so: loads (code 0"), std::string::npos) << out;
  EXPECT_NE(out.find("problem         plugin id 00 (identifier 0x00000000) is the core's own"), std::string::npos)
      << out;
  EXPECT_NE(out.find("plugin id       00 (identifier 0x00000000"), std::string::npos) << out;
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
      {{LIB_TP_NO_UNLOAD}, "tp_no_unload.so: would not load (code -101): not a plugin: Unload is not exported\n"},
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

// A bare file name is the file of that name in the current folder, as the
// README runs it, not a name for the loader to search its library path for.
TEST_F(Inspect, ABareFileNameIsTheFileInTheCurrentFolder) {
  fs::copy_file(LIB_STOREPI, dir.path() / "MyStorePI.so");
  const std::string out = run({"MyStorePI.so"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("MyStorePI.so: loads (code 0"), std::string::npos) << out;
}

// A library whose section headers point outside the file (crafted, or cut
// short): the loader never reads them, so it fails only for its missing
// Unload, and hvinspect reads no byte outside the file looking for near
// misses. Each case moves one table so that offset + size wraps to a small
// number.
TEST_F(Inspect, CorruptSectionHeadersGiveTheUsualReasonWithoutReadingOutsideTheFile) {
  using Ehdr = ElfW(Ehdr);
  using Shdr = ElfW(Shdr);
  // offset + size == 0x100 modulo the width of the words.
  const auto wrap = [](auto& offset, auto& size) {
    using Word = std::remove_reference_t<decltype(offset)>;
    size = static_cast<std::remove_reference_t<decltype(size)>>(Word(1) << (8 * sizeof(Word) - 1));
    offset = static_cast<Word>(Word(0x100) - static_cast<Word>(size));
  };
  const struct {
    const char* what;
    std::function<void(Ehdr&, Shdr& symbols, Shdr& names)> change;
  } cases[] = {
      {"section table", [](Ehdr& eh, Shdr&, Shdr&) {
         eh.e_shoff = static_cast<decltype(eh.e_shoff)>(0x40 - uint64_t(eh.e_shnum) * sizeof(Shdr));
       }},
      {"symbol table", [&](Ehdr&, Shdr& symbols, Shdr&) { wrap(symbols.sh_offset, symbols.sh_size); }},
      {"symbol table size", [](Ehdr&, Shdr& symbols, Shdr&) {
         symbols.sh_size = static_cast<decltype(symbols.sh_size)>(0 - symbols.sh_offset + 0x40);
       }},
      {"string table", [&](Ehdr&, Shdr&, Shdr& names) { wrap(names.sh_offset, names.sh_size); }},
  };
  std::ifstream in(LIB_TP_NO_UNLOAD, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Ehdr eh;
  ASSERT_GE(original.size(), sizeof eh);
  std::memcpy(&eh, original.data(), sizeof eh);
  ASSERT_EQ(eh.e_shentsize, sizeof(Shdr));
  ASSERT_LE(eh.e_shoff + eh.e_shnum * sizeof(Shdr), original.size());
  const auto at = [&](size_t i) { return eh.e_shoff + i * sizeof(Shdr); };
  size_t dynsym = 0;
  Shdr sh;
  for (size_t i = 0; i < eh.e_shnum && dynsym == 0; ++i) {
    std::memcpy(&sh, original.data() + at(i), sizeof sh);
    if (sh.sh_type == SHT_DYNSYM) dynsym = i;
  }
  ASSERT_NE(dynsym, 0u) << "the test plugin has a dynamic symbol table";
  const size_t strtab = sh.sh_link;

  for (const auto& c : cases) {
    std::string file = original;
    Ehdr e = eh;
    Shdr symbols, names;
    std::memcpy(&symbols, file.data() + at(dynsym), sizeof symbols);
    std::memcpy(&names, file.data() + at(strtab), sizeof names);
    c.change(e, symbols, names);
    std::memcpy(file.data() + at(dynsym), &symbols, sizeof symbols);
    std::memcpy(file.data() + at(strtab), &names, sizeof names);
    std::memcpy(file.data(), &e, sizeof e);
    const fs::path copy = dir.path() / "CorruptPI.so";
    std::ofstream(copy, std::ios::binary | std::ios::trunc) << file;

    const std::string out = run({copy.string()});
    EXPECT_EQ(status, 1) << c.what << ":\n" << out;
    EXPECT_NE(out.find("CorruptPI.so: would not load (code -101): not a plugin: Unload is not exported\n"),
              std::string::npos) << c.what << ":\n" << out;
    EXPECT_NE(out.find("  corrupt         its section headers point outside the file"), std::string::npos)
        << c.what << ":\n" << out;
  }
}

// --xml: the core's records as far as loading shows them; a failed file is
// numbered from 1 as the core numbers it, with what happened to it.
TEST_F(Inspect, XmlPrintsTheRecordsTheCoreWouldPublish) {
  const std::string out = run({"--xml", LIB_CAMSIMPI, LIB_TP_NO_UNLOAD, LIB_TP_NO_OPEN});
  EXPECT_EQ(status, 1) << out;
  for (const char* s : {"<Modules>", "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"",
                        // Not opened here: no open time, no open code, no "Opened".
                        "<Plugin ID=\"3211264\" Filename=\"CamSimPI.so\" LoadTimeMs=\"",
                        "\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>",
                        // Without Open and Close the core's record is known in full.
                        "Filename=\"tp_no_open.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" OpenCode=\"-102\"",
                        // A file that would not load says so, under the number the core gives it.
                        "<Plugin ID=\"1\" Filename=\"tp_no_unload.so\" Loaded=\"0\" LoadCode=\"-101\" "
                        "Error=\"not a plugin: Unload is not exported\"/>"})
    EXPECT_NE(out.find(s), std::string::npos) << s << " in\n" << out;
  // Not the core's pair for it: opened, with the error as a module's version.
  for (const char* s : {"plugin id", "Filename=\"tp_no_unload.so\" Opened=", "Name=\"tp_no_unload\""})
    EXPECT_EQ(out.find(s), std::string::npos) << s << " in\n" << out;
}

// What the core's bare "missing Load()/Unload()" or a silent plugin hides: the
// entry point by name, the near miss behind it, and identifiers nothing can
// address. Status 1 for each, though some of them load.
TEST_F(Inspect, SaysWhyAPluginWouldNotWorkAndPointsOutNearMisses) {
  const struct {
    const char* library;
    std::vector<std::string> shown;
  } cases[] = {
      {LIB_NEAR_MISS_MANGLED,
       {"near_miss_mangled.so: would not load (code -101): not a plugin: Load is not exported\n",
        "near miss       Load is exported only C++-named, as my::Load(hv::core::LoadIn const*, "
        "hv::core::PluginInfo*) (_ZN2my4Load"}},
      {LIB_NEAR_MISS_HIDDEN,
       {"near_miss_hidden.so: would not load (code -101): not a plugin: Load is not exported\n",
        "near miss       Load is defined but hidden (built with -fvisibility=hidden?): define it with "
        "HV_PLUGIN_EXPORT\n"}},
      {LIB_NEAR_MISS_DEVICE_BITS,
       {"near_miss_device_bits.so: loads",
        "problem         identifier 0x00450003 has bits outside 16-23 (0x00000003)"}},
      {LIB_TP_NO_OPEN,
       {"tp_no_open.so: loads", "problem         never opened (open code -102): Open and Close are not exported"}},
  };
  for (const auto& c : cases) {
    const std::string out = run({c.library});
    EXPECT_EQ(status, 1) << out;
    for (const auto& s : c.shown) EXPECT_NE(out.find(s), std::string::npos) << s << " in\n" << out;
  }
}

// --plugins DIR: the checked file takes its place in the installation's load
// order; a clash names the file that wins, a protected file of the same name
// hides it, and a clean drop-in exits 0.
TEST_F(Inspect, ChecksAPluginAgainstAnInstallationsFolders) {
  const fs::path install = dir.path() / "install";
  fs::create_directories(install / "plugins");
  fs::create_directories(install / "protected-plugins");
  fs::copy_file(LIB_LOGPI, install / "plugins" / "LogPI.so");
  fs::copy_file(LIB_STOREPI, install / "plugins" / "StorePI.so");
  fs::copy_file(LIB_STOREPI, dir.path() / "AStorePI.so");
  fs::copy_file(LIB_CAMSIMPI, dir.path() / "ViewPI.so");
  const std::string dirArg = install.string();

  std::string out = run({"--plugins", dirArg, LIB_CAMSIMPI});
  EXPECT_EQ(status, 0) << out;
  for (const char* s : {"   1 plugins/LogPI.so", "plugin id 30\n", "CamSimPI.so (checked, in plugins/)",
                        "plugin id 31\n", "plugins/StorePI.so", "CamSimPI.so (checked, in plugins/): loads"})
    EXPECT_NE(out.find(s), std::string::npos) << s << " in\n" << out;

  // A copy of the storage sorts before the installed one and takes its id.
  out = run({"--plugins", dirArg, (dir.path() / "AStorePI.so").string()});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("plugins/StorePI.so: would be refused: plugin id 32 is already taken by AStorePI.so (checked"),
            std::string::npos) << out;

  fs::copy_file(LIB_LOGPI, install / "protected-plugins" / "ViewPI.so");
  out = run({"--plugins", dirArg, (dir.path() / "ViewPI.so").string()});
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("ViewPI.so: hidden by protected-plugins/ViewPI.so, which the core loads instead"),
            std::string::npos) << out;
}

}  // namespace
