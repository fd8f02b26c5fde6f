// Modules deltas as the dispatcher shows them to the configuration updater:
// which records count as deltas, what they change, and when the document is
// published and saved again.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_fixture.h"
#include "config/store_seam.h"
#include "log/log.h"
#include "support/core_access.h"

using namespace hv::core;
using hv::test::contents;

namespace {

constexpr uint32_t kFromPlugin5 = 0x00050000;

// A delta that sets plugin 2 to level 50.
const std::string kDelta =
    "<hDVR><Modules Delta=\"1\"><Module><Plugin ID=\"131072\" LogLevel=\"50\"/></Module></Modules></hDVR>";

EventParms configRecord(const std::string& text, uint32_t deviceId = kFromPlugin5) {
  EventParms e = makeEvent();
  e.type = kConfig;
  e.flags = kLive | kXmlPayload;
  e.deviceId = deviceId;
  e.data = text.data();
  e.length = static_cast<uint32_t>(text.size());
  return e;
}

class Delta : public hv::test::ConfigCore {
protected:
  // The configuration events published since the last look.
  int republished() { return static_cast<int>(queuedTexts(kConfig).size()); }
};

TEST_F(Delta, AppliedOnceThenNoLongerRepublished) {
  core.updateConfig(configRecord(kDelta));
  EXPECT_EQ(hv::test::storedLevel(core, 2), 50);
  EXPECT_EQ(core.logLevel(2u), 50);
  EXPECT_EQ(republished(), 1);
  const auto saved = contents("core.xml");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("<Plugin ID=\"-2147483648\" Filename=\"hvcore\""), std::string::npos);

  core.updateConfig(configRecord(kDelta));
  EXPECT_EQ(republished(), 0);
}

// The value read is what is compared: a level that clamps to the stored one
// still counts as a change, so its sender sees the republication every time.
TEST_F(Delta, LevelOutsideTheRangeIsAChangeEachTime) {
  const struct {
    const char* level;
    int32_t before;
    int32_t stored;
  } cases[] = {{"250", 100, 100}, {"-7", -1, -1}, {"250", -1, 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    hv::test::setStoredLevel(core, 2, c.before);
    const std::string delta = std::string("<hDVR><Modules Delta=\"1\"><Module><Plugin ID=\"131072\" LogLevel=\"") +
                              c.level + "\"/></Module></Modules></hDVR>";
    for (int round = 0; round < 2; ++round) {
      std::filesystem::remove("core.xml");
      core.updateConfig(configRecord(delta));
      EXPECT_EQ(hv::test::storedLevel(core, 2), c.stored);
      EXPECT_EQ(republished(), 1) << "round " << round;
      EXPECT_TRUE(contents("core.xml")) << "core.xml rewritten, round " << round;
    }
  }
}

// A level set for the core takes effect for its next message at once.
TEST_F(Delta, CoreLevelTakesEffectAtOnce) {
  logSev<Debug>("hidden");
  EXPECT_TRUE(queuedTexts(kLog).empty());
  core.updateConfig(configRecord(
      "<hDVR><Modules Delta=\"1\"><Module><Plugin ID=\"-2147483648\" LogLevel=\"0\"/></Module></Modules></hDVR>"));
  queuedTexts(kConfig);  // the republication, given back
  logSev<Debug>("shown");
  EXPECT_EQ(queuedTexts(kLog), (std::vector<std::string>{"shown"}));
}

struct IgnoredCase {
  const char* name;
  EventParms record;
  bool stopping;
};

// Each changes one thing of an otherwise effective delta.
std::vector<IgnoredCase> ignoredCases() {
  auto with = [](auto change) {
    EventParms e = configRecord(kDelta);
    change(e);
    return e;
  };
  return {
      {"Stopping", configRecord(kDelta), true},
      {"FromTheCoreItself", configRecord(kDelta, kNoDevice), false},
      {"VariantType", with([](EventParms& e) { e.type = kConfig | kVariant; }), false},
      {"AlarmType", with([](EventParms& e) { e.type = kAlarm; }), false},
      {"NoXmlFlag", with([](EventParms& e) { e.flags = kLive; }), false},
      {"Shorter22", with([](EventParms& e) { e.length = 21; }), false},
      {"NotWellFormed", with([](EventParms& e) { e.length -= 1; }), false},
  };
}

class Ignored : public hv::test::ConfigCore, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(Ignored, ChangesAndPublishesNothing) {
  hv::test::set(core, {.stopping = GetParam().stopping});
  core.updateConfig(GetParam().record);
  EXPECT_EQ(hv::test::storedLevel(core, 2), -1);
  EXPECT_TRUE(takeQueued().empty());
  EXPECT_FALSE(contents("core.xml"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Ignored, ::testing::ValuesIn(ignoredCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The two windows, at their edges: "Delta=\"1\"" must lie inside bytes 13..112,
// "<Modules" inside bytes 0..39.
struct WindowCase {
  const char* name;
  std::string text;
  std::size_t deltaAt;
  std::size_t modulesAt;
  bool applied;
};

std::string spaces(std::size_t n) { return std::string(n, ' '); }
const std::string kBody = "><Module><Plugin ID=\"131072\" LogLevel=\"50\"/></Module></Modules></hDVR>";

const WindowCase kWindowCases[] = {
    // Delta on the root, "<hDVR" then spaces.
    {"DeltaStartsAt12", "<hDVR" + spaces(7) + "Delta=\"1\"><Modules" + kBody, 12, 22, false},
    {"DeltaStartsAt13", "<hDVR" + spaces(8) + "Delta=\"1\"><Modules" + kBody, 13, 23, true},
    // Delta on Modules, which starts at byte 6.
    {"DeltaEndsAt112", "<hDVR><Modules" + spaces(90) + "Delta=\"1\"" + kBody, 104, 6, true},
    {"DeltaEndsAt113", "<hDVR><Modules" + spaces(91) + "Delta=\"1\"" + kBody, 105, 6, false},
    {"ModulesAt32", "<hDVR" + spaces(26) + "><Modules Delta=\"1\"" + kBody, 41, 32, true},
    {"ModulesAt33", "<hDVR" + spaces(27) + "><Modules Delta=\"1\"" + kBody, 42, 33, false},
};

class Window : public hv::test::ConfigCore, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(Window, BoundsWhereADeltaIsRecognised) {
  const WindowCase& c = GetParam();
  ASSERT_EQ(c.text.find("Delta=\"1\""), c.deltaAt);
  ASSERT_EQ(c.text.find("<Modules"), c.modulesAt);
  core.updateConfig(configRecord(c.text));
  EXPECT_EQ(hv::test::storedLevel(core, 2), c.applied ? 50 : -1);
  EXPECT_EQ(queuedTexts(kConfig).size(), c.applied ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, Window, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
