// Plugin discovery over real directories beside a pretend executable.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "core/dvrcore.h"
#include "support/probe.h"

namespace fs = std::filesystem;

namespace {

// Creates any missing parent folders first, so a file can be touched inside a plugin folder that
// does not exist yet; the file gets one byte.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

std::string lower(std::string s) {
  // The char is taken as unsigned char because std::tolower on a negative char is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

TEST(Discovery, MissingDirectoriesGiveNothing) {
  probe::TempDir dir;
  EXPECT_TRUE(DvrCore::getPiFiles(dir.path()).empty());
  EXPECT_TRUE(DvrCore::getPiFiles(dir.path() / "no-such-dir").empty());
}

TEST(Discovery, FiltersShadowsAndOrdersTheLibraries) {
  probe::TempDir dir;
  const fs::path prot = dir.path() / "protected-plugins";
  const fs::path plain = dir.path() / "plugins";
  for (const char* name : {"camera.so", "LogPI.so", "Lens.so"}) touch(prot / name);
  for (const char* name : {"camera.so", "lens.so", "LogPI.so", "x.SO", "x.so.1", "notes.txt", "b.so", "A.so",
                           "xtDVRpi.so", "after.so"}) {
    touch(plain / name);
  }
  // A folder, a link to a folder and a dangling link all carry a .so name, yet only z.so, a link
  // to a regular file, is expected in the result.
  fs::create_directories(plain / "y.so");
  touch(dir.path() / "data" / "real.bin");
  fs::create_symlink(dir.path() / "data" / "real.bin", plain / "z.so");
  fs::create_symlink(dir.path() / "data" / "missing.bin", plain / "dangling.so");
  fs::create_symlink(dir.path() / "data", plain / "linkdir.so");

  const auto found = DvrCore::getPiFiles(dir.path());
  std::vector<std::string> names;
  for (const auto& p : found) names.push_back(lower(p.filename().string()));
  // The marker first, then file names without regard to case; Lens.so and
  // lens.so are different files and compare equal.
  EXPECT_EQ(names, (std::vector<std::string>{"xtdvrpi.so", "a.so", "after.so", "b.so", "camera.so", "lens.so",
                                             "lens.so", "z.so"}));
  // Matches the exact, case-sensitive file name, so Lens.so and lens.so are told apart here though
  // they compare equal in the order.
  auto at = [&](const std::string& name) {
    return std::find_if(found.begin(), found.end(), [&](const fs::path& p) { return p.filename() == name; });
  };
  ASSERT_NE(at("camera.so"), found.end());
  EXPECT_EQ(*at("camera.so"), prot / "camera.so");  // the protected copy shadows the plain one
  EXPECT_EQ(*at("Lens.so"), prot / "Lens.so");
  EXPECT_EQ(*at("lens.so"), plain / "lens.so");
  // The link's own path is returned, not its target under data.
  EXPECT_EQ(*at("z.so"), plain / "z.so");
}

}  // namespace
