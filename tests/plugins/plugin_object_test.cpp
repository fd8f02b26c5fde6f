// The plugin object against real libraries built from the SDK, with a callback
// of the test's own instead of the core's.
#include "plugins/plugin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>

#include "support/probe.h"
#include "support/search_hold.h"

using namespace hv::core;
namespace fs = std::filesystem;

namespace {

// Incremented by countingCallback, which always answers 0; atomic so that increments made from
// several threads at once are all counted.
std::atomic<int> callbackCalls{0};
int countingCallback(EventParms*, void*) {
  ++callbackCalls;
  return 0;
}

class PluginObject : public ::testing::Test {
protected:
  // Clears what the probe recorded before, so the note counts and orders below see only the calls
  // of the current test.
  void SetUp() override { probe::reset(); }

  // Installs `library` as `fileName` and loads it.
  std::shared_ptr<Plugin> load(const std::string& fileName, const char* library, std::string_view machineId = "m-1") {
    // The installed file name is what Plugin::name and the probe's notes are keyed by, so tests
    // can refer to a plugin by the name passed here.
    const fs::path file = dir.install(fileName, library);
    // CreateAndLoad hands back an object even when loading fails (see the first test), so callers
    // look at handle, loadCode and error rather than at a null pointer.
    return Plugin::CreateAndLoad(file, &countingCallback, machineId);
  }
  // Number of calls the named library recorded into one of its entry points, such as "Load" or
  // "Unload".
  size_t count(const std::string& plugin, const std::string& what) { return probe::notes(plugin, what).size(); }

  // A temporary directory of each test's own, into which the libraries are installed.
  probe::TempDir dir;
};

// Each case fails at a different step: a file that is not a library, a file that is absent, a
// library lacking an entry point, and Load answering -5 or 7, where a positive answer is a failure
// as well.
TEST_F(PluginObject, LoadFailuresRecordCodeAndTextAndCallNoPluginCode) {
  // A text file under a library's name, so the system loader rejects it and its message becomes
  // the error.
  std::ofstream(dir.path() / "Text.so") << "not a library";
  // The probe library's Load will answer these codes instead of success.
  probe::config("Refuses.so").loadResult = -5;
  probe::config("Seven.so").loadResult = 7;

  struct Case {
    std::string file;
    const char* library;  // null: use the file already in place
    int32_t code;
    std::string error;    // empty: the loader's own message
  } cases[] = {
      {"Text.so", nullptr, 83, ""},
      {"Missing.so", nullptr, 83, ""},
      {"NoUnload.so", LIB_TP_NO_UNLOAD, -101, "missing Load()/Unload()"},
      {"Refuses.so", LIB_TP_FULL, -5, "load code -5"},
      {"Seven.so", LIB_TP_FULL, 7, "load code 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // A null library installs nothing: Text.so was written above and Missing.so is never created.
    const fs::path file = c.library ? dir.install(c.file, c.library) : dir.path() / c.file;
    auto p = Plugin::CreateAndLoad(file, &countingCallback, "m");
    // A failure is recorded in the object and never reported as a null pointer.
    ASSERT_TRUE(p);
    EXPECT_EQ(p->handle, nullptr);
    // Both loader failures give the same code, while a code Load itself returned is kept as it is,
    // 7 included.
    EXPECT_EQ(p->loadCode, c.code);
    EXPECT_EQ(p->name, c.file);
    if (c.error.empty()) {
      // The loader's message is platform text, so only the file name inside it is checked.
      EXPECT_NE(p->error.find(c.file), std::string::npos) << p->error;  // the loader names the file
    } else {
      EXPECT_EQ(p->error, c.error);
    }
    // Destroying the object must not call Unload for a plugin whose Load failed or never ran.
    p.reset();
    EXPECT_EQ(count(c.file, "Unload"), 0u);  // a refused plugin is never unloaded
  }
  // NoUnload.so lacks an entry point and is refused before its Load runs, while Refuses.so had its
  // Load called once and answered -5.
  EXPECT_EQ(count("NoUnload.so", "Load"), 0u);  // refused before Load
  EXPECT_EQ(count("Refuses.so", "Load"), 1u);
}

TEST_F(PluginObject, LoadHandsOverCallbackAndMachineIdAndKeepsInfo) {
  auto& cfg = probe::config("CamPI.so");
  cfg.info.identifier = 0x00050000;
  cfg.info.videoMask = kConsumesLive;
  cfg.info.closePriority = 3;
  // The machine id goes to the plugin's Load and the callback is countingCallback, both through
  // load().
  auto p = load("CamPI.so", LIB_TP_FULL, "machine-42");
  ASSERT_NE(p->handle, nullptr);
  EXPECT_EQ(p->loadCode, 0);
  EXPECT_TRUE(p->error.empty());
  EXPECT_GT(p->loadTime, 0);
  // Size and version are not set from cfg, so these are the values the SDK-built library fills in.
  EXPECT_EQ(p->info.size, 68u);
  EXPECT_EQ(p->info.version, 3u);
  EXPECT_EQ(p->info.identifier, 0x00050000u);
  EXPECT_EQ(p->info.closePriority, 3u);
  // The plugin id is the identifier's bits above the low sixteen: 0x00050000 gives 5; shortName
  // drops the ".so".
  EXPECT_EQ(p->pluginId(), 5u);
  EXPECT_EQ(p->shortName(), "CamPI");
  auto loads = probe::notes("CamPI.so", "Load");
  ASSERT_EQ(loads.size(), 1u);
  // The probe notes Load's input size and the machine id it received, proving the core passed
  // sizeof(LoadIn) and the id given to load().
  EXPECT_EQ(loads[0].value, int64_t(sizeof(LoadIn)));
  EXPECT_EQ(loads[0].bytes, "machine-42");
  // The loaded-state entry points only; the rest come with Open.
  EXPECT_NE(p->entry.OnIpcResult, nullptr);
  EXPECT_NE(p->entry.IOCTL, nullptr);
  // OnEvent and Open stay null until Open fills them in.
  EXPECT_EQ(p->entry.OnEvent, nullptr);
  EXPECT_EQ(p->entry.Open, nullptr);
}

// Open on a plugin with no Open entry sets openCode to -102 and overwrites error, even an error
// left by Load.
TEST_F(PluginObject, OpenWithoutOpenEntryRecordsItsCodeOverTheLoadError) {
  auto noOpen = load("NoOpen.so", LIB_TP_NO_OPEN);
  noOpen->Open();
  EXPECT_EQ(noOpen->openCode, -102);
  EXPECT_EQ(noOpen->error, "missing Open()/Close()");
  // The failed Open leaves the library loaded, so the destructor still unloads it, as checked at
  // the end.
  EXPECT_NE(noOpen->handle, nullptr);  // stays loaded
  EXPECT_EQ(noOpen->entry.OnEvent, nullptr);

  probe::config("Seven.so").loadResult = 7;
  // Seven.so's Load answered 7, so the plugin is not loaded; Open still records -102 over the load
  // error while loadCode keeps 7.
  auto failed = load("Seven.so", LIB_TP_FULL);
  ASSERT_EQ(failed->error, "load code 7");
  failed->Open();
  EXPECT_EQ(failed->openCode, -102);
  EXPECT_EQ(failed->error, "missing Open()/Close()");
  EXPECT_EQ(failed->loadCode, 7);

  noOpen.reset();
  EXPECT_EQ(count("NoOpen.so", "Unload"), 1u);  // still unloaded at the end
}

// Open, Close and Unload each reach the plugin once however often they are called, and destroying
// the object afterwards calls nothing more.
TEST_F(PluginObject, LifecycleStepsAreSafeToRepeat) {
  auto p = load("A.so", LIB_TP_FULL);
  p->Open();
  p->Open();
  EXPECT_EQ(count("A.so", "Open"), 1u);
  // Open passes the size of its input structure, as Load does.
  EXPECT_EQ(probe::notes("A.so", "Open")[0].value, int64_t(sizeof(OpenIn)));
  EXPECT_EQ(p->openCode, 0);
  EXPECT_GT(p->openTime, 0);
  p->Close();
  p->Close();
  EXPECT_EQ(count("A.so", "Close"), 1u);
  EXPECT_EQ(p->entry.OnEvent, nullptr);
  EXPECT_NE(p->entry.IOCTL, nullptr);  // reachable until Unload
  p->Unload();
  p->Unload();
  EXPECT_EQ(count("A.so", "Unload"), 1u);
  EXPECT_EQ(p->handle, nullptr);
  // An object that was already unloaded calls neither Close nor Unload again when destroyed.
  p.reset();
  EXPECT_EQ(count("A.so", "Unload"), 1u);
  EXPECT_EQ(count("A.so", "Close"), 1u);
}

TEST_F(PluginObject, DestroyingALoadedPluginClosesAndUnloadsItOnce) {
  // The temporary is destroyed at once: a plugin that was loaded but never opened is unloaded
  // without a Close.
  load("Unopened.so", LIB_TP_FULL).reset();
  EXPECT_EQ(count("Unopened.so", "Unload"), 1u);
  EXPECT_EQ(count("Unopened.so", "Close"), 0u);  // never opened: nothing to close

  auto opened = load("Opened.so", LIB_TP_FULL);
  opened->Open();
  opened.reset();
  // Only Opened.so recorded a Close, so the destructor closes an opened plugin before unloading
  // it.
  EXPECT_EQ(probe::order("Close"), std::vector<std::string>{"Opened.so"});
  EXPECT_EQ(count("Opened.so", "Unload"), 1u);
}

// Builds an event with every field set to a distinctive value, so a Write note can be compared
// byte for byte with the tail of the record.
EventParms event(uint32_t type, const char* payload = "payload") {
  EventParms e = makeEvent();
  e.type = type;
  e.flags = kLive;
  e.deviceId = 0x00070001;
  e.data = payload;
  e.length = static_cast<uint32_t>(std::strlen(payload));
  e.param = -3;
  e.timeSec = 12345;
  e.mediaFlags = kOutbound;
  // Each byte differs from its neighbours (0, 7, 14, ...), so a shifted or truncated copy fails
  // the memcmp below.
  for (size_t i = 0; i < sizeof e.typeFields; ++i) e.typeFields[i] = static_cast<uint8_t>(i * 7);
  return e;
}

// Which entry receives an event depends on the library's exports, takesWrite and the type: Write
// only with takesWrite, plain kConfig to IOCTL when the library has one, and kConfig | kVariant
// like any other type.
TEST_F(PluginObject, EventsTakeTheEntryThePluginOffers) {
  struct Case {
    const char* library;
    int32_t keep;
    uint32_t takesWrite;
    uint32_t type;
    const char* expectNote;  // null: not delivered
  } cases[] = {
      {LIB_TP_FULL, 1, 0, kAlarm, "OnEvent"},
      {LIB_TP_FULL, 0, 0, kConfig, "OnEvent"},
      {LIB_TP_WRITE, 1, 1, kAlarm, "Write"},
      {LIB_TP_WRITE, 0, 1, kVideo, "Write"},
      {LIB_TP_WRITE, 1, 0, kAlarm, nullptr},          // Write without takesWrite is not used
      {LIB_TP_WRITE, 1, 1, kConfig, "IoctlConfig"},   // configuration goes to IOCTL first
      {LIB_TP_WRITE, 0, 1, kConfig, "IoctlConfig"},
      {LIB_TP_WRITE, 1, 1, kConfig | kVariant, "Write"},  // the variant is not a configuration event
      {LIB_TP_READER, 1, 1, kConfig, nullptr},        // no IOCTL
      {LIB_TP_READER, 1, 1, kConfig | kVariant, nullptr},
      {LIB_TP_BARE, 1, 1, kAlarm, nullptr},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh file name per case keeps the probe's config and notes of the cases apart.
    const std::string file = "P" + std::to_string(n++) + ".so";
    SCOPED_TRACE(file + " type " + std::to_string(c.type));
    auto& cfg = probe::config(file);
    cfg.keep = c.keep;
    cfg.info.takesWrite = static_cast<uint8_t>(c.takesWrite);
    auto p = load(file, c.library);
    p->Open();
    const EventParms e = event(c.type);
    // OnEvent answers whether the plugin kept the event, which the probe takes from cfg.keep; an
    // event not delivered answers false.
    const bool kept = p->OnEvent(e);
    if (c.expectNote == nullptr) {
      EXPECT_FALSE(kept);
      // An event that is not delivered leaves only the notes from Load and Open.
      EXPECT_EQ(probe::notes(file).size(), 2u);  // Load and Open only
      continue;
    }
    EXPECT_EQ(kept, c.keep != 0);
    auto seen = probe::notes(file, c.expectNote);
    ASSERT_EQ(seen.size(), 1u);
    if (std::strcmp(c.expectNote, "Write") == 0) {
      // The record from `length` on, unchanged.
      EXPECT_EQ(seen[0].value, int64_t(sizeof(WriteIn)));
      // Write receives the record from the field length to its end: if length sat at offset 16 of
      // a 64-byte record, 48 bytes.
      const size_t tail = sizeof(EventParms) - offsetof(EventParms, length);
      ASSERT_EQ(seen[0].bytes.size(), tail);
      EXPECT_EQ(std::memcmp(seen[0].bytes.data(), &e.length, tail), 0);
    } else if (std::strcmp(c.expectNote, "IoctlConfig") == 0) {
      // IOCTL receives an IoctlBlock carrying the event's own data pointer, through which the
      // probe read "payload".
      EXPECT_EQ(seen[0].value, int64_t(sizeof(IoctlBlock)));
      EXPECT_EQ(seen[0].data, e.data);
      EXPECT_EQ(seen[0].bytes, "payload");
    } else {
      // OnEvent sees the event's data pointer unchanged.
      EXPECT_EQ(seen[0].data, e.data);
    }
  }
}

TEST_F(PluginObject, IpcAnswersTakeOnIpcResultOrIoctl) {
  // The length is given because the packet holds zero bytes: the const char* constructor would
  // stop at the first one and keep a single byte; 4 bytes plus the 10 of "ipc-answer" make 14.
  const std::string packet("\x10\x00\x00\x00ipc-answer", 14);
  auto direct = load("Direct.so", LIB_TP_FULL);
  // NoOpen.so still exports IOCTL, so its answer goes through IOCTL; None.so has neither entry and
  // records nothing but its Load.
  auto viaIoctl = load("ViaIoctl.so", LIB_TP_NO_OPEN);
  auto none = load("None.so", LIB_TP_BARE);
  // No plugin is opened yet: answers are delivered to a plugin in loaded state.
  for (auto* p : {&direct, &viaIoctl, &none}) (*p)->OnIpcResult(packet);
  ASSERT_EQ(count("Direct.so", "Ipc"), 1u);
  EXPECT_EQ(probe::notes("Direct.so", "Ipc")[0].bytes, packet);
  ASSERT_EQ(count("ViaIoctl.so", "IoctlIpc"), 1u);
  EXPECT_EQ(probe::notes("ViaIoctl.so", "IoctlIpc")[0].bytes, packet);
  EXPECT_EQ(probe::notes("None.so").size(), 1u);  // Load only

  // Answers arrive before Open and after Close, until Unload.
  direct->Open();
  direct->Close();
  // After Close the answer is still delivered, because only Unload ends delivery.
  direct->OnIpcResult(packet);
  EXPECT_EQ(count("Direct.so", "Ipc"), 2u);
  direct->Unload();
  // After Unload the answer is dropped without reaching the plugin.
  direct->OnIpcResult(packet);
  EXPECT_EQ(count("Direct.so", "Ipc"), 2u);
}

// Searches need an opened plugin and go to OnSearch when it exists, otherwise to Read, but only
// for a plugin that asked for asynchronous reads.
TEST_F(PluginObject, SearchesTakeOnSearchOrTheReaderFallback) {
  // Only Reader.so asks for asynchronous reads; ReaderNoAsync.so exports Read as well but does not
  // ask.
  probe::config("Reader.so").info.readsAsync = 1;
  auto onSearch = load("OnSearch.so", LIB_TP_FULL);
  auto reader = load("Reader.so", LIB_TP_READER);
  auto readerNoAsync = load("ReaderNoAsync.so", LIB_TP_READER);
  auto bare = load("Bare.so", LIB_TP_BARE);
  AsyncEvent request{};
  // AsyncEvent derives from EventParms: only its base part is taken from makeEvent, and the fields
  // of its own stay zero from the braces until set below.
  static_cast<EventParms&>(request) = makeEvent();
  request.deviceId = 0x00000001;
  request.requestId = 0x00090042;
  request.data = "query";
  request.length = 5;

  for (auto* p : {&onSearch, &reader, &readerNoAsync, &bare}) (*p)->OnSearch(request);
  // Four notes, the Load of each plugin, since none of them has been opened.
  EXPECT_TRUE(probe::notes().size() == 4u) << "nothing is searched before Open";

  for (auto* p : {&onSearch, &reader, &readerNoAsync, &bare}) {
    (*p)->Open();
    (*p)->OnSearch(request);
  }
  ASSERT_EQ(count("OnSearch.so", "Search"), 1u);
  // The note's value carries the request id handed over with the search.
  EXPECT_EQ(probe::notes("OnSearch.so", "Search")[0].value, 0x00090042);
  EXPECT_EQ(probe::notes("OnSearch.so", "Search")[0].bytes, "query");
  ASSERT_EQ(count("Reader.so", "ReadSearch"), 1u);
  EXPECT_EQ(probe::notes("Reader.so", "ReadSearch")[0].value, 0x00090042);
  EXPECT_EQ(probe::notes("Reader.so", "ReadSearch")[0].bytes, "query");
  EXPECT_EQ(count("ReaderNoAsync.so", "ReadSearch"), 0u);
  EXPECT_TRUE(onSearch->searchable());
  EXPECT_FALSE(reader->searchable()) << "Read answers searches only for a provider of stored events";
  // searchable reads info when called, so setting alarmMask after loading changes its answer at
  // once.
  reader->info.alarmMask = kProvidesStored;
  EXPECT_TRUE(reader->searchable());
  EXPECT_FALSE(readerNoAsync->searchable());
  EXPECT_FALSE(bare->searchable());

  reader->Close();  // the reader thread returns on Close
  onSearch->Close();
  onSearch->OnSearch(request);
  EXPECT_EQ(count("OnSearch.so", "Search"), 1u);
  // After Close a plugin is not searchable, and a search sent to it is dropped.
  EXPECT_FALSE(onSearch->searchable());
}

// The worker thread starts from ProvideWorkerThreadIf before Open, the reader with Open, and both
// are joined before the plugin's Unload runs.
TEST_F(PluginObject, WorkerAndReaderThreadsEndBeforeUnload) {
  auto& cfg = probe::config("Threads.so");
  cfg.info.wantsWorkerThread = 1;
  cfg.info.readsAsync = 1;
  probe::config("NoRead.so").info.readsAsync = 1;  // asks for a reader but exports no Read
  // NoIoctl.so asks for a worker but its library has no IOCTL, so no worker is started for it.
  probe::config("NoIoctl.so").info.wantsWorkerThread = 1;

  auto p = load("Threads.so", LIB_TP_FULL);
  auto noRead = load("NoRead.so", LIB_TP_BARE);
  auto noIoctl = load("NoIoctl.so", LIB_TP_READER);
  // The worker starts while the plugins are only loaded.
  for (auto* q : {&p, &noRead, &noIoctl}) (*q)->ProvideWorkerThreadIf();
  ASSERT_TRUE(probe::waitForCount("Threads.so", "Worker", 1));
  EXPECT_EQ(count("Threads.so", "Reader"), 0u);  // the reader comes with Open
  for (auto* q : {&p, &noRead, &noIoctl}) (*q)->Open();
  ASSERT_TRUE(probe::waitForCount("Threads.so", "Reader", 1));
  EXPECT_FALSE(noRead->readerThread.joinable());
  EXPECT_FALSE(noIoctl->workerThread.joinable());

  const auto worker = probe::notes("Threads.so", "Worker")[0].thread;
  const auto reader = probe::notes("Threads.so", "Reader")[0].thread;
  // Worker and reader run on separate threads, and neither is the test's own.
  EXPECT_NE(worker, reader);
  EXPECT_NE(worker, std::this_thread::get_id());

  p->Close();
  p->Unload();
  auto unloads = probe::notes("Threads.so", "Unload");
  ASSERT_EQ(unloads.size(), 1u);
  // The probe's Unload note records 0 when no core thread is inside the plugin.
  EXPECT_EQ(unloads[0].value, 0) << "a core thread was still inside the plugin at Unload";
  EXPECT_FALSE(p->workerThread.joinable());
  EXPECT_FALSE(p->readerThread.joinable());
}

// A search call still running holds the plugin's Unload back.
TEST_F(PluginObject, UnloadWaitsForSearchCallsStillInsideThePlugin) {
  // From here on the probe's Search blocks in holdSearch until releaseSearchHold is called.
  armSearchHold();
  auto& cfg = probe::config("Store.so");
  cfg.searchHold = &holdSearch;
  cfg.results = 1;
  auto p = load("Store.so", LIB_TP_FULL);
  p->Open();
  AsyncEvent request{};
  static_cast<EventParms&>(request) = makeEvent();
  request.requestId = 0x00030001;

  // Runs on a thread of its own, because the held search does not return.
  auto search = std::async(std::launch::async, [&] { p->OnSearch(request); });
  ASSERT_TRUE(probe::waitForCount("Store.so", "Search", 1));
  ASSERT_TRUE(p->searchable());
  // Unload runs on a thread of its own as well, since it waits for the held search to return.
  auto unload = std::async(std::launch::async, [&] { p->Unload(); });
  // Unload has begun: new calls are shut out while the running one continues.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (p->searchable() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(p->searchable());
  // Once Unload has begun, IPC answers are dropped as well.
  p->OnIpcResult("late");
  EXPECT_EQ(count("Store.so", "Ipc"), 0u);
  // Unload has not reached the plugin yet, while the held search is still running.
  EXPECT_EQ(count("Store.so", "Unload"), 0u);

  releaseSearchHold();
  // Releasing the hold lets the search return, after which Unload goes ahead.
  ASSERT_EQ(unload.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  search.get();
  auto order = probe::notes("Store.so");
  ASSERT_GE(order.size(), 2u);
  // The search ends immediately before the Unload: they are the last two notes.
  EXPECT_EQ(order[order.size() - 2].what, "SearchEnd");
  EXPECT_EQ(order.back().what, "Unload");
  EXPECT_EQ(order.back().value, 0);
}

}  // namespace
