// The SDK's header-only helpers against the real core: the records Services
// builds are served by the core's intake as their names promise, the small XML
// reader reads what the core publishes and refuses what is malformed, and a
// plugin's settings file gets its defaults on the first run. The top holders
// of event memory are picked as the core's reports and StatusPI rank them.
#include <gtest/gtest.h>

#include <hvcore/memstats.h>
#include <hvcore/plugin.h>
#include <hvcore/settings.h>
#include <hvcore/xml_reader.h>

#include <array>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/counters.h"
#include "support/core_test.h"
#include "support/work_dir.h"

using namespace hv::core;

namespace {

class ServicesTest : public hv::test::CoreTest {
protected:
  Services plugin{DvrCore::eventReceiver, pluginIdentifier(0x27)};
};

TEST_F(ServicesTest, LogLinesAreQueuedAtTheirLevelAndTheThresholdIsAsked) {
  EXPECT_EQ(plugin.logLevel(), kDefaultLogLevel);
  EXPECT_EQ(plugin.logf(Warning, "cam %d lost", 3), kQueued);
  EXPECT_EQ(plugin.log(Debug, "below the threshold"), kQueued);  // accepted, goes nowhere
  const auto queued = takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].type, kLog);
  EXPECT_EQ(queued[0].param, Warning);
  EXPECT_EQ(queued[0].deviceId, 0x00270000u);
  EXPECT_EQ(std::string(queued[0].data, queued[0].length), "cam 3 lost");
  releaseAll(queued);
}

TEST_F(ServicesTest, ASearchIsTakenOverAndCancelledByItsId) {
  const uint32_t id = plugin.searchId(9);
  EXPECT_EQ(id, 0x00270009u);
  const char request[] = "span";
  EXPECT_EQ(plugin.search(kVideo, id, request, sizeof request), kQueued);
  EXPECT_EQ(queued(), 0u) << "a search request is never queued as an event";
  EXPECT_FALSE(plugin.searchCancelled(id));
  EXPECT_EQ(plugin.cancelSearch(id), kDone);
  EXPECT_TRUE(plugin.searchCancelled(id));
  EXPECT_FALSE(plugin.searchCancelled(plugin.searchId(10)));
  // Not from a search thread: a result is refused.
  EXPECT_EQ(plugin.sendResult(kVideo, plugin.searchId(10), request, sizeof request), kRefused);
}

TEST_F(ServicesTest, AKeptPayloadIsGivenBackAndTheParentIsAskedOnlyThroughAPipe) {
  const std::string frame(100, 'f');
  EventParms e = makeEvent(kAlarm, kLive, frame.data(), 100, plugin.identifier());
  EXPECT_EQ(plugin.send(e), kQueued);
  const auto queued = takeQueued();
  ASSERT_EQ(queued.size(), 1u);
  core.incRef(queued[0].data, plugin.pluginId());  // as a consumer that kept it
  EXPECT_EQ(hvmem::stats.refs[0x27].load(), 1u);
  EXPECT_EQ(plugin.release(queued[0].data), kDone);
  EXPECT_EQ(hvmem::stats.refs[0x27].load(), 0u);
  releaseAll(queued);
  EXPECT_EQ(plugin.askParent("ping", 4), kIpcNoPipe);
  EXPECT_EQ(Services().send(e), kRefused) << "not attached";
}

TEST(TopHolders, LargestFirstLowerIdFirstAmongEqualsAtMostTheLimit) {
  using Pairs = std::vector<std::pair<unsigned, uint32_t>>;  // (plugin id, references)
  struct Case {
    const char* what;
    Pairs counts;
    std::size_t limit;
    Pairs expected;
  };
  const Case cases[] = {
      {"none held", {}, 5, {}},
      {"zero counts are no holders", {{0, 0}, {7, 0}, {9, 2}}, 5, {{9, 2}}},
      {"fewer than the limit", {{3, 1}, {200, 9}, {0, 4}}, 5, {{200, 9}, {0, 4}, {3, 1}}},
      {"more than the limit", {{1, 10}, {2, 50}, {3, 30}, {4, 20}, {5, 40}, {6, 60}}, 3, {{6, 60}, {2, 50}, {5, 40}}},
      {"ties: lower id first, also at the cut",
       {{255, 7}, {9, 7}, {4, 8}, {30, 7}, {2, 7}},
       3,
       {{4, 8}, {2, 7}, {9, 7}}},
      {"a later larger count pushes out the last", {{1, 5}, {2, 5}, {250, 6}}, 2, {{250, 6}, {1, 5}}},
      {"limit 0", {{1, 5}}, 0, {}},
  };
  for (const Case& c : cases) {
    std::array<uint32_t, 256> counts{};
    for (const auto& [id, n] : c.counts) counts[id] = n;
    unsigned asked = 0;
    // One slot past the limit shows that nothing is written beyond it.
    std::vector<hvmem::Holder> out(c.limit + 1, hvmem::Holder{999, 999});
    const std::size_t n = hvmem::topHolders(
        [&](unsigned id) {
          ++asked;
          return counts.at(id);
        },
        out.data(), c.limit);
    Pairs got;
    for (std::size_t i = 0; i < n; ++i) got.emplace_back(out[i].pluginId, out[i].references);
    EXPECT_EQ(got, c.expected) << c.what;
    EXPECT_EQ(out[c.limit].pluginId, 999u) << c.what;
    EXPECT_EQ(asked, 256u) << c.what;
  }
}

TEST(XmlReader, ReadsWhatTheCorePublishes) {
  const auto doc = readXml(
      "<?xml version=\"1.0\"?>\n<!-- core -->\n<hDVR><Modules>"
      "<Module ID=\"-2147483648\" Name=\"Core\" Version=\"26\"><Plugin ID=\"3211264\" Filename=\"CamSimPI.so\"/>"
      "<Plugin ID='3276800' Filename=\"a &amp; b &#x41;&#66;.so\"/></Module></Modules>"
      "<Memory Throttling=\"0\">low <![CDATA[<raw>]]> &lt;1&gt;</Memory></hDVR>");
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->name, "hDVR");
  const auto plugins = doc->all("Plugin");
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0]->attr("ID"), "3211264");
  EXPECT_EQ(plugins[1]->attr("Filename"), "a & b AB.so");
  EXPECT_EQ(plugins[1]->attr("Missing", "none"), "none");
  ASSERT_NE(doc->child("Memory"), nullptr);
  EXPECT_EQ(doc->child("Memory")->text, "low <raw> <1>");
  EXPECT_EQ(doc->child("Modules")->child("Module")->attr("Name"), "Core");
}

TEST(XmlReader, RefusesMalformedDocumentsAndSaysWhere) {
  const char* const bad[] = {
      "", "<a>", "<a></b>", "<a x=\"1\" x=\"2\"/>", "<a x=1/>", "<a/><b/>", "<a>&nope;</a>",
      "<a x=\"<\"/>", "<a>&#0;</a>", "<a x=\"1\"y=\"2\"/>", "<a/ >", "text",
  };
  for (const char* text : bad) {
    std::string error;
    EXPECT_FALSE(readXml(text, &error)) << text;
    EXPECT_NE(error.find(" at offset "), std::string::npos) << text;
  }
  // A hostile nesting depth fails instead of exhausting the stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<a>";
  EXPECT_FALSE(readXml(deep));
  EXPECT_EQ(xmlEscape("<\"a&b'>"), "&lt;&quot;a&amp;b&apos;&gt;");
}

// An element may not name an attribute twice; the error is at the first
// repetition in the text, however far apart the two are and however many
// attributes the element has.
TEST(XmlReader, RefusesARepeatedAttributeWhereItIsRepeated) {
  struct Case {
    std::string text;
    const char* at;  // where the error points: the first occurrence of this in `text`; null: accepted
  };
  std::string many = "<a";
  for (int i = 0; i < 50000; ++i) many += " n" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  const Case cases[] = {
      {"<a x=\"1\" x=\"2\"/>", "x=\"2\""},
      {"<a x=\"1\" y=\"2\" x=\"3\"></a>", "x=\"3\""},
      {"<a b=\"1\" a=\"2\" b=\"3\" a=\"4\" a=\"5\"/>", "b=\"3\""},
      {"<a x='1'><b x=\"2\" y=\"3\" x=\"4\"/></a>", "x=\"4\""},
      {"<a x=\"1\" xx=\"2\" X=\"3\" y:x=\"4\" x.=\"5\"><b x=\"6\"/><b x=\"7\"/></a>", nullptr},
      {many + "/>", nullptr},
      {many + " n49999=\"again\" n0=\"again\"/>", "n49999=\"again\""},
  };
  for (const Case& c : cases) {
    const std::string shown = c.text.substr(0, 60);
    std::string error;
    const auto doc = readXml(c.text, &error);
    if (c.at == nullptr) {
      ASSERT_TRUE(doc) << shown << ": " << error;
      continue;
    }
    EXPECT_FALSE(doc) << shown;
    EXPECT_EQ(error, "duplicate attribute at offset " + std::to_string(c.text.find(c.at))) << shown;
  }
  const auto doc = readXml(many + "/>");
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->attributes.size(), 50000u);
  EXPECT_EQ(doc->attributes[0].name, "n0");
  EXPECT_EQ(doc->attributes[49999].value, "49999") << "in document order";
  EXPECT_EQ(doc->attr("n31415"), "31415");
}

// The first run writes every default asked for; the next reads them back,
// and a user's values (hex, text with entities) win over the defaults.
TEST(PluginSettings, DefaultsAreWrittenOnTheFirstRunAndUsersValuesWin) {
  hv::test::ScopedWorkDir dir;
  {
    Settings first("MyPI");
    EXPECT_EQ(first.number("PluginId", 0x42), 0x42u);
    EXPECT_EQ(first.text("Name", "a \"b\""), "a \"b\"");
    EXPECT_TRUE(first.flag("Enabled", true));
    EXPECT_EQ(first.save(), "");
  }
  {
    Settings again("MyPI");
    EXPECT_EQ(again.number("PluginId", 1), 66u);
    EXPECT_EQ(again.text("Name", "x"), "a \"b\"");
    EXPECT_TRUE(again.flag("Enabled", false));
  }
  std::ofstream("MyPI.xml") << "<?xml version=\"1.0\"?>\n<MyPI PluginId=\"0x31\" Name=\"&lt;cam&gt;\" Rate=\"fast\"/>\n";
  Settings user("MyPI");
  EXPECT_EQ(user.number("PluginId", 1), 0x31u);
  EXPECT_EQ(user.text("Name", "x"), "<cam>");
  EXPECT_EQ(user.number("Rate", 25), 25u) << "not a number: the default";
  EXPECT_EQ(user.save(), "");
  std::ifstream in("MyPI.xml");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("Rate=\"fast\""), std::string::npos) << "an existing file is the user's: left alone";
}

}  // namespace
