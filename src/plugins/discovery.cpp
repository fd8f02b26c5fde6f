// Discovery of the plugin files beside the executable; main thread, at start-up.
#include <strings.h>

#include <algorithm>
#include <string_view>

#include "core/dvrcore.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kMarker = "tDVRpi";

bool hasMarker(const fs::path& p) { return p.native().find(kMarker) != std::string::npos; }

// Marker first; the rest by file name, ignoring ASCII case.
bool loadsBefore(const fs::path& a, const fs::path& b) {
  const bool am = hasMarker(a);
  const bool bm = hasMarker(b);
  if (am != bm) return am;
  if (am) return false;
  return ::strcasecmp(a.filename().c_str(), b.filename().c_str()) < 0;
}

bool wanted(const fs::directory_entry& entry, const std::vector<fs::path>& found) {
  const fs::path& path = entry.path();
  if (path.extension().native() != ".so") return false;
  // Each entry on its own: a dangling link must not hide the entries after it.
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(path, ec)) || ec) return false;
  const fs::path name = path.filename();
  if (name.native() == "LogPI.so") return false;  // the core loads it itself, from "plugins" only
  return std::none_of(found.begin(), found.end(),
                      [&](const fs::path& p) { return p.filename().native() == name.native(); });
}

}  // namespace

// The protected directory is scanned first, so its libraries shadow ordinary
// ones of the same file name.
std::vector<fs::path> DvrCore::getPiFiles(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const char* sub : {"protected-plugins", "plugins"}) {
    std::error_code ec;
    fs::directory_iterator it(dir / sub, ec);
    if (ec) continue;  // missing or unreadable: nothing to load from it
    for (; it != fs::directory_iterator(); ++it) {
      if (wanted(*it, found)) found.push_back(it->path());
    }
  }
  std::sort(found.begin(), found.end(), loadsBefore);
  return found;
}
