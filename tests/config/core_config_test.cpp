// The core's configuration: reading product.xml and core.xml, the published
// document and the saved file, and the log-level rules they share with
// Modules deltas.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <hvcore/config_store.h>

#include "config/config_fixture.h"
#include "config/store_seam.h"
#include "log/log.h"
#include "support/core_access.h"
#include "support/wait_until.h"
#include "xml/xml.h"

namespace fs = std::filesystem;
using namespace hv::core;
using hv::test::contents;
using hv::test::failedRecord;
using hv::test::pluginRecord;
using hv::test::put;

namespace {

const std::string kCoreXmlStart = "<?xml?><hDVR><Memory ID=\"-2147483648\" Throttling=\"";

// A core.xml that carries one Plugin setting under one Module.
std::string coreXmlWithPlugin(const std::string& pluginAttrs) {
  return "<?xml?>\n<hDVR><Modules><Module ID=\"-2147483648\"><Plugin " + pluginAttrs +
         "/></Module></Modules></hDVR>\n";
}

using Config = hv::test::ConfigCore;

// ---- first start --------------------------------------------------------------

TEST_F(Config, FirstStartWithoutFilesDefaultsPublishesAndWritesCoreXml) {
  // With neither product.xml nor core.xml present, only the missing core.xml is reported: one
  // Error record holding the strerror text for ENOENT, then "Config defaulted" on a second line,
  // while the absent product.xml passes silently.
  core.loadConfig();
  EXPECT_EQ(queuedTexts(kLog, Error),
            (std::vector<std::string>{std::string("Failed to open core.xml - ") + std::strerror(ENOENT) +
                                      "\nConfig defaulted"}));
  EXPECT_EQ(hv::test::settings(core).productFamily, "Halvoris");
  EXPECT_EQ(hv::test::settings(core).productVersion, "26.0.1.0");
  EXPECT_TRUE(hv::test::settings(core).throttlingEnabled);

  // One call both queues the configuration event and writes core.xml; the file is checked further
  // down, after the record has been given back.
  core.postConfig();
  // Every record taken here holds a reference on its data, which is why the record is released
  // through decRef once it has been checked.
  const std::vector<EventParms> queued = takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  const EventParms& e = queued[0];
  // The payload is read by its length, not up to a terminator, so the string is built from data
  // and length together.
  const std::string text(e.data, e.length);
  EXPECT_EQ(text,
            "<?xml?><hDVR>"
            "<Memory ID=\"-2147483648\" Throttling=\"1\"/>"
            "<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">"
            "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26.0.1.0\">"
            "<Plugin ID=\"-2147483648\" Filename=\"hvcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>"
            "</Module></Modules>"
            "<Product Family=\"Halvoris\" Version=\"26.0.1.0\"/>"
            "</hDVR>");

  // The record: all zero but these fields.
  EXPECT_EQ(e.structSize, kEventSize);
  // Raw numbers are used here rather than the named constants, so a change in the value of any of
  // those constants fails this test.
  EXPECT_EQ(e.structVersion, 1u);
  EXPECT_EQ(e.deviceId, kNoDevice);
  EXPECT_EQ(e.requestId, 0u);
  EXPECT_EQ(e.type, 256u);
  EXPECT_EQ(e.flags, 0x1000010u);
  EXPECT_EQ(e.parmsSize, kParmsSize);
  EXPECT_EQ(e.parmsVersion, 1u);
  EXPECT_EQ(e.param, 0);
  EXPECT_EQ(e.timeSec, 0u);
  EXPECT_EQ(e.timeMs, 0u);
  EXPECT_EQ(e.frameKind, 0u);
  EXPECT_EQ(e.mediaFlags, 0u);
  // The type-specific bytes are compared as one string of their full size, so any single non-zero
  // byte fails the check and shows up in the diff.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.typeFields), sizeof e.typeFields),
            std::string(sizeof e.typeFields, '\0'));
  core.decRef(e.data, 0);

  // The saved form differs from the published one: it has one element per line, indents with tabs,
  // ends in a blank line and has no Product element.
  EXPECT_EQ(contents("core.xml"),
            "<?xml?>\n"
            "<hDVR>\n"
            "\t<Memory ID=\"-2147483648\" Throttling=\"1\"/>\n"
            "\t<Modules TotalLoadTimeMs=\"0\" TotalOpenTimeMs=\"0\">\n"
            "\t\t<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26.0.1.0\">\n"
            "\t\t\t<Plugin ID=\"-2147483648\" Filename=\"hvcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>\n"
            "\t\t</Module>\n"
            "\t</Modules>\n"
            "</hDVR>\n"
            "\n");
  // A successful save leaves no core.xml.pending companion behind; the killed-saver test counts
  // the runs in which one is left.
  EXPECT_FALSE(fs::exists("core.xml.pending"));
}

// ---- the published document -------------------------------------------------

TEST_F(Config, DocumentListsPluginsParentAndFailedPluginsInOrder) {
  // Only the named fields are changed; throttling off, the family and the version all show up in
  // the document below.
  hv::test::set(core, {.throttlingEnabled = false, .productFamily = "Fam", .productVersion = "9.8"});
  // Slot 0 is the core's, so level 10 appears on the hvcore line and also on NoId.x.so, which has
  // no device id; slot 6 is CamPI.so's, because 0x00060001 is written as ID 393216 with the low 16
  // bits cleared.
  hv::test::setStoredLevel(core, 0, 10);
  hv::test::setStoredLevel(core, 6, 60);
  // 1.9 ms twice: each is truncated before it is added, so the total is 2.
  hv::test::addPlugin(core, pluginRecord("CamPI.so", 0x00060001, 1'900'000, 2'999'999, 0));
  // An open time of -1.5 ms truncates to -1, so the open total is 2 + (-1) = 1, as the
  // TotalOpenTimeMs attribute shows.
  hv::test::addPlugin(core, pluginRecord("NoId.x.so", kNoDevice, 1'900'000, -1'500'000, -102));
  // Failed plugins come after the Library element and are numbered 1 and 2 in the order they were
  // added, with their code as OpenCode. Each also gets its own Module, named from the file name
  // without ".so" and carrying the message as its Version.
  hv::test::addFailedPlugin(core, failedRecord("Broken.so", 83, "cannot open"));
  hv::test::addFailedPlugin(core, failedRecord("Refused.so", -5, "load code -5"));
  // The parent becomes a Library element named halvod, placed between the loaded plugins and the
  // failed ones.
  setParent("halvod-bin", "3.2.1");

  core.postConfig();
  const std::vector<std::string> events = queuedTexts(kConfig);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "<?xml?><hDVR>"
            "<Memory ID=\"-2147483648\" Throttling=\"0\"/>"
            "<Modules TotalLoadTimeMs=\"2\" TotalOpenTimeMs=\"1\">"
            "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"9.8\">"
            "<Plugin ID=\"-2147483648\" Filename=\"hvcore\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"0\" LogLevel=\"10\" LogLevelDefault=\"-1\"/>"
            "<Plugin ID=\"393216\" Filename=\"CamPI.so\" Opened=\"1\" LoadTimeMs=\"1\" OpenTimeMs=\"2\" "
            "OpenCode=\"0\" LogLevel=\"60\" LogLevelDefault=\"-1\"/>"
            "<Plugin ID=\"-2147483648\" Filename=\"NoId.x.so\" Opened=\"1\" LoadTimeMs=\"1\" OpenTimeMs=\"-1\" "
            "OpenCode=\"-102\" LogLevel=\"10\" LogLevelDefault=\"-1\"/>"
            "<Library Name=\"halvod\" Filename=\"halvod-bin\" Version=\"3.2.1\"/>"
            "<Plugin ID=\"1\" Filename=\"Broken.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"83\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>"
            "<Plugin ID=\"2\" Filename=\"Refused.so\" Opened=\"1\" LoadTimeMs=\"0\" OpenTimeMs=\"0\" "
            "OpenCode=\"-5\" LogLevel=\"-1\" LogLevelDefault=\"-1\"/>"
            "</Module>"
            "<Module ID=\"1\" Name=\"Broken\" Version=\"cannot open\"/>"
            "<Module ID=\"2\" Name=\"Refused\" Version=\"load code -5\"/>"
            "</Modules>"
            "<Product Family=\"Fam\" Version=\"9.8\"/>"
            "</hDVR>");

  // The file is the same document without Product (the parser skips the
  // declaration, which the file begins with).
  const std::string file = *contents("core.xml");
  // The file opens with the declaration and a newline, then indents with tabs; it is parsed before
  // comparing, so layout differences drop out.
  EXPECT_EQ(file.rfind("<?xml?>\n<hDVR>\n\t<Memory ", 0), 0u);
  xmlDocument doc;
  doc.parse(file);
  std::string withoutProduct = events[0];
  withoutProduct.erase(withoutProduct.find("<Product"), std::string("<Product Family=\"Fam\" Version=\"9.8\"/>").size());
  EXPECT_EQ("<?xml?>" + toXml(doc), withoutProduct);
}

struct ParentCase {
  const char* filename;
  const char* version;
  const char* library;  // the expected element, or "" for none
};

class ParentLibrary : public Config, public ::testing::WithParamInterface<ParentCase> {};

// The element depends on the version alone: an empty filename still gives a Library, while an
// empty version gives none. A filename holding a double quote is written in single quotes, and &
// becomes &amp;.
TEST_P(ParentLibrary, AppearsOnlyWithAVersion) {
  setParent(GetParam().filename, GetParam().version);
  core.postConfig();
  const std::vector<std::string> events = queuedTexts(kConfig);
  ASSERT_EQ(events.size(), 1u);
  const auto at = events[0].find("<Library");
  // An empty expectation means the document must have no Library element at all.
  if (*GetParam().library == '\0') {
    EXPECT_EQ(at, std::string::npos) << events[0];
  } else {
    EXPECT_EQ(events[0].substr(at, std::strlen(GetParam().library)), GetParam().library);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentLibrary,
                         ::testing::Values(ParentCase{"", "", ""}, ParentCase{"halvod", "", ""},
                                           ParentCase{"", "7", "<Library Name=\"halvod\" Filename=\"\" Version=\"7\"/>"},
                                           ParentCase{"h\"d", "7&8",
                                                      "<Library Name=\"halvod\" Filename='h\"d' Version=\"7&amp;8\"/>"}));

TEST_F(Config, SaveFailureLogsOneErrorAndTheEventIsStillQueued) {
  put("core.xml", "<?xml?><hDVR/>");
  fs::create_directory("core.xml.pending");  // stops root too
  // The save cannot open its companion, but the event is still queued, and only one Error record
  // is added for the failure.
  core.postConfig();
  const std::vector<EventParms> queued = takeQueued();
  int configs = 0;
  std::vector<std::string> errors;
  // Log records are released as well as configuration records, because takeQueued hands over every
  // record that was queued.
  for (const EventParms& e : queued) {
    if (e.type == kConfig) ++configs;
    if (e.type == kLog) {
      EXPECT_EQ(e.param, Error);
      errors.emplace_back(e.data, e.length);
    }
    core.decRef(e.data, 0);
  }
  EXPECT_EQ(configs, 1);
  EXPECT_EQ(errors, (std::vector<std::string>{std::string("Failed to open core.xml.pending - ") + std::strerror(EISDIR)}));
  // The old file is left byte for byte, because the new text never replaced it.
  EXPECT_EQ(contents("core.xml"), "<?xml?><hDVR/>");
}

// A save that takes its time on the box's flash holds up no producer: a plugin
// queues a record while core.xml's sync has not returned.
TEST_F(Config, AProducerQueuesWhileTheSaveIsInItsSync) {
  // Once armed, the gate stops the next save inside its sync until open() is called; waitUntilHeld
  // reports whether the saver got that far.
  hv::test::SyncGate gate;
  gate.arm();
  hv::test::Worker saver([this] { core.postConfig(); });
  ASSERT_TRUE(gate.waitUntilHeld()) << "the save never reached its sync";

  hv::test::Worker producer([this] {
    const std::string frame = "frame";
    EventParms e = makeEvent(kVideo, kLive, frame.data(), static_cast<uint32_t>(frame.size()), 0x00070001);
    EXPECT_EQ(core.queueEvent(e), kQueued);
  });
  // The producer has to finish while the saver is still held. If queueEvent waited for the save,
  // this wait would time out.
  EXPECT_TRUE(hv::test::waitUntil([&] { return producer.done(); })) << "the producer waited for the disk";
  gate.open();
  ASSERT_TRUE(saver.finish());
  ASSERT_TRUE(producer.finish());

  std::vector<uint32_t> types;
  for (const EventParms& e : takeQueued()) {
    types.push_back(e.type);
    core.decRef(e.data, 0);
  }
  // The configuration record comes first, because postConfig queues its event before it reaches
  // the sync that the producer overtakes.
  EXPECT_EQ(types, (std::vector<uint32_t>{kConfig, kVideo}));
  EXPECT_TRUE(contents("core.xml"));
}

// ---- reading product.xml and core.xml ------------------------------------------

struct ProductCase {
  const char* name;
  const char* productXml;  // nullptr: no file
  const char* family;
  const char* version;
};

// Only a Product element that is a direct child of the first root counts, and only the first such
// one. A missing attribute becomes empty, as OnlyVersion shows with its empty family. No Product
// child, a malformed file or a missing declaration keeps both defaults.
const ProductCase kProductCases[] = {
    {"NoFile", nullptr, "Halvoris", "26.0.1.0"},
    {"Both", "<?xml?><Any><Product Family=\"F\" Version=\"1.2\"/></Any>", "F", "1.2"},
    {"OnlyVersion", "<?xml?><Any><Product Version=\"1.2\"/></Any>", "", "1.2"},
    {"FirstProductCounts", "<?xml?><Any><X/><Product Family=\"A\"/><Product Family=\"B\"/></Any>", "A", ""},
    {"NoProductChild", "<?xml?><Any><Other Family=\"F\"/></Any>", "Halvoris", "26.0.1.0"},
    {"ProductOnlyDeeper", "<?xml?><Any><X><Product Family=\"F\"/></X></Any>", "Halvoris", "26.0.1.0"},
    {"OnlyFirstElementCounts", "<?xml?><Any/><Other><Product Family=\"F\"/></Other>", "Halvoris", "26.0.1.0"},
    {"Malformed", "<?xml?><Any><Product Family=\"F\"/>", "Halvoris", "26.0.1.0"},
    {"NotXml", "<Any><Product Family=\"F\"/></Any>", "Halvoris", "26.0.1.0"},
};

class Product : public Config, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(Product, SetsTheIdentityOrSilentlyKeepsIt) {
  // A null text leaves product.xml absent.
  if (GetParam().productXml != nullptr) put("product.xml", GetParam().productXml);
  // A minimal but valid core.xml keeps loadConfig from logging, so the test can check that
  // product.xml problems stay silent.
  put("core.xml", "<?xml?><hDVR/>");
  core.loadConfig();
  EXPECT_EQ(hv::test::settings(core).productFamily, GetParam().family);
  EXPECT_EQ(hv::test::settings(core).productVersion, GetParam().version);
  EXPECT_TRUE(queuedTexts(kLog).empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, Product, ::testing::ValuesIn(kProductCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct ThrottlingCase {
  const char* memory;  // the Memory element, or "" for none
  bool before;
  bool after;
};

class Throttling : public Config, public ::testing::WithParamInterface<ThrottlingCase> {};

TEST_P(Throttling, FollowsTheBooleanRules) {
  put("core.xml", std::string("<?xml?><hDVR>") + GetParam().memory + "</hDVR>");
  hv::test::set(core, {.throttlingEnabled = GetParam().before});
  core.loadConfig();
  EXPECT_EQ(hv::test::settings(core).throttlingEnabled, GetParam().after) << GetParam().memory;
  EXPECT_TRUE(queuedTexts(kLog).empty());
}

// "0", "false" and "FALSE" turn throttling off; "no", "1", an empty value and a missing attribute
// turn it on. With no Memory element the previous value stays, and Memory need not be the first
// child.
INSTANTIATE_TEST_SUITE_P(Cases, Throttling,
                         ::testing::Values(ThrottlingCase{"<Memory Throttling=\"0\"/>", true, false},
                                           ThrottlingCase{"<Memory Throttling=\"FALSE\"/>", true, false},
                                           ThrottlingCase{"<Memory Throttling=\"false\"/>", true, false},
                                           ThrottlingCase{"<Memory Throttling=\"no\"/>", false, true},
                                           ThrottlingCase{"<Memory Throttling=\"1\"/>", false, true},
                                           ThrottlingCase{"<Memory/>", false, true},
                                           ThrottlingCase{"<Memory Throttling=\"\"/>", false, true},
                                           ThrottlingCase{"", false, false},
                                           ThrottlingCase{"<Other/><Memory Throttling=\"0\"/>", true, false}));

struct BadCoreXmlCase {
  const char* name;
  const char* text;
  const char* message;
};

class BadCoreXml : public Config, public ::testing::WithParamInterface<BadCoreXmlCase> {};

// product.xml is read before core.xml fails, so its family stays. Nothing from the bad core.xml is
// applied: its Throttling="0" and level 5 are both dropped.
TEST_P(BadCoreXml, LogsConfigDefaultedAndKeepsTheDefaults) {
  put("product.xml", "<?xml?><P><Product Family=\"F\" Version=\"V\"/></P>");
  put("core.xml", GetParam().text);
  core.loadConfig();
  EXPECT_EQ(queuedTexts(kLog, Error), (std::vector<std::string>{std::string(GetParam().message) + "\nConfig defaulted"}));
  EXPECT_TRUE(hv::test::settings(core).throttlingEnabled);
  EXPECT_EQ(hv::test::storedLevel(core, 2), -1);
  EXPECT_EQ(hv::test::settings(core).productFamily, "F");  // read before the failure: stays
}

// The first text lacks the declaration; the second ends in "</hDVR" without its '>', and the
// parser's message is what gets logged ahead of "Config defaulted".
INSTANTIATE_TEST_SUITE_P(Cases, BadCoreXml,
                         ::testing::Values(BadCoreXmlCase{"NotXml", "<hDVR><Memory Throttling=\"0\"/></hDVR>",
                                                          "Failed - not xml content"},
                                           BadCoreXmlCase{"Malformed",
                                                          "<?xml?><hDVR><Memory Throttling=\"0\"/>"
                                                          "<Modules><Module><Plugin ID=\"131072\" LogLevel=\"5\"/>"
                                                          "</Module></Modules></hDVR",
                                                          "expected >"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- log levels, from core.xml and from deltas alike -------------------------

struct LevelCase {
  const char* attrs;   // of one Plugin element
  unsigned slot;       // the slot to look at
  int32_t before;
  int32_t after;
};

// The rules: from_chars numbers, the core's identifier for slot 0, plugin ids
// 0 and 1 skipped, clamping to -1..100.
const LevelCase kLevelCases[] = {
    {"ID=\"131072\" LogLevel=\"50\"", 2, -1, 50},
    {"ID=\"131073\" LogLevel=\"50\"", 2, -1, 50},  // the low 16 bits do not matter
    {"ID=\"131072\" LogLevel=\"250\"", 2, -1, 100},
    {"ID=\"131072\" LogLevel=\"-7\"", 2, 30, -1},
    {"ID=\"131072\" LogLevel=\"12abc\"", 2, -1, 12},
    {"ID=\"131072abc\" LogLevel=\"12\"", 2, -1, 12},
    {"ID=\"-2147483648\" LogLevel=\"40\"", 0, -1, 40},
    {"ID=\"-65536\" LogLevel=\"40\"", 255, -1, 40},
    {"ID=\"65536\" LogLevel=\"40\"", 1, -1, -1},
    {"ID=\"0\" LogLevel=\"40\"", 0, -1, -1},
    {"ID=\"2147483648\" LogLevel=\"40\"", 0, -1, -1},
    {"ID=\"+131072\" LogLevel=\"40\"", 2, -1, -1},
    {"ID=\" 131072\" LogLevel=\"40\"", 2, -1, -1},
    {"ID=\"\" LogLevel=\"40\"", 0, -1, -1},
    {"LogLevel=\"40\"", 0, -1, -1},
    {"ID=\"131072\"", 2, 30, 30},
    {"ID=\"131072\" LogLevel=\"\"", 2, 30, 30},
    {"ID=\"131072\" LogLevel=\"x\"", 2, 30, 30},
    {"ID=\"131072\" LogLevel=\"99999999999\"", 2, 30, 30},
};

class LevelFromCoreXml : public Config, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelFromCoreXml, FollowsTheRules) {
  // The stored level is set first, so a case that changes nothing (30 stays 30) can be told apart
  // from the default of -1.
  put("core.xml", coreXmlWithPlugin(GetParam().attrs));
  hv::test::setStoredLevel(core, GetParam().slot, GetParam().before);
  core.loadConfig();
  EXPECT_EQ(hv::test::storedLevel(core, GetParam().slot), GetParam().after);
}

// Traces of the cases: 250 clamps to 100 and -7 to -1. "12abc" reads as 12 because parsing stops
// at the first non-digit. "+131072", a leading space and 2147483648, which is above the int32
// range, are rejected and skip the element. -65536 lands in slot 255, and ID 65536 is plugin 1,
// which is skipped. 99999999999 overflows and leaves the level alone.
INSTANTIATE_TEST_SUITE_P(Cases, LevelFromCoreXml, ::testing::ValuesIn(kLevelCases));

// A skipped or unreadable Plugin, and any element other than Module, does not end the walk; later
// Plugins still set slots 2, 3 and 4.
TEST_F(Config, EveryModuleAndEveryPluginIsWalkedPastSkippedOnes) {
  put("core.xml",
      "<?xml?><hDVR><Modules>"
      "<Module><Plugin ID=\"65536\" LogLevel=\"1\"/><Plugin ID=\"131072\" LogLevel=\"2\"/><Other ID=\"196608\" "
      "LogLevel=\"9\"/><Plugin ID=\"196608\" LogLevel=\"3\"/></Module>"
      "<Else/>"
      "<Module><Plugin ID=\"bad\"/><Plugin ID=\"262144\" LogLevel=\"4\"/></Module>"
      "</Modules></hDVR>");
  core.loadConfig();
  // Plugin id 1 (ID 65536) is skipped, so its level 1 is never stored.
  EXPECT_EQ(hv::test::storedLevel(core, 1), -1);
  EXPECT_EQ(hv::test::storedLevel(core, 2), 2);
  EXPECT_EQ(hv::test::storedLevel(core, 3), 3);
  EXPECT_EQ(hv::test::storedLevel(core, 4), 4);
}

// What one run saves, the next run reads back: plugin ids times 65536 and the
// core's identifier address the same slots, and the throttling switch survives.
TEST_F(Config, SavedFileRestoresLevelsAndThrottlingAtTheNextStart) {
  // 0x00060000 addresses slot 6 and 0x00FF0000 slot 255, so these levels are saved under the
  // plugins' own IDs.
  hv::test::addPlugin(core, pluginRecord("CamPI.so", 0x00060000));
  hv::test::addPlugin(core, pluginRecord("LogPI.so", 0x00FF0000));
  hv::test::setStoredLevel(core, 0, 0);
  hv::test::setStoredLevel(core, 6, 75);
  hv::test::setStoredLevel(core, 255, 100);
  hv::test::set(core, {.throttlingEnabled = false});
  core.postConfig();

  // A second core in the same working directory reads back the file the first one saved.
  DvrCore next("/opt/hv/hvcore");
  next.loadConfig();
  EXPECT_FALSE(hv::test::settings(next).throttlingEnabled);
  // Every slot is compared, so the slots nobody set must also come back as they were.
  EXPECT_EQ(hv::test::storedLevels(next), hv::test::storedLevels(core));
}

}  // namespace
