// Loading, opening, closing and unloading the plugin set of a real core.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <hvcore/memstats.h>

#include "support/running_core.h"
#include "plugins/plugin.h"
#include "support/search_hold.h"

using namespace hv::core;

namespace {

using PluginSet = CoreWithPlugins;
using Names = std::vector<std::string>;

// True when part occurs anywhere in text, as used for the console log.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Index of the first note a plugin recorded for one entry point, or of the last with last set;
// returns all.size() when there is none, so a missing note compares as later than any present one.
size_t indexOf(const std::vector<probe::Note>& all, const std::string& plugin, const std::string& what,
               bool last = false) {
  size_t found = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].plugin == plugin && all[i].what == what) {
      found = i;
      if (!last) break;
    }
  }
  return found;
}

// The list puts plugin id 6 first and keeps the load order for the rest, and a plugin without an
// identifier takes id 0.
TEST_F(PluginSet, LoadsInDiscoveryOrderWithPluginId6FirstAndNamesEachPlugin) {
  plugin("b.so", 0x00020000);
  plugin("A.so", 0x00030000);
  plugin("xtDVRpi.so", 0x00040000);
  plugin("Last.so", 0x00060000);
  plugin("NoId.Plugin.so", kNoDevice);
  core->loadPlugins();

  EXPECT_EQ(listed(), (Names{"Last.so", "xtDVRpi.so", "A.so", "b.so", "NoId.Plugin.so"}));
  EXPECT_EQ(probe::order("Load"), (Names{"xtDVRpi.so", "A.so", "b.so", "Last.so", "NoId.Plugin.so"}));
  EXPECT_TRUE(hv::test::failedPlugins(*core).empty());
  const std::unordered_map<unsigned, std::string> names{
      {0, "noid.plugin"}, {2, "b"}, {3, "a"}, {4, "xtdvrpi"}, {6, "last"}};
  EXPECT_EQ(hv::test::pluginNames(*core), names);  // the plugin without identifier took "core"'s slot
  const std::string log = console();
  EXPECT_TRUE(contains(log, " Loaded plugin 06:Last\n")) << log;
  EXPECT_TRUE(contains(log, " Loaded plugin 00:NoId\n")) << log;
  // Loading opens nothing.
  EXPECT_TRUE(probe::order("Open").empty());
}

// Plugins whose plugin id is already taken are still loaded, then refused and unloaded at once;
// the first one keeps the id, and refused plugins are not counted as failed.
TEST_F(PluginSet, RefusesDuplicatePluginIdsAfterLoadingThem) {
  plugin("Cam1.so", 0x00030001);
  plugin("Cam2.so", 0x00031234);  // the same plugin id in other bits
  plugin("Free1.so", kNoDevice);
  plugin("Free2.so", kNoDevice);
  plugin("Six1.so", 0x00060000);
  plugin("Six2.so", 0x00060000);
  core->loadPlugins();

  EXPECT_EQ(listed(), (Names{"Six1.so", "Cam1.so", "Free1.so"}));
  EXPECT_TRUE(hv::test::failedPlugins(*core).empty());
  for (const char* refused : {"Cam2.so", "Free2.so", "Six2.so"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(probe::notes(refused, "Load").size(), 1u);
    EXPECT_EQ(probe::notes(refused, "Unload").size(), 1u);  // unloaded at once
  }
  const std::string log = console();
  // The log gives the id as two hex digits and names the plugin that kept it.
  EXPECT_TRUE(contains(log, " pluginId 03 already loaded from Cam1.so trying to load \"Cam2.so\"\n")) << log;
  EXPECT_TRUE(contains(log, " pluginId 00 already loaded from Free1.so trying to load \"Free2.so\"\n")) << log;
  EXPECT_TRUE(contains(log, " pluginId 06 already loaded from Six1.so trying to load \"Six2.so\"\n")) << log;
}

// Failures are kept in the order they were attempted and do not stop the rest from loading;
// Refuses.so's id 5 is missing from the names because it failed.
TEST_F(PluginSet, KeepsFailedPluginsInOrderAndLoadsTheRest) {
  std::filesystem::create_directories(dir.path() / "plugins");
  // A text file placed by hand in the plugins directory, so the loader rejects it.
  std::ofstream(dir.path() / "plugins" / "Broken.so") << "not a library";
  plugin("Refuses.so", 0x00050000).loadResult = -5;
  install("NoUnload.so", LIB_TP_NO_UNLOAD);
  plugin("Good.so", 0x00070000);
  core->loadPlugins();

  EXPECT_EQ(listed(), (Names{"Good.so"}));
  Names failed;
  const auto failedPlugins = hv::test::failedPlugins(*core);
  for (const auto& p : failedPlugins) failed.push_back(p->name);
  ASSERT_EQ(failed, (Names{"Broken.so", "NoUnload.so", "Refuses.so"}));
  // The same codes as for a single plugin object: the loader's failure, a missing entry point, and
  // Load's own answer.
  EXPECT_EQ(failedPlugins[0]->loadCode, 83);
  EXPECT_EQ(failedPlugins[1]->loadCode, -101);
  EXPECT_EQ(failedPlugins[2]->loadCode, -5);
  const std::string log = console();
  EXPECT_TRUE(contains(log, " Failed to load plugin NoUnload.so: missing Load()/Unload()\n")) << log;
  EXPECT_TRUE(contains(log, " Failed to load plugin Refuses.so: load code -5\n")) << log;
  EXPECT_TRUE(contains(log, " Failed to load plugin Broken.so: ")) << log;
  EXPECT_EQ(hv::test::pluginNames(*core).count(5), 0u);
}

// Worker threads start only after every plugin is loaded: Second.so's Load comes before First.so's
// worker.
TEST_F(PluginSet, StartsWorkerThreadsOnceEverythingIsLoaded) {
  plugin("First.so", 0x00010000).info.wantsWorkerThread = 1;
  plugin("Second.so", 0x00020000).info.wantsWorkerThread = 1;
  core->loadPlugins();
  ASSERT_TRUE(probe::waitForCount("First.so", "Worker", 1));
  ASSERT_TRUE(probe::waitForCount("Second.so", "Worker", 1));
  const auto all = probe::notes();
  EXPECT_LT(indexOf(all, "Second.so", "Load"), indexOf(all, "First.so", "Worker"));
  core->openPlugins();  // Close is what ends a worker
  core->closePlugins();
  core->unloadPlugins();
  for (const char* p : {"First.so", "Second.so"}) {
    auto unload = probe::notes(p, "Unload");
    ASSERT_EQ(unload.size(), 1u);
    // 0 means no thread was inside the plugin when its Unload ran.
    EXPECT_EQ(unload[0].value, 0) << p << ": a worker was still running at Unload";
  }
}

// Init loads and opens only the log plugin from plugins/, never the copy in protected-plugins; the
// later loadPlugins and openPlugins neither load nor open it again, and the list places it last.
TEST_F(PluginSet, InitLoadsTheLogPluginWhichOpensFirstAndDispatchesLast) {
  plugin("plugins/LogPI.so", 0x00100000);
  install("protected-plugins/LogPI.so", LIB_TP_FULL);  // never loaded from there
  plugin("Cam.so", 0x00030000);
  plugin("NoOpen.so", 0x00040000, LIB_TP_NO_OPEN);
  ASSERT_TRUE(core->Init(-1));
  ASSERT_TRUE(hv::test::logPlugin(*core));
  EXPECT_EQ(hv::test::logPlugin(*core)->name, "LogPI.so");
  EXPECT_EQ(probe::order("Open"), (Names{"LogPI.so"}));

  core->loadPlugins();
  core->openPlugins();
  EXPECT_EQ(listed(), (Names{"Cam.so", "NoOpen.so", "LogPI.so"}));
  EXPECT_EQ(probe::order("Load"), (Names{"LogPI.so", "Cam.so", "NoOpen.so"}));
  EXPECT_EQ(probe::order("Open"), (Names{"LogPI.so", "Cam.so"}));  // the log plugin is not opened again
  // Index 1 is NoOpen.so, with the same code and message as a single plugin object without Open.
  EXPECT_EQ(hv::test::loadedPlugins(*core)[1]->openCode, -102);
  EXPECT_EQ(hv::test::loadedPlugins(*core)[1]->error, "missing Open()/Close()");
  const std::string log = console();
  EXPECT_TRUE(contains(log, " Opening 03:Cam\n")) << log;
  EXPECT_TRUE(contains(log, " Opening 04:NoOpen\n")) << log;
  // openPlugins does not log an opening of the log plugin.
  EXPECT_FALSE(contains(log, "Opening 10:LogPI")) << log;
}

// closePlugins first removes every plugin with id 8, closing and unloading it, then closes the
// rest by higher closePriority first, equal priorities by name (A2 before b), and leaves the
// unopened NoOpen.so at the end of the list.
TEST_F(PluginSet, ClosesByPriorityThenNameAfterDroppingPluginId8) {
  plugin("plugins/LogPI.so", 0x00100000).info.closePriority = 1;
  plugin("b.so", 0x00020000).info.closePriority = 2;
  plugin("a.so", 0x00030000).info.closePriority = 0;
  plugin("A2.so", 0x00040000).info.closePriority = 2;
  plugin("Eight.so", 0x00080000).info.closePriority = 9;
  plugin("NoOpen.so", 0x00050000, LIB_TP_NO_OPEN);
  ASSERT_TRUE(core->Init(-1));
  core->loadPlugins();
  core->openPlugins();
  core->closePlugins();

  EXPECT_EQ(listed(), (Names{"A2.so", "b.so", "LogPI.so", "a.so", "NoOpen.so"}));
  EXPECT_EQ(probe::order("Close"), (Names{"Eight.so", "A2.so", "b.so", "LogPI.so", "a.so"}));
  const auto all = probe::notes();
  // Plugin id 8 is gone completely before any other plugin is closed.
  EXPECT_LT(indexOf(all, "Eight.so", "Unload"), indexOf(all, "A2.so", "Close"));
  // Up to here only the plugin with id 8 has been unloaded.
  EXPECT_TRUE(probe::order("Unload") == Names{"Eight.so"});

  core->unloadPlugins();
  // unloadPlugins unloads the rest in list order, including NoOpen.so, which was never opened.
  EXPECT_EQ(probe::order("Unload"), (Names{"Eight.so", "A2.so", "b.so", "LogPI.so", "a.so", "NoOpen.so"}));
  const std::string log = console();
  EXPECT_TRUE(contains(log, " Closing 04:A2\n")) << log;
  EXPECT_TRUE(contains(log, " Unloading 05:NoOpen\n")) << log;
  EXPECT_FALSE(contains(log, "Closing 08:Eight")) << log;
  // Every plugin left in the list is unloaded.
  for (const auto& p : hv::test::loadedPlugins(*core)) EXPECT_EQ(p->handle, nullptr) << p->name;
}

}  // namespace

namespace {

// The probe keeps the text of a delivered log record in the note's bytes.
std::string logText(const probe::Note& n) { return n.bytes; }

// Whether any event the plugin received contains part in its text.
bool anyNoteContains(const std::vector<probe::Note>& all, const std::string& plugin, const std::string& part) {
  return std::any_of(all.begin(), all.end(), [&](const probe::Note& n) {
    return n.plugin == plugin && n.what == "OnEvent" && logText(n).find(part) != std::string::npos;
  });
}

// Before Stop, log messages are queued and not delivered; after it they reach an open log plugin
// at once, but only at or above its threshold, and once the plugin is closed they are dropped.
TEST_F(PluginSet, WhileStoppingLogRecordsGoStraightToAnOpenLogPlugin) {
  plugin("plugins/LogPI.so", 0x00100000).info.logMask = kConsumesLive;
  ASSERT_TRUE(core->Init(-1));
  core->myLogMessage(Info, "before the stop");
  EXPECT_FALSE(anyNoteContains(probe::notes(), "LogPI.so", "before the stop"));  // queued instead

  core->Stop();
  // Snapshot of the live block count, to show that a delivery not kept leaves no block behind.
  const uint32_t blocks = hvmem::stats.blocks.load();
  core->myLogMessage(Info, "after the stop");
  core->myLogMessage(Debug, "below the threshold");
  auto seen = probe::notes("LogPI.so", "OnEvent");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "after the stop");
  EXPECT_EQ(seen[0].value, int64_t(kLog));
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks) << "not kept: nothing stays alive";

  hv::test::logPlugin(*core)->Close();
  core->myLogMessage(Info, "after the close");
  EXPECT_EQ(probe::notes("LogPI.so", "OnEvent").size(), 1u);
}

// A log plugin with plugin id 8 leaves the list with the others of its id, but
// stays open to store the shutdown's messages; the shutdown closes and unloads
// it after every other plugin, while everything it may call is still there.
TEST_F(PluginSet, ALogPluginWithPluginId8IsClosedAndUnloadedLast) {
  // A log plugin with id 8, so that closePlugins removes it from the list together with the other
  // plugins of that id.
  plugin("plugins/LogPI.so", 0x00080000).info.logMask = kConsumesLive;
  plugin("Cam.so", 0x00030000);
  ASSERT_TRUE(core->Init(-1));
  core->loadPlugins();
  core->openPlugins();
  core->Stop();  // as in the run: from now on log lines go straight to the log plugin
  core->closePlugins();
  // The log plugin has left the list but has not been closed.
  EXPECT_EQ(listed(), (Names{"Cam.so"}));
  EXPECT_TRUE(probe::notes("LogPI.so", "Close").empty());

  core->unloadPlugins();
  EXPECT_EQ(probe::order("Close"), (Names{"Cam.so", "LogPI.so"}));
  EXPECT_EQ(probe::order("Unload"), (Names{"Cam.so", "LogPI.so"}));
  // It still received the log line about Cam.so's unload, so it stayed open until every other
  // plugin was gone.
  EXPECT_TRUE(anyNoteContains(probe::notes(), "LogPI.so", "Unloading 03:Cam"));
  EXPECT_EQ(hv::test::logPlugin(*core)->handle, nullptr);
}

// While stopping, a log record reaches the log plugin in a counted block of its
// own: "kept" means what it means everywhere, and the plugin's later decref
// gives back a real reference.
TEST_F(PluginSet, ALogPluginMayKeepARecordDeliveredWhileStopping) {
  // With keep set, the probe tells the core it kept each record it receives.
  plugin("plugins/LogPI.so", 0x00100000).keep = 1;
  ASSERT_TRUE(core->Init(-1));
  core->Stop();
  const uint32_t blocks = hvmem::stats.blocks.load();
  // The reference counter of plugin id 0x10, which is what the log plugin's identifier 0x00100000
  // gives.
  const uint32_t refs = hvmem::stats.refs[0x10].load();

  core->myLogMessage(Info, "kept after the stop");
  auto seen = probe::notes("LogPI.so", "OnEvent");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bytes, "kept after the stop");
  ASSERT_EQ(hvmem::stats.blocks.load(), blocks + 1) << "the record was not given a block";
  EXPECT_EQ(hvmem::stats.refs[0x10].load(), refs + 1);

  // A decref sent from the log plugin's device id, with the kept record's data pointer, gives back
  // the block and the reference it held.
  EventParms decref = makeEvent();
  decref.type = kDecref;
  decref.deviceId = 0x00100000;
  decref.data = seen[0].data;
  EXPECT_EQ(DvrCore::eventReceiver(&decref, nullptr), 0);
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks);
  EXPECT_EQ(hvmem::stats.refs[0x10].load(), refs);
}

// A search call that does not return holds the unload back and is reported.
TEST_F(PluginSet, UnloadSaysWhichPluginItIsWaitingFor) {
  // The store's Search will block until releaseSearchHold is called.
  armSearchHold();
  plugin("plugins/LogPI.so", 0x00100000);
  auto& store = plugin("Store.so", 0x00030000);
  store.searchHold = &holdSearch;
  ASSERT_TRUE(core->Init(-1));
  core->loadPlugins();
  core->openPlugins();
  core->Stop();

  // Store.so is the first in the list, since the log plugin sits at its end.
  auto storePlugin = hv::test::loadedPlugins(*core).front();
  AsyncEvent request{};
  static_cast<EventParms&>(request) = makeEvent();
  request.requestId = 0x00100001;
  std::thread search([&] { storePlugin->OnSearch(request); });
  ASSERT_TRUE(probe::waitForCount("Store.so", "Search", 1));

  core->closePlugins();
  std::thread unload([&] { core->unloadPlugins(); });
  // The warning gives the number of calls still inside the plugin and names it by id and short
  // name.
  const std::string warning = "Waiting for 1 call(s) into 03:Store to return before unloading it";
  EXPECT_TRUE(waitForConsole(warning));
  EXPECT_TRUE(probe::notes("Store.so", "Unload").empty());
  releaseSearchHold();
  search.join();
  unload.join();
  const auto all = probe::notes();
  // The Unload comes only after the held search has returned, and no thread is inside the plugin
  // by then.
  EXPECT_LT(indexOf(all, "Store.so", "SearchEnd"), indexOf(all, "Store.so", "Unload"));
  EXPECT_EQ(probe::notes("Store.so", "Unload").at(0).value, 0);
}

}  // namespace
