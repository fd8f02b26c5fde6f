// The lock contracts seen by clang's analysis. Never linked: compiled by
// lock_contract_check.sh, once as it is, which must pass, and once with
// LOCK_BREACH, where each line whose comment starts "breach:" must be an
// error, and no other line. The kept forms are the ones the core and the
// test kit use.
#include <chrono>

#include "core/dvrcore.h"
#include "core/mutex.h"
#include "core/thread_annotations.h"
#include "testkit/kit_impl.h"

using hv::core::LockGuard;
using hv::core::SharedLock;
using hv::core::SharedMutex;
using hv::core::UniqueLock;
using Kit = hv::testkit::Kit::Impl;

namespace {

struct Table {
  SharedMutex mutex;
  int rows GUARDED_BY(mutex) = 0;
};

// ---- kept ------------------------------------------------------------------

bool queueUnderItsLock(DvrCore& core) {
  LockGuard lock(core.queueMutex);
  return core.eventQueue.empty();
}

// Let go, taken again, and a wait whose predicate says what it reads.
void waitForRecords(DvrCore& core) {
  UniqueLock lock(core.queueMutex);
  lock.unlock();
  lock.lock();
  lock.waitFor(core.queueCond, std::chrono::milliseconds(0),
               [&]() REQUIRES(core.queueMutex) { return !core.eventQueue.empty(); });
  core.eventQueue.trim();
}

// The kit's settling marker: the queue first, then the kit's own mutex.
void settleMarker(Kit& kit, DvrCore& core) {
  bool empty = false;
  {
    LockGuard queue(core.queueMutex);
    empty = core.eventQueue.empty();
  }
  LockGuard lock(kit.mutex);
  kit.settledEmpty = empty;
}

int readShared(Table& t) {
  SharedLock lock(t.mutex);
  return t.rows;
}

void writeExclusive(Table& t) {
  LockGuard lock(t.mutex);
  ++t.rows;
}

// ---- breaches ----------------------------------------------------------------
#ifdef LOCK_BREACH

bool queueWithoutLock(DvrCore& core) {
  return core.eventQueue.empty();  // breach: eventQueue without queueMutex
}

void queueAfterLetGo(DvrCore& core) {
  UniqueLock lock(core.queueMutex);
  lock.unlock();
  core.eventQueue.trim();  // breach: the lock was let go
}

void predicateWithoutContract(DvrCore& core) {
  UniqueLock lock(core.queueMutex);
  lock.wait(core.queueCond, [&] {
    return !core.eventQueue.empty();  // breach: the predicate does not say it runs under the lock
  });
}

// The test kit's old settling marker: the kit's mutex, then queueMutex.
void queueUnderKitMutex(Kit& kit, DvrCore& core) {
  LockGuard lock(kit.mutex);
  LockGuard queue(core.queueMutex);  // breach: queueMutex is taken alone
  kit.settledEmpty = core.eventQueue.empty();
}

void consoleLineUnderQueue(DvrCore& core) {
  LockGuard queue(core.queueMutex);
  core.print(0, 0, "queued");  // breach: print takes printMutex, not under queueMutex
}

void kitWithoutLock(Kit& kit) {
  kit.events.clear();  // breach: the kit's events without its mutex
}

void writeShared(Table& t) {
  SharedLock lock(t.mutex);
  ++t.rows;  // breach: a reader's lock does not let it write
}

#endif

// Calls each of the above, so that none is unused.
[[maybe_unused]] void lockContractCheck(DvrCore& core, Kit& kit, Table& t) {
  (void)queueUnderItsLock(core);
  waitForRecords(core);
  settleMarker(kit, core);
  (void)readShared(t);
  writeExclusive(t);
#ifdef LOCK_BREACH
  (void)queueWithoutLock(core);
  queueAfterLetGo(core);
  predicateWithoutContract(core);
  queueUnderKitMutex(kit, core);
  consoleLineUnderQueue(core);
  kitWithoutLock(kit);
  writeShared(t);
#endif
}

}  // namespace
