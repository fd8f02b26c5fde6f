// The channel of a running core: Init with one end of a socket pair, Run on a
// thread of its own with its I/O thread, the test holding the parent's end.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/counters.h"
#include "ipc/ipc_fixture.h"
#include "support/core_access.h"
#include "support/running_core.h"

using namespace hv::core;
using namespace ipctest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kAnsId = 0x00030000;  // Ans.so, plugin id 3

using RunningChannel = RunningCore;

// A request as the concurrency tests send it: a header naming the sending
// thread and its sequence number, and a body that tells its position.
std::string request(unsigned thread, unsigned seq, std::size_t size) {
  const unsigned seed = thread * 100 + seq;
  std::string body = pattern(size - kIpcHeaderSize, seed);
  return header(static_cast<uint32_t>(size), seq, thread) + body;
}

// Splits what the parent read into requests and checks each is whole and
// untorn; returns the sequence numbers seen per thread, in arrival order.
std::map<unsigned, std::vector<unsigned>> requestsIn(const std::string& stream, std::size_t size) {
  std::map<unsigned, std::vector<unsigned>> seen;
  std::size_t at = 0;
  while (at < stream.size()) {
    if (stream.size() - at < kIpcHeaderSize) {
      ADD_FAILURE() << "a torn header at " << at;
      break;
    }
    IpcHeader h;
    std::memcpy(&h, stream.data() + at, sizeof h);
    if (h.packetLength != size || stream.size() - at < size) {
      ADD_FAILURE() << "a request of the wrong size at " << at;
      break;
    }
    const unsigned thread = h.replyTag, seq = h.packetKind;
    if (stream.compare(at, size, request(thread, seq, size)) != 0) {
      ADD_FAILURE() << "request " << seq << " of thread " << thread << " was interleaved or changed";
    }
    seen[thread].push_back(seq);
    at += size;
  }
  return seen;
}

int sendRequest(std::string_view bytes) {
  return RunningCore::send(RunningCore::record({.type = kIpc, .flags = 0, .deviceId = kAnsId, .payload = bytes}));
}

TEST_F(RunningChannel, TheParentClosingItsEndStopsTheCoreWithOneCriticalLine) {
  plugin("Ans.so", kAnsId);
  start({"Ans.so"});
  ::close(parent);
  parent = -1;
  ASSERT_TRUE(waitForConsole("core stopping"));
  runner.join();
  const auto lines = coreLines(console(), "halvod ipc pipe disconnected");
  ASSERT_EQ(lines.size(), 1u) << console();
  EXPECT_TRUE(startsWith(lines[0], kCriticalColour)) << lines[0];
  EXPECT_EQ(probe::notes("Ans.so", "Close").size(), 1u);

  const uint32_t accepted = ipcRequestCount.load();
  EXPECT_EQ(sendRequest("too late"), 1);
  EXPECT_EQ(ipcRequestCount.load(), accepted);
}

TEST_F(RunningChannel, ACoreStartedWithoutAPipeStopsAtOnce) {
  ASSERT_TRUE(core->Init(-1));
  EXPECT_EQ(sendRequest("no pipe"), 1);
  runner = std::thread([this] { core->Run(); });
  ASSERT_TRUE(waitForConsole("core stopping"));
  runner.join();
  const auto lines = coreLines(console(), "halvod ipc pipe disconnected");
  ASSERT_EQ(lines.size(), 1u) << console();
  EXPECT_TRUE(startsWith(lines[0], kCriticalColour));
}

TEST_F(RunningChannel, AStopPacketStopsTheCoreInOrder) {
  plugin("Ans.so", kAnsId);
  start({"Ans.so"});
  writeAll(parent, stopPacket("with a body"));
  ASSERT_TRUE(waitForConsole("core stopping"));
  runner.join();
  EXPECT_EQ(probe::notes("Ans.so", "Unload").size(), 1u);
  EXPECT_TRUE(coreLines(console(), "halvod ipc pipe disconnected").empty());
}

// Eight plugin threads at once, each two requests of 300 KB: every request
// reaches the parent whole, and each thread's requests in the order sent.
TEST_F(RunningChannel, ConcurrentRequestsArriveWholeAndNeverInterleaved) {
  plugin("Ans.so", kAnsId);
  start({"Ans.so"});
  constexpr unsigned kThreads = 8, kEach = 2;
  constexpr std::size_t kSize = 300 * 1000;
  std::vector<std::string> requests;
  for (unsigned t = 0; t < kThreads; ++t)
    for (unsigned s = 0; s < kEach; ++s) requests.push_back(request(t, s, kSize));
  const uint32_t accepted = ipcRequestCount.load();

  std::latch go(kThreads);
  std::vector<std::thread> senders;
  for (unsigned t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      go.arrive_and_wait();
      for (unsigned s = 0; s < kEach; ++s) EXPECT_EQ(sendRequest(requests[t * kEach + s]), 0);
    });
  const std::string stream = readBytes(parent, kThreads * kEach * kSize);
  for (auto& s : senders) s.join();

  ASSERT_EQ(stream.size(), kThreads * kEach * kSize);
  const auto seen = requestsIn(stream, kSize);
  ASSERT_EQ(seen.size(), kThreads);
  for (const auto& [thread, seqs] : seen) EXPECT_EQ(seqs, (std::vector<unsigned>{0, 1})) << "thread " << thread;
  EXPECT_EQ(ipcRequestCount.load(), accepted + kThreads * kEach);
  EXPECT_FALSE(readable(parent, 50ms));  // nothing else was written
}

TEST_F(RunningChannel, AZeroByteRequestIsAcceptedAndCountedAndWritesNothing) {
  plugin("Ans.so", kAnsId);
  start({"Ans.so"});
  const uint32_t accepted = ipcRequestCount.load();
  hv::core::EventParms empty = record({.type = kIpc, .flags = 0, .deviceId = kAnsId});
  EXPECT_EQ(send(empty), 0);
  EXPECT_EQ(ipcRequestCount.load(), accepted + 1);
  ASSERT_EQ(sendRequest("marker"), 0);
  EXPECT_EQ(readBytes(parent, 6), "marker");  // the first bytes the parent sees
  EXPECT_FALSE(readable(parent, 50ms));
}

// A parent that reads nothing lets the socket fill up; plugin threads keep
// handing requests over without waiting, and nothing is lost or reordered
// once the parent reads again.
TEST_F(RunningChannel, AParentThatStopsReadingBlocksNoPluginThread) {
  plugin("Ans.so", kAnsId);
  start({"Ans.so"});
  constexpr unsigned kThreads = 4, kEach = 32;
  constexpr std::size_t kSize = 32 * 1024;  // 4 MiB in all, far beyond the socket's buffers
  std::vector<std::string> requests;
  for (unsigned t = 0; t < kThreads; ++t)
    for (unsigned s = 0; s < kEach; ++s) requests.push_back(request(t, s, kSize));

  std::mutex m;
  std::condition_variable cv;
  unsigned finished = 0;
  std::vector<std::thread> senders;
  for (unsigned t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (unsigned s = 0; s < kEach; ++s) EXPECT_EQ(sendRequest(requests[t * kEach + s]), 0);
      std::lock_guard lock(m);
      ++finished;
      cv.notify_all();
    });
  bool allReturned;
  {
    std::unique_lock lock(m);
    allReturned = cv.wait_for(lock, 20s, [&] { return finished == kThreads; });
  }
  const std::string stream = readBytes(parent, kThreads * kEach * kSize);  // also frees a blocked sender
  for (auto& s : senders) s.join();
  EXPECT_TRUE(allReturned) << "a plugin thread waited for the parent";

  ASSERT_EQ(stream.size(), kThreads * kEach * kSize);
  std::vector<unsigned> inOrder(kEach);
  for (unsigned s = 0; s < kEach; ++s) inOrder[s] = s;
  for (const auto& [thread, seqs] : requestsIn(stream, kSize)) EXPECT_EQ(seqs, inOrder) << "thread " << thread;
}

// A write into a socket whose reader has gone fails with EPIPE; it must not
// raise SIGPIPE (which would end this test program). The core reads on.
TEST_F(RunningChannel, WritesToAParentThatNoLongerReadsFailQuietly) {
  plugin("Ans.so", kAnsId);
  start({"Ans.so"});
  ASSERT_EQ(::shutdown(parent, SHUT_RD), 0);
  ASSERT_EQ(sendRequest(pattern(8000)), 0);
  // Handlers run in order: the failed write was tried before this is read.
  const std::string answer = result(3, "still reading");
  writeAll(parent, answer);
  ASSERT_TRUE(probe::waitForCount("Ans.so", "Ipc", 1));
  ASSERT_EQ(sendRequest(pattern(100)), 0);  // the next one is tried too
  const std::string again = result(3, "and again");
  writeAll(parent, again);
  ASSERT_TRUE(probe::waitForCount("Ans.so", "Ipc", 2));
  EXPECT_EQ(probe::notes("Ans.so", "Ipc")[1].bytes, again);
  EXPECT_FALSE(hv::test::switches(*core).stopping);
}

// An answer handler that runs long holds no lock of the plugin list: closing
// (which changes the list under its lock) goes ahead, and unloading waits for
// the handler to return.
std::mutex holdMutex;
std::condition_variable holdCond;
bool holdEntered = false, holdReleased = false;
int32_t holdAnswer(const char*, uint32_t) {
  std::unique_lock lock(holdMutex);
  holdEntered = true;
  holdCond.notify_all();
  holdCond.wait_for(lock, 20s, [] { return holdReleased; });
  return 0;
}

TEST_F(RunningChannel, AnAnswerHandlerHoldsNoListLockAndUnloadWaitsForIt) {
  holdEntered = holdReleased = false;
  plugin("Ans.so", kAnsId).ipcHook = &holdAnswer;
  start({"Ans.so"});
  writeAll(parent, result(3, "slow"));
  {
    std::unique_lock lock(holdMutex);
    ASSERT_TRUE(holdCond.wait_for(lock, 20s, [] { return holdEntered; }));
  }
  core->Stop();
  const bool closed = waitForConsole("Unloading 03:Ans");
  const bool unloadedEarly = !probe::notes("Ans.so", "Unload").empty();
  {
    std::lock_guard lock(holdMutex);
    holdReleased = true;
  }
  holdCond.notify_all();
  runner.join();
  EXPECT_TRUE(closed) << "closing waited behind the answer handler";
  EXPECT_FALSE(unloadedEarly) << "unloaded while its answer handler ran";
  EXPECT_EQ(probe::notes("Ans.so", "Unload").size(), 1u);
}

}  // namespace
