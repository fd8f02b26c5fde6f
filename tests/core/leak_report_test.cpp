/*
 * Tests what a DvrCore prints when it is destroyed while event blocks are still referenced. The
 * fixture sends consoleOut to a temporary file and queues a payload copy, and each test adds
 * references under plugin ids. It then reads back only what destruction printed. Afterwards each
 * test returns the references through a second core, so the process-wide block count is back to
 * zero.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <hvcore/memstats.h>

#include "core/dvrcore.h"
#include "log/console.h"
#include "log/log.h"

namespace {

using namespace hv::core;

// Destroys a core whose slot-0 threshold shows Debug lines and returns what it printed.
class LeakReport : public ::testing::Test {
protected:
  void SetUp() override {
    out = std::tmpfile();
    saved = consoleOut;
    consoleOut = out;
    core = new DvrCore("/x");
    setCore(core);
    core->colourLog = false;
    core->logLevels[0] = 0;
  }
  void TearDown() override {
    consoleOut = saved;
    setCore(nullptr);
    std::fclose(out);
  }
  std::string destroy() {
    std::fflush(out);
    // Remembers the file position so that only the text written by Stop and the destructor is read
    // back.
    const long before = std::ftell(out);
    core->Stop();  // as after Run: log lines are printed, no longer queued
    delete core;
    core = nullptr;
    std::fflush(out);
    std::fseek(out, before, SEEK_SET);
    // Reads back at most 16 KiB of output.
    std::string s(1 << 14, '\0');
    s.resize(std::fread(s.data(), 1, s.size(), out));
    return s;
  }
  // Returns the queued copy's data pointer, not the local payload's, which dies on return;
  // queueMutex guards eventQueue.
  const char* queuePayload(size_t n) {
    std::string payload(n, 'p');
    EventParms e = makeEvent();
    e.type = kAlarm;
    e.flags = kLive;
    e.deviceId = 0x00050001u;
    e.data = payload.data();
    e.length = static_cast<uint32_t>(n);
    EXPECT_EQ(core->queueEvent(e), 0);
    std::lock_guard lock(core->queueMutex);
    return core->eventQueue.back().data;
  }

  DvrCore* core = nullptr;
  std::FILE* out = nullptr;
  std::FILE* saved = nullptr;
};

TEST_F(LeakReport, NamesEveryHolderOfALiveBlock) {
  core->pluginNames[5] = "campi";
  const char* block = queuePayload(100);  // the queued copy holds plugin 0's reference
  core->incRef(block, 5);
  core->incRef(block, 0x33);
  const std::string text = destroy();
  // The 100-byte payload is reported as 108, and 200000 below as 200,008.
  EXPECT_NE(text.find(" core refblks: 1(108)\n"), std::string::npos) << text;
  const auto core0 = text.find("Plugin 00:core unloaded holding 1 event reference(s).");
  const auto campi = text.find("Plugin 05:campi unloaded holding 1 event reference(s).");
  const auto unknown = text.find("Plugin 33:unknown unloaded holding 1 event reference(s).");
  EXPECT_NE(core0, std::string::npos) << text;
  EXPECT_NE(campi, std::string::npos) << text;
  EXPECT_NE(unknown, std::string::npos) << text;
  // Holders come out in ascending plugin id, and 0x33 has no pluginNames entry, so it reads
  // "unknown".
  EXPECT_LT(core0, campi);
  EXPECT_LT(campi, unknown);

  // Give the references back through another core: blocks are process-wide.
  DvrCore other("/y");
  // One decRef per holder: plugin 0's queued reference plus the two added above.
  other.decRef(block, 0);
  other.decRef(block, 5);
  other.decRef(block, 0x33);
  EXPECT_EQ(hvmem::stats.blocks.load(), 0u);
}

TEST_F(LeakReport, GroupsLargeCounts) {
  const char* block = queuePayload(200000);
  for (int i = 0; i < 1233; ++i) core->incRef(block, 9);
  const std::string text = destroy();
  // The grouped expectations are checked only where the locale formats 1234 as "1,234".
  if (std::string(fmt::format(getLoc(), "{:L}", 1234)) == "1,234") {
    EXPECT_NE(text.find("refblks: 1(200,008)"), std::string::npos) << text;
    EXPECT_NE(text.find("Plugin 09:unknown unloaded holding 1,233 event reference(s)."), std::string::npos) << text;
  }
  DvrCore other("/y");
  other.decRef(block, 0);
  for (int i = 0; i < 1233; ++i) other.decRef(block, 9);
  EXPECT_EQ(hvmem::stats.blocks.load(), 0u);
}

TEST_F(LeakReport, NothingWhenNoBlockIsAlive) {
  // Leaves a nonzero per-plugin count with no live block, which must still print nothing; it is
  // undone after destruction.
  hvmem::stats.refs[7].fetch_add(2);  // a plugin gave back fewer than it took, yet nothing is alive
  const std::string text = destroy();
  hvmem::stats.refs[7].fetch_sub(2);
  EXPECT_EQ(text, "");
}

}  // namespace
