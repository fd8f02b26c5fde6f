// Plugins that give a payload back once too often, in a running core outside
// checked mode (the default): the release that finds its block already freed
// is refused and named instead of corrupting memory, the core runs on and
// stops in order, and no block is freed twice.
#include <gtest/gtest.h>

#include <string>

#include <hvcore/memstats.h>

#include "core/counters.h"
#include "core/sanitizers.h"
#include "events/checked_refs.h"
#include "support/running_core.h"

using namespace hv::core;

namespace {

constexpr uint32_t kProbeId = 0x00300000;  // the tp_full probe that drains the queue

struct Case {
  const char* file;
  unsigned pluginId;
  int videos;
  std::string line;  // up to the block's address
  std::string rest;  // after it
  uint32_t kept;     // frames the plugin still holds at the end
};

const std::string kHint = "; HVCORE_CHECKED=1 (hvparent --checked) names the holders\n";

const Case kCases[] = {
    // Gives each frame back twice when the next arrives: its second release
    // is the one refused.
    {"TwiceDecrefPI.so", 0x45, 3, "45:TwiceDecrefPI decref record refused: its block at ",
     " was already freed (a second release?)" + kHint, 1},
    // Gives the frame back and answers "not kept": the block is freed under
    // the core, whose own release is refused; the counter that went below
    // zero names the plugin.
    {"NotKeptDecrefPI.so", 0x46, 1, "00:Core the core's release of a delivery not kept refused: its block at ",
     " was already freed (a second release?); gave back more references than they took: 46:NotKeptDecrefPI" + kHint,
     0},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

class UncheckedRelease : public RunningCore, public ::testing::WithParamInterface<Case> {
protected:
  void SetUp() override {
#ifdef HV_ADDRESS_SANITIZER
    GTEST_SKIP() << "under the address sanitizer a released block is freed at once: a second release is the "
                    "sanitizer's to report";
#endif
    ASSERT_FALSE(checked::on());
    RunningCore::SetUp();
    plugin("Probe.so", kProbeId).info.videoMask = kConsumesLive;  // sees the frames too
  }
};

TEST_P(UncheckedRelease, IsRefusedAndNamedAndTheCoreRunsOn) {
  const Case& c = GetParam();
  install(c.file, LIB_MISTAKES);
  start({"Probe.so"});
  const uint32_t blocks = hvmem::stats.blocks.load(), core0 = hvmem::stats.refs[0].load(),
                 mine = hvmem::stats.refs[c.pluginId].load();
  // The refusal is counted for the plugin's metrics under the holder it names.
  const unsigned named = c.line.rfind("00:Core", 0) == 0 ? 0 : c.pluginId;
  const uint32_t refused = pluginRefusedReleases[named].load();
  for (int i = 0; i < c.videos; ++i) {
    ASSERT_EQ(send(record({.type = kVideo, .deviceId = 0x00310000, .payload = "frame " + std::to_string(i)})), 0);
  }
  drain(kProbeId, "Probe.so");
  const std::string text = console();
  const auto at = text.find(c.line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.compare(text.find(" was", at), c.rest.size(), c.rest), 0) << text;
  EXPECT_GE(pluginRefusedReleases[named].load() - refused, 1u);

  // The last frame the plugin kept goes back as its decref would.
  if (c.kept != 0) {
    const auto seen = probe::notes("Probe.so", "OnEvent");
    const char* last = nullptr;
    for (const auto& n : seen) last = n.value == kVideo ? n.data : last;
    giveBack(last, c.pluginId << 16);
  }
  stop();
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks) << "every block freed once";
  // The plugin's extra release was taken for a holder's: its counter is below
  // zero by what it gave back too often, the core's above by as much. Undone
  // here, so that later tests in this process start level.
  if (c.kept == 0) {
    EXPECT_EQ(mine - hvmem::stats.refs[c.pluginId].load(), 1u);
    EXPECT_EQ(hvmem::stats.refs[0].load() - core0, 1u);
  } else {
    EXPECT_EQ(hvmem::stats.refs[c.pluginId].load(), mine) << "the second releases were all refused";
    EXPECT_EQ(hvmem::stats.refs[0].load(), core0);
  }
  hvmem::stats.refs[c.pluginId].store(mine);
  hvmem::stats.refs[0].store(core0);
}

INSTANTIATE_TEST_SUITE_P(Plugins, UncheckedRelease, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file;
  return name.substr(0, name.find('.'));
});

}  // namespace
