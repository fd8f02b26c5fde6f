// The channel's receive side, driven by hand: the core is initialised with one
// end of a socket pair and its plugins are loaded and opened, and the test
// thread plays the I/O thread, one receive at a time. So a packet can be
// delivered in exactly the pieces a test chooses.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "core/counters.h"
#include "ipc/allocation_count.h"
#include "ipc/ipc_fixture.h"
#include "support/core_access.h"
#include "support/running_core.h"

using namespace hv::core;
using namespace ipctest;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kAnswers = 3;  // plugin id of Ans.so

class Channel : public CoreWithPlugins {
protected:
  void SetUp() override {
    CoreWithPlugins::SetUp();
    plugin("Ans.so", kAnswers << 16);
  }
  void TearDown() override {
    if (opened) {
      core->closePlugins();
      core->unloadPlugins();
    }
    if (parent >= 0) ::close(parent);
    CoreWithPlugins::TearDown();
  }
  // Attaches the pipe, loads and opens the plugins, starts the one receive.
  void open() {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    parent = fds[1];
    ASSERT_TRUE(core->Init(fds[0]));
    core->loadPlugins();
    core->openPlugins();
    opened = true;
    core->ipcPostRead();
  }
  // Runs one handler of the I/O context (bounded), then whatever it posted.
  void step() {
    ASSERT_EQ(hv::test::runOneIo(*core, 20s), 1u) << "no receive completed";
    hv::test::pollIo(*core);
  }
  // The parent sends bytes; the core handles one receive of them.
  void feed(std::string_view bytes) {
    writeAll(parent, bytes);
    step();
  }
  std::vector<std::string> answers(const std::string& plugin = "Ans.so", const std::string& what = "Ipc") {
    std::vector<std::string> out;
    for (const auto& n : probe::notes(plugin, what)) out.push_back(n.bytes);
    return out;
  }
  std::size_t fill() const { return hv::test::pendingRead(*core).size(); }

  int parent = -1;
  bool opened = false;
};

TEST_F(Channel, AHeaderSplitSevenAndNineIsHandledOnceItsBodyIsIn) {
  open();
  const std::string p = result(kAnswers, "split header");
  feed(p.substr(0, 7));
  EXPECT_EQ(fill(), 7u);
  feed(p.substr(7, 9));
  EXPECT_EQ(fill(), 16u);
  EXPECT_TRUE(answers().empty());
  feed(p.substr(16));
  EXPECT_EQ(answers(), std::vector<std::string>{p});  // byte for byte, header included
  EXPECT_EQ(fill(), 0u);
}

TEST_F(Channel, PacketsInOneReadAreHandledInOrderAndAPartialOneWaitsAtTheFront) {
  open();
  const std::string a = result(kAnswers, "first");
  const std::string b = result(kAnswers, "");  // a bare header is a packet too
  const std::string c = result(kAnswers, pattern(100));
  feed(a + b + c.substr(0, 20));
  EXPECT_EQ(answers(), (std::vector<std::string>{a, b}));
  ASSERT_EQ(fill(), 20u);
  EXPECT_EQ(hv::test::pendingRead(*core), c.substr(0, 20));
  feed(c.substr(20));
  EXPECT_EQ(answers(), (std::vector<std::string>{a, b, c}));
}

// The longest packet fills the buffer exactly; the next receive has all of it
// again, so a second one arrives whole in one receive too.
TEST_F(Channel, APacketOf65536BytesIsHandledAndLeavesTheWholeBufferFree) {
  open();
  const std::string big1 = result(kAnswers, pattern(kIpcMaxPacket - kIpcHeaderSize, 1));
  const std::string big2 = result(kAnswers, pattern(kIpcMaxPacket - kIpcHeaderSize, 2));
  ASSERT_EQ(big1.size(), 65536u);
  feed(big1);
  EXPECT_EQ(fill(), 0u);
  feed(big2);
  const auto got = answers();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] == big1 && got[1] == big2);
}

// A length outside 16..65536 is rejected as soon as its header is in: one
// Warning, every buffered byte dropped (the good packet behind it in the same
// read too), and the next packet is handled again.
TEST_F(Channel, ABadPacketLengthDiscardsTheBufferAndReadingGoesOn) {
  open();
  for (const uint32_t length : {65537u, 15u, 0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(length);
    const std::size_t before = answers().size();
    const std::size_t warned = coreLines(console(), "bad ipc packet length").size();
    feed(header(length, 1, ipcReplyTag(kAnswers)) + result(kAnswers, "lost"));
    EXPECT_EQ(fill(), 0u);
    EXPECT_EQ(answers().size(), before);
    const auto lines = coreLines(console(), "bad ipc packet length");
    ASSERT_EQ(lines.size(), warned + 1);
    EXPECT_TRUE(startsWith(lines.back(), kWarningColour)) << lines.back();
    const std::string next = result(kAnswers, "next");
    feed(next);
    EXPECT_EQ(answers().back(), next);
  }
  // Only the header is needed to reject: no waiting for a body that cannot fit.
  feed(header(65537, 1, ipcReplyTag(kAnswers)));
  EXPECT_EQ(fill(), 0u);
  EXPECT_EQ(coreLines(console(), "bad ipc packet length").size(), 5u);
}

TEST_F(Channel, ResultsGoToThePluginNamedInBits20To27OfTheReplyTag) {
  plugin("Other.so", 0x00040000);
  plugin("ViaIoctl.so", 0x00050000, LIB_TP_NO_OPEN);  // no OnIpcResult: IOCTL takes answers
  plugin("NoId.so", kNoDevice);                       // never a match, not even for plugin id 0
  open();
  const std::string toAns = result(kAnswers, "for 3");
  const std::string toOther = result(4, "for 4");
  const std::string toIoctl = result(5, "for 5");
  const std::string toNobody = result(0, "for 0");
  feed(toNobody + toOther + toAns + toIoctl);
  EXPECT_EQ(answers(), std::vector<std::string>{toAns});
  EXPECT_EQ(answers("Other.so"), std::vector<std::string>{toOther});
  EXPECT_EQ(answers("ViaIoctl.so", "IoctlIpc"), std::vector<std::string>{toIoctl});
  EXPECT_TRUE(answers("NoId.so").empty());
}

struct IdentityCase {
  const char* name;
  std::string body;
  std::string filename, version;
  bool background;
};

// Fields are split at single NULs exactly; one trailing NUL adds no field.
TEST_F(Channel, IdentityPacketsSetTheParentsNameVersionAndBackground) {
  using namespace std::string_literals;
  const IdentityCase cases[] = {
      {"empty body", "", "", "", false},
      {"one field", "halvod", "halvod", "", false},
      {"one field, trailing NUL", "halvod\0"s, "halvod", "", false},
      {"two fields", "halvod\0" "3.1"s, "halvod", "3.1", false},
      {"two fields, trailing NUL", "halvod\0" "3.1\0"s, "halvod", "3.1", false},
      {"two NULs make an empty field", "halvod\0\0" "3.1"s, "halvod", "", false},
      {"two trailing NULs", "halvod\0\0"s, "halvod", "", false},
      {"empty first field", "\0" "3.1"s, "", "3.1", false},
      {"background", "halvod\0" "3.1\0Background:true"s, "halvod", "3.1", true},
      {"background, then more fields", "halvod\0" "3.1\0Background:true\0x\0y"s, "halvod", "3.1", true},
      {"background in other case", "halvod\0" "3.1\0background:true"s, "halvod", "3.1", false},
      {"background with a trailing byte", "halvod\0" "3.1\0Background:true "s, "halvod", "3.1", false},
      {"background as field 1", "Background:true"s, "Background:true", "", false},
      {"background as field 2", "halvod\0Background:true"s, "halvod", "Background:true", false},
      {"raw bytes kept", " h\xff\x01 \0 v "s, " h\xff\x01 ", " v ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DvrCore fresh("/x");
    fresh.applyIdentity(c.body);
    EXPECT_EQ(fresh.parentIdentity().filename, c.filename);
    EXPECT_EQ(fresh.parentIdentity().version, c.version);
    EXPECT_EQ(hv::test::switches(fresh).background, c.background);
  }
}

// Over the pipe, one after another: the version outlives a one-field packet
// and the background switch is never cleared.
TEST_F(Channel, IdentityValuesLastAndBackgroundIsOnlyEverSet) {
  using namespace std::string_literals;
  open();
  feed(identity("halvod\0" "3.1\0Background:true"s));
  EXPECT_EQ(core->parentIdentity().filename, "halvod");
  EXPECT_EQ(core->parentIdentity().version, "3.1");
  EXPECT_TRUE(hv::test::switches(*core).background);
  feed(identity("halvod2"));
  EXPECT_EQ(core->parentIdentity().filename, "halvod2");
  EXPECT_EQ(core->parentIdentity().version, "3.1");
  EXPECT_TRUE(hv::test::switches(*core).background);
  feed(identity("a\0b\0c"s));
  EXPECT_EQ(core->parentIdentity().version, "b");
  EXPECT_TRUE(hv::test::switches(*core).background);
}

// A stop with a body stops the core; the result behind it in the same read
// is still delivered. Only that result is counted.
TEST_F(Channel, AStopPacketStopsTheCoreAndPacketsBehindItAreStillHandled) {
  open();
  const uint32_t results = ipcResultCount.load(), bytes = ipcResultBytes.load();
  const std::string behind = result(kAnswers, "after the stop");
  feed(stopPacket("the body is ignored") + behind);
  EXPECT_TRUE(hv::test::switches(*core).stopping);
  EXPECT_EQ(answers(), std::vector<std::string>{behind});
  EXPECT_EQ(ipcResultCount.load(), results + 1);
  EXPECT_EQ(ipcResultBytes.load(), bytes + behind.size());
  // Reading goes on after a stop.
  const std::string later = result(kAnswers, "later");
  feed(later);
  EXPECT_EQ(answers().back(), later);
}

TEST_F(Channel, IdentityStopAndUnmatchedResultsLeaveCountersAndConsoleAlone) {
  open();
  const std::string consoleBefore = console();
  const uint32_t results = ipcResultCount.load(), bytes = ipcResultBytes.load();
  feed(identity("halvod") + stopPacket() + result(9, "nobody is plugin 9"));
  EXPECT_EQ(ipcResultCount.load(), results);
  EXPECT_EQ(ipcResultBytes.load(), bytes);
  EXPECT_EQ(console(), consoleBefore);
  EXPECT_TRUE(answers().empty());
}

// Reassembly, routing and delivery allocate nothing once the first receive
// has set things up: a burst of results is counted on the thread that
// handles them, by a plugin hook that itself allocates nothing.
std::atomic<unsigned> hookCalls{0};
std::atomic<unsigned long> allocationsAtLastCall{0};
int32_t countAnswer(const char*, uint32_t) {
  hookCalls.fetch_add(1);
  allocationsAtLastCall = allocationsOnThisThread();
  return 0;
}

TEST_F(Channel, ReceivingAllocatesNothing) {
  probe::config("Ans.so").ipcHook = &countAnswer;
  hookCalls = 0;
  open();
  feed(result(kAnswers, "warm-up"));
  ASSERT_EQ(hookCalls.load(), 1u);

  std::string burst;
  for (unsigned i = 0; i < 40; ++i) burst += result(kAnswers, pattern(1000 + i * 37, i));
  burst += result(kAnswers, pattern(20000, 99));
  const unsigned long before = allocationsOnThisThread();
  writeAll(parent, burst);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (hookCalls.load() < 42 && std::chrono::steady_clock::now() < deadline) step();
  const unsigned long after = allocationsOnThisThread();
  ASSERT_EQ(hookCalls.load(), 42u);
  EXPECT_EQ(after, before);
  EXPECT_EQ(allocationsAtLastCall.load(), before);
}

}  // namespace
