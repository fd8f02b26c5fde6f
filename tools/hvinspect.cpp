// hvinspect, the plugin inspector: opens plugin libraries the way the core does
// and shows what the core would make of them, without running them. Main
// thread only (a plugin's own threads may call the recording callback).
//
//   hvinspect [--xml] PLUGIN.so...
//
// For each library: dlopen with the core's flags, Load with a callback that
// records what the plugin sends and delivers nothing, then Unload. The core's
// exported services are linked into this program, so plugins that use them
// load here as in the core.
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

#include <hvcore/memstats.h>
#include <hvcore/plugin.h>

#include "core/dvrcore.h"
#include "core/version.h"
#include "plugins/dlloader.h"
#include "log/console.h"
#include "plugins/plugin.h"
#include "plugins/plugin_codes.h"
#include "plugins/plugin_records.h"
#include "xml/xml.h"

using namespace hv::core;

namespace {

constexpr int kExitLoads = 0;
constexpr int kExitRefused = 1;  // at least one library would not load
constexpr int kExitUsage = 2;

constexpr int kCoreRecordId = INT32_MIN;  // 0x80000000 as the records write it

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
    case kLog: return (e->flags & kLogQuery) ? kDefaultLogLevel : 0;
    default: return 0;  // accepted, and dropped
  }
}

struct Inspected {
  std::shared_ptr<Plugin> plugin;
  bool loads = false;
  std::string reason;  // why it would not load
  std::string takenBy; // loads, but the core would refuse it: its plugin id is taken by this file
  bool exports[10] = {};
};

constexpr const char* kEntryNames[10] = {"Load", "Unload", "Open", "Close", "OnEvent",
                                         "OnSearch", "Read", "Write", "OnIpcResult", "IOCTL"};
enum Entry { kLoad, kUnload, kOpen, kClose, kOnEvent, kOnSearch, kRead, kWrite, kOnIpcResult, kIoctl };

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

// The optional entry points the library lacks, and what the core does instead.
std::vector<std::string> fallbacks(const Inspected& in) {
  const PluginInfo& info = in.plugin->info;
  const auto* x = in.exports;
  std::vector<std::string> lines;
  if (!x[kOpen] || !x[kClose]) lines.push_back("Open/Close missing: stays listed but is never opened (open code -102)");
  if (!x[kOnEvent]) {
    const std::string events = x[kWrite] && info.takesWrite ? "events go to Write" : "no events";
    const std::string config = x[kIoctl] ? "configuration goes to IOCTL (config)" : "no configuration documents";
    lines.push_back("OnEvent missing: " + events + "; " + config);
  }
  if (!x[kOnSearch]) {
    const bool stored = ((info.videoMask | info.audioMask | info.alarmMask | info.logMask | info.posMask |
                          info.analyticMask) & kProvidesStored) != 0;
    lines.push_back(x[kRead] && info.readsAsync && stored ? "OnSearch missing: searches go to Read"
                                                          : "OnSearch missing: not asked for searches");
  }
  if (!x[kOnIpcResult])
    lines.push_back(x[kIoctl] ? "OnIpcResult missing: parent answers go to IOCTL (ipc result)"
                              : "OnIpcResult missing: parent answers are dropped");
  if (info.wantsWorkerThread && !x[kIoctl]) lines.push_back("worker thread asked for, but IOCTL missing: none started");
  if (info.readsAsync && !x[kRead]) lines.push_back("reader thread asked for, but Read missing: none started");
  if (info.takesWrite && !x[kWrite]) lines.push_back("takes Write, but Write missing");
  return lines;
}

Inspected inspect(const std::filesystem::path& file) {
  Inspected in;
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
  } else if (p.loadCode == kLibraryNotOpened) {
    in.reason = "not a plugin: " + p.error;
  } else if (p.loadCode == kMissingLoadUnload) {
    in.reason = "not a plugin: " + p.error;
  } else if (p.loadCode == kLoadThrew) {
    in.reason = p.error;
  } else {
    in.reason = "Load refused: " + p.error;
  }
  return in;
}

void printText(const std::filesystem::path& file, const Inspected& in) {
  const Plugin& p = *in.plugin;
  if (!in.loads) {
    std::printf("%s: would not load (code %" PRId32 "): %s\n", file.c_str(), p.loadCode, in.reason.c_str());
    return;
  }
  const PluginInfo& info = p.info;
  if (!in.takenBy.empty()) {
    std::printf("%s: would be refused: plugin id %02x is already taken by %s\n", file.c_str(), p.pluginId(),
                in.takenBy.c_str());
    return;
  }
  std::printf("%s: loads (code 0, Load took %.3f ms)\n", file.c_str(), static_cast<double>(p.loadTime) / 1e6);
  if (info.identifier == kNoDevice)
    std::printf("  plugin id       none (identifier 0x80000000): the core's own slot\n");
  else
    std::printf("  plugin id       %02x (identifier 0x%08" PRIx32 ")%s\n", p.pluginId(), info.identifier,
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
}

// The records the core's configuration document would carry for these files.
void printXml(const std::vector<Inspected>& results) {
  xmlDocument doc;
  xmlNode* modules = doc.addNode("Modules");
  xmlNode* coreModule = addModuleRecord(*modules, kCoreRecordId, "Core", kCoreVersion);
  int failed = 0;
  for (const auto& in : results) {
    const Plugin& p = *in.plugin;
    if (!in.loads) {
      addPluginRecord(*coreModule, ++failed, p.name, 0, 0, p.loadCode, -1);
      continue;
    }
    if (!in.takenBy.empty()) continue;  // the core keeps no record of a refused duplicate
    const int id = p.info.identifier == kNoDevice ? kCoreRecordId : static_cast<int>(p.info.identifier & 0xFF0000u);
    const int openCode = in.exports[kOpen] && in.exports[kClose] ? 0 : kMissingOpenClose;
    addPluginRecord(*coreModule, id, p.name, p.loadTime / 1'000'000, 0, openCode, -1);
  }
  failed = 0;
  for (const auto& in : results)
    if (!in.loads) addModuleRecord(*modules, ++failed, in.plugin->name, in.plugin->error);
  std::string text;
  printNode(text, doc, 0, 0);  // indented, one element a line
  if (text.empty() || text.back() != '\n') text.push_back('\n');
  std::fputs(text.c_str(), stdout);
}

void usage(std::FILE* to) {
  std::fputs(
      "Usage: hvinspect [--xml] PLUGIN.so...\n"
      "Opens each plugin library as the core does, calls only its Load (with a\n"
      "callback that records and delivers nothing) and Unload, and prints what\n"
      "the core would make of it: plugin id, consumer words, close priority,\n"
      "threads, exported entry points and the fallbacks for missing ones.\n"
      "  --xml   print the Module/Plugin records of the core's configuration document\n"
      "Exit status: 0 when every library would load, 1 when one would not, 2 on usage errors.\n",
      to);
}

}  // namespace

int main(int argc, char** argv) {
  bool xml = false;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--xml") {
      xml = true;
    } else if (arg == "-h" || arg == "--help") {
      usage(stdout);
      return kExitLoads;
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "hvinspect: unknown option '%s'\n", argv[i]);
      usage(stderr);
      return kExitUsage;
    } else {
      files.emplace_back(arg);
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

  std::vector<Inspected> results;
  int status = kExitLoads;
  std::map<unsigned, std::string> ids;  // plugin id -> first file, as the core refuses duplicates
  for (const auto& file : files) {
    results.push_back(inspect(file));
    Inspected& in = results.back();
    if (in.loads) {
      const unsigned id = in.plugin->pluginId();
      if (auto [it, fresh] = ids.emplace(id, file.filename().string()); !fresh) in.takenBy = it->second;
    }
    if (!in.loads || !in.takenBy.empty()) status = kExitRefused;
    if (!xml) {
      printText(file, in);
      std::lock_guard lock(recorder.mutex);
      for (const auto& [type, n] : recorder.counts) std::printf("  sent in Load   %u %s record(s)\n", n, type.c_str());
      for (const auto& line : recorder.logLines) std::printf("  logged         %s\n", line.c_str());
      recorder.counts.clear();
      recorder.logLines.clear();
    }
  }
  if (xml) printXml(results);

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
  {
    std::lock_guard lock(core->queueMutex);
    for (const auto& e : core->eventQueue) core->decRef(e.data, 0);
    core->eventQueue.clear();
  }
  core.reset();
  setCore(nullptr);
  return status;
}
