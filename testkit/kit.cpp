// The test kit's lifecycle: the scratch directory, the core started in this
// process with the kit's plugin in the log plugin's place, the ordered stop and
// what it found, and the failure reports. The test thread.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include <hvcore/memstats.h>
#include <hvcore/testkit.h>

#include "core/crash_report.h"
#include "core/dvrcore.h"
#include "core/memory_monitor.h"
#include "core/readings.h"
#include "events/checked_refs.h"
#include "log/console.h"
#include "plugins/plugin.h"
#include "testkit/core_seam.h"
#include "testkit/kit_impl.h"

namespace fs = std::filesystem;

#ifndef HV_KIT_BUDGET_SCALE
#define HV_KIT_BUDGET_SCALE 1  // testkit/CMakeLists.txt sets it for slower builds
#endif

namespace hv::testkit {

std::atomic<Kit::Impl*> activeKit{nullptr};

namespace {

// setLowMemory: while on, the memory monitor reads a resident size over any
// limit (the limit is kept under it, see start()).
std::atomic<bool> lowMemorySwitch{false};
unsigned (*realResidentBytes)() = nullptr;  // set before the core's threads run
unsigned switchedResidentBytes() {
  return lowMemorySwitch.load(std::memory_order_relaxed) ? UINT_MAX : realResidentBytes();
}

constexpr const char* kLogPluginFile = "LogPI.so";
constexpr const char* kKitPluginFile = "KitPI.so";

void printFailure(const std::string& message) { std::fprintf(stderr, "hvcore testkit: %s\n", message.c_str()); }

std::atomic<FailureHandler> failureHandler{&printFailure};
std::atomic<unsigned> failureCount{0};

// The kit plugin lies beside this library, in hvcore-testkit/, in the build
// tree and in an installation alike.
fs::path kitPluginPath() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&hvTestkitLoad), &info) == 0 || info.dli_fname == nullptr) return {};
  return fs::path(info.dli_fname).parent_path() / "hvcore-testkit" / kKitPluginFile;
}

void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The last lines of the console, to go with a failure.
std::string tail(const std::string& console) {
  constexpr std::size_t kTail = 4000;
  if (console.size() <= kTail) return console;
  return "...\n" + console.substr(console.find('\n', console.size() - kTail) + 1);
}

}  // namespace

void setFailureHandler(FailureHandler handler) { failureHandler.store(handler ? handler : &printFailure); }

unsigned failures() { return failureCount.load(); }

bool Kit::Impl::fail(const std::string& what) {
  ++failureCount;
  failureHandler.load()(what + "\n--- core console ---\n" + tail(console ? readConsole(console) : std::string()));
  return false;
}

std::string Findings::text() const {
  std::string s;
  if (heldReferences != 0) {
    s += "the plugin still held " + std::to_string(heldReferences) + " payload reference(s)";
    if (heldBytes != 0) s += " (" + std::to_string(heldBytes) + " bytes)";
    s += " after its Unload\n";
  }
  for (const auto& r : refusedReleases) s += "refused release: " + r + "\n";
  for (const auto& d : overBudget) s += "slow delivery: " + d + "\n";
  for (const auto& p : problems) s += p + "\n";
  return s.empty() ? "clean" : s;
}

Kit::Kit(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.timeout <= Millis(0)) impl_->options.timeout = Options{}.timeout;
}

Kit::Kit(std::string plugin) : Kit(Options{}) { impl_->options.plugin = std::move(plugin); }

Kit::~Kit() {
  Impl& k = *impl_;
  if (k.started && !k.stopped) stop();
  if (k.abandoned) return;  // a core still running keeps its directory and console
  if (k.parentFd >= 0) ::close(k.parentFd);
  if (k.savedConsole != nullptr) hv::core::consoleOut = k.savedConsole;
  if (k.console != nullptr) std::fclose(k.console);
  std::error_code ec;
  if (!k.previousDir.empty()) fs::current_path(k.previousDir, ec);
  if (!k.dir.empty() && !k.options.keepDirectory) fs::remove_all(k.dir, ec);
}

// plugins/ with the plugin and the kit's own, the settings and further files,
// the identification script; then the directory becomes the working directory.
void Kit::Impl::layOut() {
  std::string templ = (fs::temp_directory_path() / "hvcore-kit-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  dir = templ;
  const fs::path plugin(options.plugin);
  pluginFile = plugin.filename().string();
  pluginIsLogPlugin = pluginFile == kLogPluginFile;
  fs::create_directories(dir / "plugins");
  fs::copy_file(plugin, dir / "plugins" / pluginFile);
  // In the log plugin's place the kit also gets the lines logged while the
  // core stops; a log plugin under test keeps that place for itself.
  fs::copy_file(kitPluginPath(), dir / "plugins" / (pluginIsLogPlugin ? kKitPluginFile : kLogPluginFile));
  const std::string stem = pluginFile.substr(0, pluginFile.find('.'));
  if (!options.settings.empty()) {
    // The configuration store reads only files that declare themselves XML.
    const bool declared = options.settings.starts_with("<?xml");
    writeFile(dir / (stem + ".xml"), (declared ? "" : "<?xml version=\"1.0\"?>\n") + options.settings);
  }
  // The core's own settings, which it would otherwise miss at every start
  // (an Error line) and write anew: no log levels, the kit sets those.
  // Options::files may bring another.
  writeFile(dir / "core.xml",
            "<?xml version=\"1.0\"?>\n<hDVR>\n\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n</hDVR>\n");
  for (const auto& [name, text] : options.files) writeFile(dir / name, text);
  if (!options.machineId.empty()) {
    writeFile(dir / "scripts" / "get_id.sh", "#!/bin/sh\necho " + options.machineId + "\n");
    fs::permissions(dir / "scripts" / "get_id.sh", fs::perms::owner_all);
  }
  previousDir = fs::current_path();
  fs::current_path(dir);
}

bool Kit::start() {
  Impl& k = *impl_;
  if (k.started) return k.fail("start() called twice");
  if (activeKit.load() != nullptr || GetCore() != nullptr) return k.fail("another core is running in this process");
  if (!fs::exists(k.options.plugin)) return k.fail("no plugin library at " + k.options.plugin);
  if (kitPluginPath().empty() || !fs::exists(kitPluginPath()))
    return k.fail("the kit's own plugin is missing: " + kitPluginPath().string());
  try {
    k.layOut();
  } catch (const std::exception& ex) {
    return k.fail(std::string("cannot lay out the working directory: ") + ex.what());
  }

  k.console = std::tmpfile();
  if (k.console == nullptr) return k.fail("no temporary file for the console");
  k.savedConsole = hv::core::consoleOut;
  hv::core::consoleOut = k.console;
  k.savedLimit = hv::core::systemReadings.forcedLimit;
  k.savedResidentBytes = hv::core::systemReadings.residentBytes;
  lowMemorySwitch.store(false);
  realResidentBytes = k.savedResidentBytes;
  hv::core::systemReadings.residentBytes = &switchedResidentBytes;
  if (k.options.lowMemory) {
    hv::core::systemReadings.forcedLimit = 1;
  } else if (k.savedLimit == 0) {
    // A machine with much RAM derives a limit beyond the largest resident
    // size the monitor reads: capped below it, setLowMemory can pass it.
    struct ::sysinfo info{};
    const uint64_t derived =
        hv::core::throttleLimitFor(hv::core::systemReadings.sysinfo(&info) == 0 ? &info : nullptr);
    if (derived >= UINT_MAX) hv::core::systemReadings.forcedLimit = UINT_MAX - 1ull;
  }

  for (unsigned id = 0; id < k.heldBefore.size(); ++id) k.heldBefore[id] = hvmem::stats.refs[id].load();
  // Checked mode for the whole run: releases the plugin is not allowed are
  // refused and recorded, and what it holds at the end is known exactly.
  hv::core::checked::forgetAll();
  hv::core::checked::setEnabled(true);
  // A crash in the plugin or in the core writes the block the core executable
  // writes, instead of a bare "Segmentation fault"; the handler the test
  // program had (a sanitizer's, its own) still gets the signal afterwards.
  hv::core::installCrashReport();
  k.core = std::make_unique<DvrCore>((k.dir / "hvcore").string());
  hv::seam::setColour(*k.core, false);
  // Every plugin but the core itself at the asked level, before core.xml is read
  // (it has none for them).
  for (unsigned id = 1; id < hv::seam::levelSlots(*k.core); ++id)
    hv::seam::setStoredLevel(*k.core, id, k.options.logLevel);
  // The dispatcher times every delivery; those of the plugin under test over
  // the budget are kept for the stop, the kit's own are not its business.
  k.budget = k.options.deliveryBudget.value_or(defaultDeliveryBudget());
  hv::seam::setDeliveryBudget(*k.core, std::chrono::nanoseconds(k.budget).count(), k.options.kitPluginId & 0xFFu);
  hv::core::setCore(k.core.get());
  activeKit.store(&k);
  k.started = true;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return k.fail("socketpair failed");
  k.parentFd = fds[1];
  if (!k.core->Init(fds[0])) {
    ::close(fds[0]);
    return k.fail("the core's Init failed");
  }
  if (const auto logPlugin = hv::seam::logPlugin(*k.core); logPlugin == nullptr || logPlugin->handle == nullptr)
    return k.fail("the kit's own plugin did not load: " + (logPlugin ? logPlugin->error : ""));
  k.runner = std::thread([&k] {
    k.core->Run();
    k.runReturned.store(true);
    hv::core::LockGuard lock(k.mutex);
    k.arrived.notify_all();
  });
  return k.waitForStart();
}

// The core's configuration document is queued once every plugin is open, and
// the kit is its last consumer: when it arrives the plugin has had it too.
bool Kit::Impl::waitForStart() {
  {
    hv::core::UniqueLock lock(mutex);
    if (!waitLocked(lock, options.timeout,
                    [this]() REQUIRES(mutex) { return configsFromCore > 0 || runReturned.load(); }))
      return fail("the core did not publish its configuration in time");
  }
  if (runReturned.load()) return fail("the core's run ended at start-up");

  std::shared_ptr<Plugin> plugin;
  if (pluginIsLogPlugin) {
    plugin = hv::seam::logPlugin(*core);
  } else {
    for (const auto& p : hv::seam::loadedPlugins(*core))
      if (p->name == pluginFile) plugin = p;
  }
  if (plugin == nullptr || plugin->handle == nullptr) {
    // Loaded before the document was queued: the list is no longer changing.
    for (const auto& p : hv::seam::failedPlugins(*core))
      if (p->name == pluginFile) return fail("the plugin did not load (" + std::to_string(p->loadCode) + "): " + p->error);
    return fail("the plugin was not loaded; see the console");
  }
  if (plugin->openCode != 0) return fail("the plugin did not open (" + std::to_string(plugin->openCode) + "): " + plugin->error);
  pluginId = plugin->pluginId();
  if (pluginId == options.kitPluginId)
    return fail("the plugin has the kit's plugin id " + std::to_string(pluginId) + "; choose another Options::kitPluginId");
  pluginOpen = true;
  return true;
}

unsigned Kit::pluginId() const { return impl_->pluginId; }
unsigned Kit::kitPluginId() const { return impl_->options.kitPluginId; }
std::string Kit::directory() const { return impl_->dir.string(); }

Findings Kit::stop(Expect expect) {
  Impl& k = *impl_;
  if (!k.started || k.stopped) return k.findings;
  k.stopped = true;
  k.shutdown();
  if (k.abandoned) {
    k.fail("stop: " + k.findings.text());
    return k.findings;
  }
  if (k.pluginOpen) k.collectFindings();
  k.releaseCore();
  if (!k.pluginOpen) return k.findings;  // start() has said what went wrong
  const Findings& f = k.findings;
  const bool unexpected = !f.problems.empty() || (f.heldReferences != 0 && !expect.held) ||
                          (!f.refusedReleases.empty() && !expect.refused) ||
                          (!f.overBudget.empty() && !expect.slow);
  if (unexpected) k.fail("stop: " + f.text());
  return f;
}

// Stop, as the parent's stop packet would, and wait for Run to return: it
// closes and unloads every plugin.
void Kit::Impl::shutdown() {
  if (!runner.joinable()) return;  // Init failed: nothing runs
  core->Stop();
  {
    hv::core::UniqueLock lock(mutex);
    waitLocked(lock, options.timeout, [this]() REQUIRES(mutex) { return runReturned.load(); });
  }
  if (!runReturned.load()) {
    // A plugin that does not return from Close or Unload: nothing can be
    // cleaned up under it.
    findings.problems.push_back("the core did not stop within " + std::to_string(options.timeout.count()) +
                                " ms: a call into the plugin did not return");
    abandoned = true;
    runner.detach();
    (void)core.release();
    return;
  }
  runner.join();
}

// What the plugin still holds and the releases the core refused, read once its
// Unload has run: the one place that asks. The core's per-plugin reference
// counters tell the first; a count below where it started is the trace a
// release beyond what was held leaves in them.
void Kit::Impl::collectFindings() {
  auto change = [this](unsigned id) { return static_cast<int32_t>(hvmem::stats.refs[id].load() - heldBefore[id]); };
  const hv::core::checked::Holding holding = hv::core::checked::holding(pluginId);
  findings.heldReferences = holding.references;
  findings.heldBytes = holding.bytes;
  for (const hv::core::checked::Refusal& r : hv::core::checked::refusals()) {
    if (r.pluginId != pluginId) continue;
    std::string line = fmt::format("{} refused ({})", r.take ? std::string_view("take") : hv::core::viaName(r.via), r.why);
    if (r.block.known)
      line += fmt::format(": block of {} bytes, {} event from {:02x}", r.block.blockSize, hv::core::typeName(r.block.type),
                          r.block.sender);
    findings.refusedReleases.push_back(std::move(line));
  }
  collectOverBudget();
  // The counters agree with the record unless something bypassed both.
  if (const int32_t held = change(pluginId); held != static_cast<int32_t>(holding.references))
    findings.problems.push_back("the core's reference counter for the plugin is off by " +
                                std::to_string(held - static_cast<int32_t>(holding.references)));
  if (const int32_t kitHeld = change(options.kitPluginId & 0xFFu); kitHeld != 0)
    findings.problems.push_back("the kit's own references are off by " + std::to_string(kitHeld));
}

// The deliveries the dispatcher kept as over the budget: only the plugin
// under test's, the kit's own being exempt.
void Kit::Impl::collectOverBudget() {
  uint32_t total = 0;
  for (const hv::core::OverBudget& d : hv::seam::overBudgetDeliveries(*core, &total))
    findings.overBudget.push_back(fmt::format("{} took {:.1f} ms, over the budget of {} ms; record: {} from {:02x}, {} bytes",
                                              d.entryPoint, static_cast<double>(d.ns) / 1e6, budget.count(),
                                              hv::core::typeName(d.type), hv::core::pluginIdOf(d.deviceId), d.length));
  if (total > findings.overBudget.size())
    findings.overBudget.push_back(fmt::format("and {} more deliveries over the budget", total - findings.overBudget.size()));
}

Millis defaultDeliveryBudget() { return kDeliveryBudget * HV_KIT_BUDGET_SCALE; }

// The core object goes once its run has returned; the process is as before.
void Kit::Impl::releaseCore() {
  activeKit.store(nullptr);
  hv::core::setCore(nullptr);
  core.reset();
  // Every plugin is unloaded: what they kept can no longer be given back.
  hv::core::checked::reclaimAll();
  hv::core::checked::setEnabled(false);
  hv::core::systemReadings.forcedLimit = savedLimit;
  if (savedResidentBytes != nullptr) hv::core::systemReadings.residentBytes = savedResidentBytes;
  lowMemorySwitch.store(false);
}

void Kit::setLowMemory(bool on) { lowMemorySwitch.store(on); }

}  // namespace hv::testkit
