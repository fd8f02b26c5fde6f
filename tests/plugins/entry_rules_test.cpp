// Which entry point gets an event, a search or a parent's answer when a
// plugin lacks the usual one: the rule the plugin object delivers by and
// hvinspect reports from.
#include "plugins/entry_rules.h"

#include <gtest/gtest.h>

using namespace hv::core;

namespace {

// Value-initialised, so every field besides these three is zero.
PluginInfo infoWith(bool takesWrite, bool readsAsync, uint32_t videoMask) {
  PluginInfo info{};
  info.takesWrite = takesWrite;
  info.readsAsync = readsAsync;
  info.videoMask = videoMask;
  return info;
}

TEST(EntryRules, EventsGoToOnEventElseConfigurationToIoctlAndTheRestToWrite) {
  const EntrySet none{}, onEvent{.onEvent = true}, write{.write = true}, ioctl{.ioctl = true},
      both{.write = true, .ioctl = true};
  // Each row gives the exported entry points, whether the plugin takes Write, the event type and
  // the expected route; e.g. kConfig | kVariant with Write and IOCTL both exported goes to Write,
  // not IOCTL, while a plain kConfig with only Write goes nowhere.
  const struct {
    const char* name;
    EntrySet x;
    bool takesWrite;
    uint32_t type;
    Route route;
  } cases[] = {
      {"OnEvent takes everything", onEvent, true, kConfig, Route::OnEvent},
      {"OnEvent before Write", {.onEvent = true, .write = true}, true, kVideo, Route::OnEvent},
      {"configuration to IOCTL", ioctl, false, kConfig, Route::Ioctl},
      {"configuration never to Write", write, true, kConfig, Route::None},
      {"configuration with the variant bit is no configuration", both, true, kConfig | kVariant, Route::Write},
      {"video to Write when taken", write, true, kVideo, Route::Write},
      {"Write not taken", write, false, kAlarm, Route::None},
      {"IOCTL gets no video", ioctl, true, kVideo, Route::None},
      {"nothing exported", none, true, kLog, Route::None},
  };
  // readsAsync and videoMask stay false and 0, so only takesWrite varies between rows; the row
  // name is streamed to identify a failing case.
  for (const auto& c : cases) EXPECT_EQ(eventRoute(c.x, infoWith(c.takesWrite, false, 0), c.type), c.route) << c.name;
}

// Read is expected only when the plugin reads asynchronously and its video words include
// kProvidesStored; kConsumesLive alone, or readsAsync false, gives None.
TEST(EntryRules, SearchesGoToOnSearchElseToAReaderThatOffersStoredEvents) {
  const struct {
    const char* name;
    EntrySet x;
    bool readsAsync;
    uint32_t videoMask;
    Route route;
  } cases[] = {
      {"OnSearch, whatever the words", {.onSearch = true}, false, 0, Route::OnSearch},
      {"Read, reading, stored", {.read = true}, true, kProvidesStored, Route::Read},
      {"Read without stored words", {.read = true}, true, kConsumesLive, Route::None},
      {"Read not reading", {.read = true}, false, kProvidesStored, Route::None},
      {"neither", {}, true, kProvidesStored, Route::None},
  };
  for (const auto& c : cases) EXPECT_EQ(searchRoute(c.x, infoWith(false, c.readsAsync, c.videoMask)), c.route) << c.name;
}

// OnIpcResult wins when both are exported; an empty set gives None.
TEST(EntryRules, ParentAnswersGoToOnIpcResultElseIoctl) {
  EXPECT_EQ(ipcRoute({.onIpcResult = true, .ioctl = true}), Route::OnIpcResult);
  EXPECT_EQ(ipcRoute({.ioctl = true}), Route::Ioctl);
  EXPECT_EQ(ipcRoute({}), Route::None);
}

}  // namespace
