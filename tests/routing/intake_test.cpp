/*
 * Tests what the core's intake answers for each kind of record and whether it queues it, both
 * while running and after a stop, along with cancel counting, the payload block copied for a
 * queued record and its per-plugin references, null input, refused stored results and an
 * unwritable console. Each check sends through the CoreTest fixture, takes whatever landed on the
 * event queue and releases it. A MemCounts snapshot taken before the send must match afterwards,
 * so every block made for a record is shown to be freed or still held.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "core/counters.h"
#include "events/payload_block.h"
#include "support/core_access.h"
#include "support/core_test.h"

namespace {

using namespace hv::core;
using hv::test::MemCounts;
using hv::test::record;

const std::string kPayload(100, 'p');
const std::string kText = "hello";

// expectRoutes skips only the answer check for this value; the queued count and the memory check
// still apply.
constexpr int kAnyResult = -1000;  // answered by a subsystem of its own; only routing is checked

// `rc` is the expected answer or kAnyResult; `queued` says whether exactly one record, rather than
// none, must be on the queue after the send.
struct RouteCase {
  const char* name;
  EventParms e;
  int rc;
  bool queued;
};

class Intake : public hv::test::CoreTest {
protected:
  // Memory is compared before releaseAll, so for a queued record it would still show that record's
  // block; that is why the check is limited to records not queued. Releasing at the end leaves the
  // queue empty for the next case.
  void expectRoutes(const RouteCase& c) {
    SCOPED_TRACE(c.name);
    const MemCounts before = MemCounts::now();
    const int rc = send(c.e);
    if (c.rc != kAnyResult) {
      EXPECT_EQ(rc, c.rc);
    }
    auto taken = takeQueued();
    EXPECT_EQ(taken.size(), c.queued ? 1u : 0u);
    if (!c.queued) {
      EXPECT_EQ(MemCounts::now(), before) << "nothing is kept for a record not queued";
    }
    releaseAll(taken);
  }
};

TEST_F(Intake, AnswersEachKindOfRecordWhileRunning) {
  // A log level query answers the level itself (Info), not 0. A search request answers 0 without
  // queueing, and a stored result with no search in progress is refused with 1.
  const RouteCase cases[] = {
      {"live alarm", record({.type = kAlarm, .payload = kPayload}), 0, true},
      {"record of no known type", record({.type = 0}), 0, true},
      {"non-live log goes on unprinted", record({.type = kLog, .flags = kStored, .payload = kText}), 0, true},
      {"wanted log line", record({.type = kLog, .flags = kLive | kLogPrint, .param = Warning, .payload = kText}), 0,
       true},
      {"log below threshold", record({.type = kLog, .flags = kLive | kLogPrint, .param = 10, .payload = kText}), 0,
       false},
      {"log level query", record({.type = kLog, .flags = kLogQuery}), Info, false},
      {"log level query, variant", record({.type = kLog | kVariant, .flags = kLogQuery}), Info, false},
      {"search request",
       record({.type = kAlarm, .flags = 0, .deviceId = 0x00000001, .requestId = 0x00030001, .payload = kPayload}), 0,
       false},
      {"stored result outside a search",
       record({.type = kVideo, .flags = kStored, .requestId = 0x00030001, .payload = kPayload}), 1, false},
      {"result without device outside a search",
       record({.type = kAlarm, .flags = kStored, .deviceId = kNoDevice, .requestId = 0x00030001, .payload = kPayload}),
       1, false},
      {"cancel", record({.type = kCancel, .flags = 0, .deviceId = 0x00030001, .requestId = 0x00030009}), 0, false},
      {"cancel query, never cancelled",
       record({.type = kCancel, .flags = kCancelQuery, .deviceId = 0x00030001, .requestId = 0x0003000a}), 0, false},
      {"decref without payload", record({.type = kDecref, .flags = 0}), 0, false},
      {"ipc request", record({.type = kIpc, .flags = 0, .payload = kPayload}), kAnyResult, false},
      {"crypto request", record({.type = kCrypto, .flags = 0x2, .payload = kPayload}), kAnyResult, false},
  };
  for (const auto& c : cases) expectRoutes(c);
}

TEST_F(Intake, AfterStopOnlyControlRecordsAreServed) {
  // A record queued before the stop is still released by its decref.
  ASSERT_EQ(send(record({.type = kAlarm, .payload = kPayload})), 0);
  auto before = takeQueued();
  ASSERT_EQ(before.size(), 1u);
  // Counted after the first record's block exists, so the decref at the end must lower it by
  // exactly one.
  const uint32_t blocks = hvmem::stats.blocks.load();

  core.Stop();

  // After the stop every record that would be queued answers 1. The cancel query answers 1 only
  // because the cancel case just before it cancelled the same request id, so the order of these
  // cases matters.
  const RouteCase cases[] = {
      {"live alarm", record({.type = kAlarm, .payload = kPayload}), 1, false},
      {"search request",
       record({.type = kAlarm, .flags = 0, .deviceId = 0x00000001, .requestId = 0x00030001, .payload = kPayload}), 1,
       false},
      {"log below threshold", record({.type = kLog, .flags = kLive | kLogPrint, .param = 10, .payload = kText}), 1,
       false},
      {"log level query", record({.type = kLog, .flags = kLogQuery}), Info, false},
      {"cancel", record({.type = kCancel, .flags = 0, .requestId = 0x00030001}), 0, false},
      {"cancel query", record({.type = kCancel, .flags = kCancelQuery, .requestId = 0x00030001}), 1, false},
      {"ipc request", record({.type = kIpc, .flags = 0, .payload = kPayload}), kAnyResult, false},
      {"crypto request", record({.type = kCrypto, .flags = 0x2, .payload = kPayload}), kAnyResult, false},
  };
  for (const auto& c : cases) expectRoutes(c);

  // A decref is still served after the stop and frees the block queued before it.
  EventParms decref = record({.type = kDecref, .flags = 0, .deviceId = kNoDevice});
  decref.data = before[0].data;
  EXPECT_EQ(send(decref), 0);
  EXPECT_EQ(hvmem::stats.blocks.load(), blocks - 1);
}

TEST_F(Intake, CancelsAreCountedAndQueried) {
  const uint32_t cancels = searchCancels.load();
  const EventParms cancel = record({.type = kCancel, .flags = 0, .requestId = 0x00030001});
  const EventParms query = record({.type = kCancel, .flags = kCancelQuery, .requestId = 0x00030001});
  // The query answers 0 before any cancel and 1 after; the variant cancel is counted too, so two
  // cancels are counted in all.
  EXPECT_EQ(send(query), 0);
  EXPECT_EQ(send(cancel), 0);
  EXPECT_EQ(send(record({.type = kCancel | kVariant, .flags = 0, .requestId = 0x00030001})), 0);
  EXPECT_EQ(send(query), 1);
  EXPECT_EQ(searchCancels.load() - cancels, 2u) << "queries are not counted";
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Intake, QueuedCopyDiffersOnlyInItsOwnPayload) {
  EventParms e = record({.type = kAlarm, .flags = kLive | kXmlPayload, .payload = kPayload});
  e.param = -3;
  e.timeSec = 1234;
  std::memset(e.typeFields, 0x5a, sizeof e.typeFields);
  const MemCounts before = MemCounts::now();

  ASSERT_EQ(send(e), 0);
  EXPECT_EQ(hvmem::stats.blocks.load() - before.blocks, 1u);
  // 100 payload bytes come to 108, the block adding 8 bytes of its own; refs[0] counts the core's
  // single reference.
  EXPECT_EQ(hvmem::stats.bytes.load() - before.bytes, 108u);
  EXPECT_EQ(hvmem::stats.refs[0].load() - before.refs0, 1u);

  auto taken = takeQueued();
  ASSERT_EQ(taken.size(), 1u);
  EventParms copy = taken[0];
  EXPECT_NE(copy.data, e.data);
  EXPECT_EQ(std::string(copy.data, copy.length), kPayload);
  EXPECT_EQ(headerOf(copy.data)->refCount.load(), 1u);
  // With the payload pointer put back, a byte compare of the whole record shows that param,
  // timeSec, typeFields and every other field were copied unchanged.
  copy.data = e.data;
  EXPECT_EQ(std::memcmp(&copy, &e, sizeof e), 0);

  releaseAll(taken);
  EXPECT_EQ(MemCounts::now(), before);
}

TEST_F(Intake, KeptPayloadLivesUntilTheKeepersDecref) {
  const MemCounts before = MemCounts::now();
  ASSERT_EQ(send(record({.type = kVideo, .payload = kPayload})), 0);
  auto taken = takeQueued();
  ASSERT_EQ(taken.size(), 1u);
  const char* data = taken[0].data;

  // Delivery to plugin 5, which keeps the payload; then the core lets go.
  core.incRef(data, 5);
  // The core's release leaves one reference, now counted under plugin 5 in refs[5], so the block
  // must survive.
  core.decRef(data, 0);
  EXPECT_EQ(headerOf(data)->refCount.load(), 1u);
  EXPECT_EQ(hvmem::stats.refs[5].load() - before.refs5, 1u);
  EXPECT_EQ(hvmem::stats.refs[0].load(), before.refs0);
  EXPECT_EQ(hvmem::stats.blocks.load() - before.blocks, 1u);

  EventParms decref = record({.type = kDecref, .flags = 0, .deviceId = 0x00050002});
  decref.data = data;
  // The decref record drops that last reference, bringing every counter back to the snapshot with
  // nothing queued.
  EXPECT_EQ(send(decref), 0);
  EXPECT_EQ(MemCounts::now(), before);
  EXPECT_EQ(queued(), 0u);
}

TEST_F(Intake, NullReferencesChangeNothing) {
  const MemCounts before = MemCounts::now();
  const uint32_t refs3 = hvmem::stats.refs[3].load();
  // Both calls do nothing for null; decRef answers 0.
  core.incRef(nullptr, 3);
  EXPECT_EQ(core.decRef(nullptr, 3), 0);
  EXPECT_EQ(MemCounts::now(), before);
  EXPECT_EQ(hvmem::stats.refs[3].load(), refs3);
}

TEST_F(Intake, NullDataIsQueuedWithoutPayload) {
  const MemCounts before = MemCounts::now();
  EventParms e = record({.type = kAlarm});
  e.length = 100;
  // Called directly rather than through send, so the change to the caller's own record can be
  // seen: length 100 with null data becomes 0, and no block is made.
  ASSERT_EQ(DvrCore::eventReceiver(&e, nullptr), 0);
  EXPECT_EQ(e.length, 0u);
  auto taken = takeQueued();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].data, nullptr);
  EXPECT_EQ(taken[0].length, 0u);
  EXPECT_EQ(MemCounts::now(), before);
  releaseAll(taken);
}

TEST_F(Intake, RefusedStoredResultLeavesEveryCounterAlone) {
  const MemCounts before = MemCounts::now();
  const uint32_t results = searchResults.load();
  const uint32_t bytes = searchResultBytes.load();
  EXPECT_EQ(send(record({.type = kVideo, .flags = kStored, .requestId = 0x00030001, .payload = kPayload})), 1);

  // Inside a search call, but the search has been cancelled.
  hv::test::searches(core).addProvider();
  hv::test::searches(core).Cancel(0x00030001);
  EXPECT_EQ(send(record({.type = kVideo, .flags = kStored, .requestId = 0x00030001, .payload = kPayload})), 1);
  hv::test::searches(core).removeProvider();

  EXPECT_EQ(MemCounts::now(), before);
  EXPECT_EQ(searchResults.load(), results);
  EXPECT_EQ(searchResultBytes.load(), bytes);
  EXPECT_EQ(queued(), 0u);
}

// Points standard output at a device that refuses every write, so printing a
// console line fails, and puts it back afterwards.
class BrokenConsole {
public:
  BrokenConsole() {
    // Flushed first so earlier buffered output still reaches the real stdout. If /dev/full cannot
    // be opened, stdout is left as it was and ok() reports false.
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    const int full = open("/dev/full", O_WRONLY);
    if (full >= 0) {
      dup2(full, STDOUT_FILENO);
      close(full);
    }
    // Unbuffered, so the write fails inside the send instead of at some later flush.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
  }
  ~BrokenConsole() {
    std::fflush(stdout);
    // The failed writes leave stdout's error flag set; it is cleared before the real descriptor
    // returns and line buffering is restored.
    std::clearerr(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  }
  bool ok() const { return saved_ >= 0 && access("/dev/full", W_OK) == 0; }

private:
  int saved_;
};

// A console that cannot be written is no failure of the callback: the line is
// still wanted and queued for the log plugin.
TEST_F(Intake, ABrokenConsoleDoesNotFailTheCallback) {
  const EventParms line = record({.type = kLog, .flags = kLive | kLogPrint, .param = Error, .payload = kText});
  int rc = -1;
  {
    // The scope ends before the checks, so the console is restored before any failure message is
    // printed; a skip also runs the destructor.
    BrokenConsole console;
    if (!console.ok()) GTEST_SKIP() << "no /dev/full";
    rc = send(line);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(queued(), 1u);
}

}  // namespace
