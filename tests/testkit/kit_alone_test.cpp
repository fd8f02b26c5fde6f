// The kit as a plugin author's test meets it: hvcore/testkit.h included on its
// own, first, with nothing of this tree, and a run of a healthy plugin that
// shows nothing to worry about.
#include <hvcore/testkit.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// The kit's answers are those of the event callback, by their names in
// hvcore/codes.h, which the header brings along. The core reads the kit's
// own core.xml: no "Failed to open core.xml ... Config defaulted" at Error.
TEST(TestKitAlone, NamesTheCallbacksAnswersAndAHealthyRunLogsNoError) {
  hv::testkit::Kit kit(LIB_STOREPI);
  ASSERT_TRUE(kit.start());
  EXPECT_EQ(kit.send(hv::testkit::Record::alarm("<A/>", 0x31)), hv::core::kQueued);
  ASSERT_TRUE(kit.settle());
  for (const auto& line : kit.logs(true)) EXPECT_LT(line.level, Warning) << line.text;
  const std::string console = kit.console();
  for (const char* s : {"core.xml", "Config defaulted"}) EXPECT_EQ(console.find(s), std::string::npos) << console;
  EXPECT_TRUE(kit.stop().clean());
}

}  // namespace
