// hvinspect, the plugin inspector: opens plugin libraries the way the core does
// and shows what the core would make of them, without running them. Main
// thread only (a plugin's own threads may call the recording callback).
//
//   hvinspect [--xml] [--plugins DIR] PLUGIN.so...
//
// For each library: dlopen with the core's flags, Load with a callback that
// records what the plugin sends and delivers nothing, then Unload. The core's
// exported services are linked into this program, so plugins that use them
// load here as in the core. With --plugins, the libraries of an installation
// load too, in the core's order, to show which file wins a plugin id.
#include <stdlib.h>

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include <hvcore/memstats.h>
#include <hvcore/plugin.h>

#include "core/dvrcore.h"
#include "core/version.h"
#include "plugins/dlloader.h"
#include "log/console.h"
#include "plugins/entry_rules.h"
#include "plugins/plugin.h"
#include "plugins/plugin_codes.h"
#include "plugins/plugin_records.h"
#include "routing/event_queue.h"
#include "plugin_symbols.h"
#include "xml/xml.h"

using namespace hv::core;

namespace {

constexpr int kExitLoads = 0;
constexpr int kExitRefused = 1;  // a checked library would not load, or not work as meant
constexpr int kExitUsage = 2;


// What plugins sent through the callback while they loaded, by type name.
struct Recorder {
  std::mutex mutex;
  std::map<std::string, unsigned> counts;
  std::vector<std::string> logLines;
};
Recorder recorder;

int recordingCallback(EventParms* e, void*) {
  std::lock_guard lock(recorder.mutex);
  ++recorder.counts[std::string(typeName(e->type))];
  if ((e->type & ~kVariant) == kLog && e->data != nullptr && !(e->flags & kLogQuery))
    recorder.logLines.emplace_back(e->data, e->length);
  switch (e->type & ~kVariant) {
    case kCrypto: return kCryptoFailed;  // nothing is served here
    case kLog: return (e->flags & kLogQuery) ? kDefaultLogLevel : kQueued;
    default: return kQueued;  // accepted, and dropped
  }
}

constexpr const char* kEntryNames[10] = {"Load", "Unload", "Open", "Close", "OnEvent",
                                         "OnSearch", "Read", "Write", "OnIpcResult", "IOCTL"};
enum Entry { kLoad, kUnload, kOpen, kClose, kOnEvent, kOnSearch, kRead, kWrite, kOnIpcResult, kIoctl };

struct Inspected {
  std::filesystem::path file;
  std::string label;  // as printed: the file's name, or its place in an installation
  bool checked = true;  // named on the command line (not only part of --plugins DIR)
  std::shared_ptr<Plugin> plugin;
  bool loads = false;
  std::string reason;               // why it would not load
  std::vector<std::string> notes;   // near misses behind a missing entry point
  bool corrupt = false;             // its section headers point outside the file: no near misses read
  std::string takenBy;              // loads, but refused: its plugin id is taken by this file
  std::vector<std::string> problems;  // loads, but would not work as meant
  bool exports[10] = {};
  std::map<std::string, unsigned> sent;  // records sent in Load, by type name
  std::vector<std::string> logged;
};

EntrySet entrySet(const Inspected& in) {
  const auto* x = in.exports;
  return EntrySet{x[kOnEvent], x[kOnSearch], x[kRead], x[kWrite], x[kOnIpcResult], x[kIoctl]};
}

// "Load is not exported", "Open and Close are not exported".
std::string missing(const Inspected& in, Entry a, Entry b) {
  if (!in.exports[a] && !in.exports[b])
    return std::string(kEntryNames[a]) + " and " + kEntryNames[b] + " are not exported";
  return std::string(kEntryNames[in.exports[a] ? b : a]) + " is not exported";
}

// "live stored, own bits 0x10" or "-".
std::string consumerWord(uint32_t word) {
  std::string s;
  if (word & kConsumesLive) s += "live ";
  if (word & kProvidesStored) s += "stored ";
  if (const uint32_t own = word & ~(kConsumesLive | kProvidesStored)) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "own bits 0x%08" PRIx32 " ", own);
    s += hex;
  }
  if (s.empty()) return "-";
  s.pop_back();
  return s;
}

// The optional entry points the library lacks, and what the core does
// instead: the rules of entry_rules.h, in words.
std::vector<std::string> fallbacks(const Inspected& in) {
  const PluginInfo& info = in.plugin->info;
  const EntrySet x = entrySet(in);
  std::vector<std::string> lines;
  if (!x.onEvent) {
    const std::string events =
        eventRoute(x, info, kAlarm) == Route::Write ? "events go to Write" : "no events";
    const std::string config = eventRoute(x, info, kConfig) == Route::Ioctl ? "configuration goes to IOCTL (config)"
                                                                              : "no configuration documents";
    lines.push_back("OnEvent missing: " + events + "; " + config);
  }
  if (!x.onSearch)
    lines.push_back(searchRoute(x, info) == Route::Read ? "OnSearch missing: searches go to Read"
                                                        : "OnSearch missing: not asked for searches");
  if (!x.onIpcResult)
    lines.push_back(ipcRoute(x) == Route::Ioctl ? "OnIpcResult missing: parent answers go to IOCTL (ipc result)"
                                                : "OnIpcResult missing: parent answers are dropped");
  if (info.wantsWorkerThread && !x.ioctl) lines.push_back("worker thread asked for, but IOCTL missing: none started");
  if (info.readsAsync && !x.read) lines.push_back("reader thread asked for, but Read missing: none started");
  if (info.takesWrite && !x.write) lines.push_back("takes Write, but Write missing");
  return lines;
}

// What keeps a library that loads from working as its author meant.
std::vector<std::string> problems(const Inspected& in) {
  std::vector<std::string> out;
  if (!in.exports[kOpen] || !in.exports[kClose])
    out.push_back("never opened (open code -102): " + missing(in, kOpen, kClose) +
                  "; the core keeps it listed but never opens it: no events, no searches");
  const uint32_t id = in.plugin->info.identifier;
  char text[200];
  if (id == kNoDevice) {
    std::snprintf(text, sizeof text, "no plugin id (identifier 0x%08" PRIx32 "): it takes the core's own slot 00; "
                  "set one with pluginIdentifier(id)", id);
    out.emplace_back(text);
  } else if (pluginIdOf(id) == 0) {
    std::snprintf(text, sizeof text, "plugin id 00 (identifier 0x%08" PRIx32 ") is the core's own: nothing "
                  "addressed to it reaches the plugin; set one with pluginIdentifier(id)", id);
    out.emplace_back(text);
  }
  if (id != kNoDevice && (id & ~0xFF0000u) != 0) {
    std::snprintf(text, sizeof text, "identifier 0x%08" PRIx32 " has bits outside 16-23 (0x%08" PRIx32 "): a "
                  "plugin's identifier carries its plugin id alone", id, id & ~0xFF0000u);
    out.emplace_back(text);
  }
  return out;
}

// The near misses behind the missing entry point `e`.
void addNearMisses(Inspected& in, Entry e) {
  NearMisses found = nearMisses(in.file, kEntryNames[e]);
  for (auto& note : found.notes) in.notes.push_back(std::move(note));
  in.corrupt = in.corrupt || found.corrupt;
}

Inspected inspect(const std::filesystem::path& file, std::string label) {
  Inspected in;
  in.file = file;
  in.label = std::move(label);
  // Which entry points the file exports, looked up apart from the core's own
  // (lazier) lookups; a file the loader refuses fails below the same way.
  if (void* handle = dlloader::load(file.c_str())) {
    for (int i = 0; i < 10; ++i) in.exports[i] = dlloader::sym(handle, kEntryNames[i]) != nullptr;
    dlloader::close(handle);
  }
  in.plugin = Plugin::CreateAndLoad(file, recordingCallback, {});
  const Plugin& p = *in.plugin;
  if (p.handle != nullptr) {
    in.loads = true;
    in.problems = problems(in);
    for (Entry e : {kOpen, kClose})
      if (!in.exports[e]) addNearMisses(in, e);
  } else if (p.loadCode == kLibraryNotOpened) {
    in.reason = "not a plugin: " + p.error;
  } else if (p.loadCode == kMissingLoadUnload) {
    in.reason = "not a plugin: " + missing(in, kLoad, kUnload);
    for (Entry e : {kLoad, kUnload})
      if (!in.exports[e]) addNearMisses(in, e);
  } else if (p.loadCode == kLoadThrew) {
    in.reason = p.error;
  } else {
    in.reason = "Load refused: " + p.error;
  }
  std::lock_guard lock(recorder.mutex);
  in.sent.swap(recorder.counts);
  in.logged.swap(recorder.logLines);
  return in;
}

void printNotes(const Inspected& in) {
  for (const auto& note : in.notes) std::printf("  near miss       %s\n", note.c_str());
  if (in.corrupt)
    std::printf("  corrupt         its section headers point outside the file: no symbols read for near misses\n");
}

void printText(const Inspected& in) {
  const Plugin& p = *in.plugin;
  const char* name = in.label.c_str();
  if (!in.loads) {
    std::printf("%s: would not load (code %" PRId32 "): %s\n", name, p.loadCode, in.reason.c_str());
    printNotes(in);
    return;
  }
  const PluginInfo& info = p.info;
  if (!in.takenBy.empty()) {
    std::printf("%s: would be refused: plugin id %02x is already taken by %s\n", name, p.pluginId(),
                in.takenBy.c_str());
    return;
  }
  std::printf("%s: loads (code 0, Load took %.3f ms)\n", name, static_cast<double>(p.loadTime) / 1e6);
  for (const auto& problem : in.problems) std::printf("  problem         %s\n", problem.c_str());
  printNotes(in);
  if (info.identifier == kNoDevice)
    std::printf("  plugin id       none (identifier 0x80000000): the core's own slot\n");
  else
    std::printf("  plugin id       %02x (identifier 0x%08" PRIx32 ", PluginId=\"%u\" in decimal settings)%s\n",
                p.pluginId(), info.identifier, p.pluginId(),
                p.pluginId() == 6 ? ", dispatched first" : p.pluginId() == 8 ? ", closed first" : "");
  const struct {
    const char* name;
    uint32_t word;
  } words[] = {{"video", info.videoMask}, {"audio", info.audioMask}, {"alarm", info.alarmMask},
               {"ptz", info.ptzMask},     {"serial", info.serialMask}, {"log", info.logMask},
               {"pos", info.posMask},     {"analytic", info.analyticMask}};
  for (const auto& w : words) std::printf("  %-15s %s\n", w.name, consumerWord(w.word).c_str());
  std::printf("  close priority  %" PRIu32 "\n", info.closePriority);
  std::printf("  worker thread   %s\n", info.wantsWorkerThread ? "yes" : "no");
  std::printf("  reader thread   %s\n", info.readsAsync ? "yes" : "no");
  std::printf("  takes Write     %s\n", info.takesWrite ? "yes" : "no");
  std::string exported;
  for (int i = 0; i < 10; ++i)
    if (in.exports[i]) exported += std::string(exported.empty() ? "" : " ") + kEntryNames[i];
  std::printf("  exports         %s\n", exported.c_str());
  for (const auto& line : fallbacks(in)) std::printf("  fallback        %s\n", line.c_str());
  for (const auto& [type, n] : in.sent) std::printf("  sent in Load    %u %s record(s)\n", n, type.c_str());
  for (const auto& line : in.logged) std::printf("  logged          %s\n", line.c_str());
}

// The records the core's configuration document would carry for these files.
// Nothing was opened here: a plugin record says only what loading showed (its
// open code where the missing Open or Close already decides it). A file that
// would not load gets a record of what happened instead of the core's pair
// (a Plugin record with Opened="1" and its open code, a Module record with
// the error as its Version): Loaded="0", its load code and the reason, under
// the number the core would give it.
void printXml(const std::vector<Inspected>& results) {
  xmlDocument doc;
  xmlNode* modules = doc.addNode("Modules");
  xmlNode* coreModule = addModuleRecord(*modules, kCoreDocumentId, "Core", kCoreVersion);
  int failed = 0;
  for (const auto& in : results) {
    const Plugin& p = *in.plugin;
    if (!in.loads) {
      xmlNode* record = coreModule->addNode("Plugin");
      record->addAttr("ID", std::to_string(++failed));
      record->addAttr("Filename", p.name);
      record->addAttr("Loaded", "0");
      record->addAttr("LoadCode", std::to_string(p.loadCode));
      record->addAttr("Error", in.reason);
      continue;
    }
    if (!in.takenBy.empty()) continue;  // the core keeps no record of a refused duplicate
    const int id = p.info.identifier == kNoDevice ? kCoreDocumentId : static_cast<int>(p.info.identifier & 0xFF0000u);
    const bool opens = in.exports[kOpen] && in.exports[kClose];
    xmlNode* record = addPluginRecord(*coreModule, id, p.name, p.loadTime / 1'000'000, 0,
                                      opens ? 0 : kMissingOpenClose, -1);
    if (opens)
      for (const char* unknown : {"Opened", "OpenTimeMs", "OpenCode"})
        if (xmlAttribute* a = record->firstAttr(unknown)) record->removeAttr(a);
  }
  std::string text;
  printNode(text, doc, 0, 0);  // indented, one element a line
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fputs(text.c_str(), stdout);
}

// The files the core beside `dir` would load, in its order, with the checked
// ones dropped into its plugins/ folder: each with its label. The log plugin,
// which the core loads itself, comes first.
std::vector<std::pair<std::filesystem::path, std::string>> installation(
    const std::filesystem::path& dir, const std::vector<std::filesystem::path>& checked,
    std::vector<std::string>& hidden) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "hvinspect-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  const fs::path scratch = pattern;
  // A scratch copy of the folders, of links only, so that the core's own
  // discovery decides the order and which file of a name wins.
  std::map<fs::path, std::pair<fs::path, std::string>> origin;
  for (const char* sub : {"protected-plugins", "plugins"}) {
    fs::create_directories(scratch / sub);
    std::error_code ec;
    for (fs::directory_iterator it(dir / sub, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path link = scratch / sub / it->path().filename();
      fs::create_symlink(fs::absolute(it->path()), link, ec);
      origin[link] = {it->path(), std::string(sub) + "/" + it->path().filename().string()};
    }
  }
  for (const auto& file : checked) {
    const fs::path link = scratch / "plugins" / file.filename();
    std::error_code ec;
    fs::remove(link, ec);
    fs::create_symlink(fs::absolute(file), link, ec);
    origin[link] = {file, file.filename().string() + " (checked, in plugins/)"};
    if (fs::exists(scratch / "protected-plugins" / file.filename()))
      hidden.push_back(file.filename().string() + ": hidden by protected-plugins/" + file.filename().string() +
                       ", which the core loads instead");
  }
  std::vector<std::pair<fs::path, std::string>> order;
  if (auto log = origin.find(scratch / "plugins" / "LogPI.so"); log != origin.end()) order.push_back(log->second);
  for (const auto& link : DvrCore::getPiFiles(scratch)) order.push_back(origin[link]);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return order;
}

void usage(std::FILE* to) {
  std::fputs(
      "Usage: hvinspect [--xml] [--plugins DIR] PLUGIN.so...\n"
      "Opens each plugin library as the core does, calls only its Load (with a\n"
      "callback that records and delivers nothing) and Unload, and prints what\n"
      "the core would make of it: plugin id, consumer words, close priority,\n"
      "threads, exported entry points and the fallbacks for missing ones; for a\n"
      "missing entry point, the near misses its symbols show (a C++-named or\n"
      "hidden Load).\n"
      "  --xml           print the Module/Plugin records of the core's configuration\n"
      "                  document, as far as loading shows them (nothing is opened);\n"
      "                  a file that would not load: Loaded=\"0\", LoadCode and Error\n"
      "  --plugins DIR   check the libraries as if dropped into DIR/plugins/ of the\n"
      "                  installation DIR: the core's load order, plugin id clashes\n"
      "                  and which file wins\n"
      "Exit status: 0 when every library loads and works as meant; 1 when one would\n"
      "not load, would be refused or never opened, has plugin id 0 or bits outside\n"
      "16-23 in its identifier; 2 on usage errors.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  bool xml = false;
  std::filesystem::path installDir;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--xml") {
      xml = true;
    } else if (arg == "--plugins" && i + 1 < argc) {
      installDir = argv[++i];
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return kExitLoads;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "hvinspect: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return kExitUsage;
    } else {
      // The loader searches the library path for a name without a slash; a
      // file of that name here is the one meant.
      std::filesystem::path file(arg);
      std::error_code ec;
      if (!file.has_parent_path() && std::filesystem::is_regular_file(file, ec)) {
        file = std::filesystem::path(".") / file;
      }
      files.push_back(std::move(file));
    }
  }
  if (files.empty()) {
    usage(stderr);
    return kExitUsage;
  }

  // The core object the services reach through GetCore(); it is never run.
  char* self = ::realpath("/proc/self/exe", nullptr);
  auto core = std::make_unique<DvrCore>(self != nullptr ? self : "hvinspect");
  // The core's own lines (a plugin that throws, say) stay out of the report.
  consoleOut = stderr;
  std::free(self);
  setCore(core.get());

  std::vector<std::pair<std::filesystem::path, std::string>> order;
  std::vector<std::string> hidden;
  if (installDir.empty()) {
    for (const auto& file : files) order.emplace_back(file, file.filename().string());
  } else {
    order = installation(installDir, files, hidden);
  }

  std::vector<Inspected> results;
  int status = hidden.empty() ? kExitLoads : kExitRefused;
  // Plugin id -> first file, as the core refuses duplicates. The log plugin is
  // not in the core's list while it loads the others: a plugin sharing its id
  // is loaded beside it.
  std::map<unsigned, size_t> ids;  // into results
  std::string logPluginId;
  for (const auto& [file, label] : order) {
    results.push_back(inspect(file, label));
    Inspected& in = results.back();
    in.checked = installDir.empty() || label.find("(checked") != std::string::npos;
    if (!in.loads) {
      if (in.checked) status = kExitRefused;
      continue;
    }
    const unsigned id = in.plugin->pluginId();
    const bool logPlugin = !installDir.empty() && label == "plugins/LogPI.so";
    if (logPlugin) {
      ids.erase(id);
      logPluginId = label;
    } else if (auto [it, fresh] = ids.emplace(id, results.size() - 1); !fresh) {
      const Inspected& winner = results[it->second];
      in.takenBy = winner.label;
      // A clash the checked files take part in; one among installed files alone is only shown.
      if (in.checked || winner.checked) status = kExitRefused;
    }
    if (!logPlugin && !logPluginId.empty() && results.front().loads && results.front().plugin->pluginId() == id) {
      char text[200];
      std::snprintf(text, sizeof text, "plugin id %02x is the log plugin's (%s): the core loads both, and "
                    "records addressed to one reach the other", id, logPluginId.c_str());
      in.problems.emplace_back(text);
    }
    if (in.checked && !in.problems.empty()) status = kExitRefused;
  }
  for (const auto& line : hidden) std::printf("%s\n", line.c_str());
  if (xml) {
    printXml(results);
  } else {
    if (!installDir.empty()) {
      std::printf("load order in %s:\n", installDir.c_str());
      for (size_t i = 0; i < results.size(); ++i) {
        const Inspected& in = results[i];
        std::string what = !in.loads ? "would not load"
                           : !in.takenBy.empty() ? "refused: plugin id taken by " + in.takenBy
                                                  : "plugin id " + fmt::format("{:02x}", in.plugin->pluginId());
        std::printf("  %2zu %-40s %s\n", i + 1, in.label.c_str(), what.c_str());
      }
    }
    for (const auto& in : results)
      if (in.checked || !in.takenBy.empty()) printText(in);
  }

  for (auto& in : results) {
    if (!in.loads) continue;
    in.plugin->Unload();
    // An exception from Unload was caught and logged by the plugin object.
    if (in.plugin->error.starts_with("Unload threw: ")) {
      std::fprintf(stderr, "hvinspect: %s: %s\n", in.plugin->name.c_str(), in.plugin->error.c_str());
      status = kExitRefused;
    }
  }
  results.clear();
  // Records queued by the core's own services during Load: give their references back.
  for (const auto& e : takeAllQueued(*core)) core->decRef(e.data, 0);
  core.reset();
  setCore(nullptr);
  return status;
}
