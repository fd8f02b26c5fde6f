// The search registry: cancellations, running search threads and the pacing of
// their results; any thread, under the registry's own locks.
#include "search/search_handler.h"

#include <hvcore/event.h>

#include "core/counters.h"

void SearchHandler::Cancel(unsigned long id) {
  {
    hv::core::LockGuard lock(mutex);
    // Whatever throws does so before anything has changed.
    if (cancelRing.empty()) cancelRing.resize(kCancelsKept);
    const uint64_t number = cancelsMade;
    if (cancelled.try_emplace(id, number).second) {
      unsigned long& slot = cancelRing[static_cast<std::size_t>(number % kCancelsKept)];
      if (number >= kCancelsKept) {
        // The slot names the id cancelled kCancelsKept cancellations ago.
        const auto oldest = cancelled.find(slot);
        if (oldest != cancelled.end() && oldest->second == number - kCancelsKept) cancelled.erase(oldest);
      }
      slot = id;
      ++cancelsMade;
    }
  }
  hv::core::bump(hv::core::searchCancels);
}

bool SearchHandler::isCancelled(unsigned long id) {
  hv::core::LockGuard lock(mutex);
  return cancelled.contains(id);
}

std::size_t SearchHandler::cancelledCount() {
  hv::core::LockGuard lock(mutex);
  return cancelled.size();
}

void SearchHandler::addProvider() {
  const auto self = std::this_thread::get_id();
  hv::core::LockGuard lock(mutex);
  if (!providers.contains(self)) providers.emplace(self, std::make_shared<StoredProvider>());
}

void SearchHandler::removeProvider() {
  hv::core::LockGuard lock(mutex);
  auto it = providers.find(std::this_thread::get_id());
  if (it == providers.end()) return;
  if (it->second) {
    // A result still in flight has nobody left to wake when it is freed.
    hv::core::LockGuard providerLock(it->second->mutex);
    clearPending(*it->second);
  }
  providers.erase(it);
}

void SearchHandler::clearPending(StoredProvider& provider) noexcept {
  if (provider.pending == nullptr) return;
  provider.pending = nullptr;
  pendingResults.fetch_sub(1, std::memory_order_release);
}

bool SearchHandler::isProvider() {
  hv::core::LockGuard lock(mutex);
  return providers.contains(std::this_thread::get_id());
}

void SearchHandler::forgetCancel(unsigned long id) {
  hv::core::LockGuard lock(mutex);
  cancelled.erase(id);
}

bool SearchHandler::admitResult(const hv::core::EventParms& e, const char* payload) {
  std::shared_ptr<StoredProvider> provider;
  {
    hv::core::LockGuard lock(mutex);
    if (stopped.load() || cancelled.contains(e.requestId)) return false;
    auto it = providers.find(std::this_thread::get_id());
    if (it == providers.end() || !it->second) return false;  // not inside a search call
    provider = it->second;
  }
  // Only the provider's mutex is held from here on: the release of the
  // previous payload needs the registry mutex to reach us.
  if (payload != nullptr) {
    hv::core::UniqueLock lock(provider->mutex);
    if (provider->pending != nullptr) {
      waiting.fetch_add(1);
      lock.wait(provider->cond,
                [&]() REQUIRES(provider->mutex) { return provider->pending == nullptr || stopped.load(); });
      waiting.fetch_sub(1);
    }
    if (stopped.load()) {
      // The holder of the previous result may give it back only in its own
      // Unload, which waits for this call: stop pacing instead of waiting.
      clearPending(*provider);
      return false;
    }
    // Counted before the block can be queued, so that its release, which
    // follows the queuing, sees the count.
    pendingResults.fetch_add(1, std::memory_order_release);
    provider->pending = payload;
  }
  hv::core::bump(hv::core::searchResults);
  hv::core::bump(hv::core::searchResultBytes, e.length);
  return true;
}

void SearchHandler::stopAdmission() {
  // Set before any provider's mutex is taken: a thread checking the flag
  // under its provider's mutex either sees it or is already waiting and is
  // woken below.
  stopped.store(true);
  hv::core::LockGuard lock(mutex);
  for (auto& [thread, provider] : providers) {
    if (!provider) continue;
    hv::core::LockGuard providerLock(provider->mutex);
    provider->cond.notify_all();
  }
}

void SearchHandler::releasePayload(const char* payload) {
  // Lock order: the registry first, then each provider.
  hv::core::LockGuard lock(mutex);
  for (auto& [thread, provider] : providers) {
    if (!provider) continue;
    hv::core::LockGuard providerLock(provider->mutex);
    if (provider->pending == payload) {
      clearPending(*provider);
      provider->cond.notify_one();
    }
  }
}
