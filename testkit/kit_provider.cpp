// The test kit as a storage: the search requests it is asked, each held on its
// search thread until the test has sent its results and finished it. The
// search threads run the kit plugin's OnSearch; the test thread the rest.
#include <cstring>

#include <hvcore/testkit.h>

#include "testkit/kit_impl.h"

using namespace hv::core;

namespace hv::testkit {

const Event& AskedSearch::request() const noexcept { return state_->request; }

int AskedSearch::send(Record result) {
  Kit::Impl& k = *kit_->impl_;
  UniqueLock lock(k.mutex);
  state_->outbox.push_back(std::move(result));
  k.arrived.notify_all();
  if (!k.waitLocked(lock, k.options.timeout, [&]() REQUIRES(k.mutex) { return !state_->answers.empty(); })) return -1;
  const int answer = state_->answers.front();
  state_->answers.pop_front();
  return answer;
}

void AskedSearch::finish() {
  Kit::Impl& k = *kit_->impl_;
  {
    LockGuard lock(k.mutex);
    state_->finished = true;
  }
  k.arrived.notify_all();
}

std::optional<AskedSearch> Kit::nextSearchRequest() { return nextSearchRequest(impl_->options.timeout); }

std::optional<AskedSearch> Kit::nextSearchRequest(Millis timeout) {
  Impl& k = *impl_;
  UniqueLock lock(k.mutex);
  if (!k.waitLocked(lock, timeout, [&]() REQUIRES(k.mutex) { return k.nextAsked < k.asked.size(); }))
    return std::nullopt;
  return AskedSearch(*this, k.asked[k.nextAsked++]);
}

// On the search thread: sends what the test hands over, in order, until the
// test finishes the search or the kit is closed.
void Kit::Impl::answerSearch(const AsyncEvent& request) {
  auto state = std::make_shared<AskedState>();
  state->request = copyEvent(request);
  UniqueLock lock(mutex);
  asked.push_back(state);
  arrived.notify_all();
  for (;;) {
    lock.wait(arrived, [&]() REQUIRES(mutex) { return !state->outbox.empty() || state->finished || closing; });
    if (state->outbox.empty()) return;
    const Record r = std::move(state->outbox.front());
    state->outbox.pop_front();
    lock.unlock();
    EventParms e = fromRecord(r);
    e.flags = kStored;
    e.deviceId = kitIdentifier;
    e.requestId = request.requestId;
    const int answer = callback(&e, nullptr);
    lock.lock();
    state->answers.push_back(answer);
    arrived.notify_all();
  }
}

}  // namespace hv::testkit

extern "C" int32_t hvTestkitOnSearch(const AsyncEvent* request) {
  auto* kit = hv::testkit::activeKit.load();
  // The kit's own searches are not for it to answer.
  if (kit == nullptr || !kit->options.answersSearches || samePlugin(request->requestId, kit->kitIdentifier)) return 0;
  kit->answerSearch(*request);
  return 0;
}
