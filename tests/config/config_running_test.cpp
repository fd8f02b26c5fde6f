// The configuration of a running core, end to end through real plugin
// libraries: read at start-up, published to the plugins, changed by a plugin's
// delta and saved again.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "config/store_seam.h"
#include "support/core_access.h"
#include "support/running_core.h"
#include "xml/xml.h"

using namespace hv::core;
using hv::test::contents;
using hv::test::put;

namespace {

using RunningConfig = RunningCore;

constexpr uint32_t kA = 0x00020000;
constexpr uint32_t kB = 0x00030000;

// The configuration documents a plugin has received, in order.
std::vector<std::string> configsOf(const std::string& plugin) {
  std::vector<std::string> texts;
  for (const auto& n : probe::notes(plugin, "OnEvent")) {
    if (n.value == kConfig) texts.push_back(n.bytes);
  }
  return texts;
}

// Waits until the plugin has received `count` configuration events. The
// dispatcher runs only after the start-up publication has been saved, and a
// republication is saved before the delta that caused it is delivered, so by
// then core.xml is written too.
bool waitForConfigs(const std::string& plugin, size_t count) {
  return probe::waitFor([&](const std::vector<probe::Note>& all) {
    size_t n = 0;
    for (const auto& note : all) n += note.plugin == plugin && note.what == "OnEvent" && note.value == kConfig;
    return n >= count;
  });
}

// The Plugin record of `file` in a document, as compact text.
std::string pluginRecordOf(const std::string& document, const std::string& file) {
  const auto at = document.find("Filename=\"" + file + "\"");
  if (at == std::string::npos) return "";
  const auto start = document.rfind("<Plugin", at);
  return document.substr(start, document.find("/>", at) + 2 - start);
}

std::string compact(const std::string& text) {
  xmlDocument doc;
  doc.parse(text);
  return toXml(doc);
}

TEST_F(RunningConfig, FirstStartPublishesToPluginsAndWritesCoreXml) {
  hv::test::setColour(*core, false);
  plugin("A.so", kA);
  plugin("B.so", kB);
  start({"A.so", "B.so"});
  ASSERT_TRUE(waitForConfigs("A.so", 1));
  ASSERT_TRUE(waitForConfigs("B.so", 1));

  EXPECT_NE(console().find(std::string(" core Failed to open core.xml - ") + std::strerror(ENOENT) +
                           "\nConfig defaulted\n"),
            std::string::npos)
      << console();

  const std::vector<std::string> received = configsOf("A.so");
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(configsOf("B.so"), received);
  const std::string& published = received[0];
  EXPECT_EQ(published.rfind("<?xml?><hDVR><Memory ID=\"-2147483648\" Throttling=\"1\"/>", 0), 0u) << published;
  EXPECT_NE(published.find("<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26.0.1.0\">"), std::string::npos);
  EXPECT_NE(pluginRecordOf(published, "A.so").find("<Plugin ID=\"131072\" "), std::string::npos) << published;
  EXPECT_NE(pluginRecordOf(published, "B.so").find("<Plugin ID=\"196608\" "), std::string::npos) << published;
  const std::string product = "<Product Family=\"Halvoris\" Version=\"26.0.1.0\"/>";
  ASSERT_NE(published.find(product), std::string::npos);

  // The saved file is the published document without Product.
  const auto saved = contents(workDir.path() / "core.xml");
  ASSERT_TRUE(saved);
  std::string withoutProduct = published;
  withoutProduct.erase(withoutProduct.find(product), product.size());
  EXPECT_EQ("<?xml?>" + compact(*saved), withoutProduct);
}

TEST_F(RunningConfig, StoredLevelsAreInForceAndADeltaFromAPluginIsAppliedOnce) {
  put(workDir.path() / "core.xml",
      "<?xml?><hDVR><Memory Throttling=\"0\"/><Modules><Module>"
      "<Plugin ID=\"131072\" LogLevel=\"75\"/></Module></Modules></hDVR>");
  plugin("A.so", kA);
  plugin("B.so", kB);
  start({"A.so", "B.so"});
  ASSERT_TRUE(waitForConfigs("B.so", 1));
  EXPECT_FALSE(hv::test::settings(*core).throttlingEnabled);
  EXPECT_EQ(core->logLevel(2u), 75);
  ASSERT_EQ(configsOf("B.so").size(), 1u);
  EXPECT_NE(pluginRecordOf(configsOf("B.so")[0], "A.so").find(" LogLevel=\"75\" "), std::string::npos);

  // A sets B's level; B receives the republished document, A its own delta not.
  const std::string delta =
      "<hDVR><Modules Delta=\"1\"><Module><Plugin ID=\"196608\" LogLevel=\"50\"/></Module></Modules></hDVR>";
  ASSERT_EQ(send(record({.type = kConfig, .flags = kLive | kXmlPayload, .deviceId = kA, .payload = delta})), 0);
  ASSERT_TRUE(waitForConfigs("B.so", 3));
  EXPECT_EQ(core->logLevel(3u), 50);
  std::vector<std::string> atB = configsOf("B.so");
  ASSERT_EQ(atB.size(), 3u);  // the start-up document, the delta, the republication
  EXPECT_EQ(atB[1], delta);
  EXPECT_NE(pluginRecordOf(atB[2], "B.so").find(" LogLevel=\"50\" "), std::string::npos) << atB[2];
  EXPECT_EQ(configsOf("A.so").size(), 2u);
  EXPECT_NE(contents(workDir.path() / "core.xml")->find("Filename=\"B.so\" Opened=\"1\" LoadTimeMs="),
            std::string::npos);
  EXPECT_NE(pluginRecordOf(compact(*contents(workDir.path() / "core.xml")), "B.so").find(" LogLevel=\"50\" "),
            std::string::npos);

  // The same delta again changes nothing: B sees it, but no republication
  // (which would have been queued before the drain's watchdog).
  ASSERT_EQ(send(record({.type = kConfig, .flags = kLive | kXmlPayload, .deviceId = kA, .payload = delta})), 0);
  drain(kA, "A.so");
  drain(kA, "A.so");
  EXPECT_EQ(configsOf("B.so").size(), 4u);
  EXPECT_EQ(configsOf("A.so").size(), 2u);
}

}  // namespace
