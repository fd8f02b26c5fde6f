// Failures inside the intake after the payload block has been made: the
// callback answers 1, the block is given back and a search thread's pacing is
// left as if the result had never been sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "plugins/plugin.h"
#include "routing/intake_codes.h"
#include "support/core_access.h"
#include "support/core_test.h"
#include "support/wait_until.h"

namespace {

// Armed on one thread, the next operator new on that thread throws.
thread_local bool failNextNew = false;
// Armed on one thread with n > 0, the n-th operator new from now on throws.
thread_local int failNthNew = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (failNextNew || (failNthNew > 0 && --failNthNew == 0)) {
    failNextNew = false;
    failNthNew = 0;
    throw std::bad_alloc();
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair to the replacement above, which takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace hv::core;
using hv::test::MemCounts;
using hv::test::record;
using hv::test::Worker;

const std::string kFrame(500, 'f');

using CallbackFailure = hv::test::CoreTest;

// Sends with the next allocation failing until one send hits it; the queue's
// own storage is the only allocation on the way, so a few sends do. `after`
// sees every send that went through, with allocation working again.
template <class Send, class After>
int sendUntilAppendFails(Send send, After after, int* sent) {
  for (*sent = 0; *sent < 8; ++*sent) {
    failNextNew = true;
    const int rc = send();
    const bool hit = !failNextNew;
    failNextNew = false;
    if (hit) return rc;
    after(rc);
  }
  return -1;
}

TEST_F(CallbackFailure, FailedAppendGivesTheBlockBack) {
  const MemCounts before = MemCounts::now();
  int sent = 0;
  const int rc =
      sendUntilAppendFails([&] { return send(record({.type = kAlarm, .payload = kFrame})); }, [](int) {}, &sent);
  EXPECT_EQ(rc, 1);

  auto taken = takeQueued();
  ASSERT_EQ(taken.size(), static_cast<std::size_t>(sent) + 1);  // earlier records and the report
  const EventParms& report = taken.back();
  EXPECT_EQ(report.type, kLog);
  EXPECT_EQ(report.param, Error);
  EXPECT_NE(std::string(report.data, report.length).find("bad_alloc"), std::string::npos)
      << std::string(report.data, report.length);
  releaseAll(taken);
  EXPECT_EQ(MemCounts::now(), before);
}

TEST_F(CallbackFailure, FailedAppendOfAResultDoesNotHoldTheSearchBack) {
  const MemCounts before = MemCounts::now();
  const EventParms result = record({.type = kVideo, .flags = kStored, .requestId = 0x00030001, .payload = kFrame});
  int rc = 0, next = -1;

  Worker searchThread([&] {
    hv::test::searches(core).addProvider();
    int sent = 0;
    // Each result is consumed at once (its block freed), while the queue keeps
    // growing so that an append needs new storage.
    auto consume = [&](int) {
      std::vector<const char*> blocks;
      hv::test::withQueue(core, [&](auto& ring) {
        for (EventParms& q : ring) {
          if (q.data != nullptr) blocks.push_back(q.data);
          q.data = nullptr;
          q.length = 0;
        }
      });
      for (const char* b : blocks) core.decRef(b, 0);
    };
    rc = sendUntilAppendFails([&] { return send(result); }, consume, &sent);
    // Would wait forever if the failed result still counted as in flight.
    next = send(result);
    hv::test::searches(core).removeProvider();
  });
  ASSERT_TRUE(searchThread.finish());
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(next, 0);
  releaseAll(takeQueued());
  EXPECT_EQ(MemCounts::now(), before);
}

// A control record whose service fails answers what its own table says for
// failure, never a value that means something else: 1 would read as "needs 1
// byte" to a crypto request. Every allocation on the way fails in turn; the
// Error line names the plugin.
TEST_F(CallbackFailure, AFailingControlRecordAnswersItsOwnFailure) {
  auto keyPlugin = Plugin::CreateAndLoad("/nonexistent/KeyPI.so", &DvrCore::eventReceiver, "");
  keyPlugin->info.identifier = 0x00070000;
  hv::test::addPlugin(core, keyPlugin);
  hv::test::nameSlot(core, 7, "KeyPI");
  hv::test::set(core, {.machineId = "a machine"});  // a key, so that protecting works when nothing fails
  std::string secret = "a secret of the plugin";
  secret.resize(200, '\0');
  EventParms protect = record({.type = kCrypto, .flags = kCryptoProtect});
  protect.data = secret.data();
  protect.length = static_cast<uint32_t>(secret.size());
  protect.param = 22;

  const struct {
    const char* name;
    EventParms record;
    std::vector<int> answers;  // what the call may answer, done or failed
  } cases[] = {
      {"crypto", protect, {kCryptoDone, kCryptoFailed}},
      {"cancel", record({.type = kCancel, .flags = 0, .requestId = 0x00030001}), {0, kRefused}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool failed = false;
    for (int n = 1; n < 40; ++n) {
      EventParms e = c.record;
      std::string copy = secret;  // each try protects a fresh secret
      if (e.type == kCrypto) e.data = copy.data();
      failNthNew = n;
      const int rc = send(e);
      const bool hit = failNthNew == 0;
      failNthNew = 0;
      EXPECT_NE(std::find(c.answers.begin(), c.answers.end(), rc), c.answers.end()) << "failing allocation " << n
                                                                                       << " answered " << rc;
      if (!hit) break;  // no allocation left to fail
      failed |= rc != 0;
    }
    EXPECT_TRUE(failed) << "no failure was seen";
  }
  bool named = false;
  for (const EventParms& e : takeQueued()) {
    const std::string text(e.data, e.length);
    if (e.type == kLog && text.find("event callback failed") != std::string::npos) {
      EXPECT_NE(text.find(" from 07:KeyPI: "), std::string::npos) << text;
      named = true;
    }
    core.decRef(e.data, 0);
  }
  EXPECT_TRUE(named) << "no Error line for a failed control record";
}

}  // namespace
