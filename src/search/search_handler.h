// The search registry: cancelled search ids and the threads currently inside a
// plugin's search call, each with the one result payload it has in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/thread_annotations.h"

namespace hv::core { struct EventParms; }

class SearchHandler {
public:
  // One per running search thread.
  struct StoredProvider {
    hv::core::Mutex mutex ACQUIRED_AFTER(SearchHandler::mutex);
    std::condition_variable cond;  // signalled when pending is cleared
    const char* pending GUARDED_BY(mutex) = nullptr;  // payload of the last admitted result not yet freed
  };

  SearchHandler() = default;
  SearchHandler(const SearchHandler&) = delete;
  SearchHandler& operator=(const SearchHandler&) = delete;
  ~SearchHandler() = default;

  // Cancellations are remembered for the newest this many: an id is
  // forgotten when a new request uses it again or when this many later
  // cancellations have pushed it out. An id matters only while its search
  // runs, and searches run a few at a time; kept for good, every cancel would
  // stay for the life of the process.
  static constexpr std::size_t kCancelsKept = 1024;

  // Marks a search cancelled; counted in searchCancels every time. An id
  // already cancelled keeps its place.
  void Cancel(unsigned long id) EXCLUDES(mutex);
  // Whether a search has been cancelled.
  bool isCancelled(unsigned long id) EXCLUDES(mutex);
  // How many ids are cancelled now; at most kCancelsKept.
  std::size_t cancelledCount() EXCLUDES(mutex);
  // A search thread enters and leaves a plugin's search call.
  void addProvider() EXCLUDES(mutex);
  void removeProvider() EXCLUDES(mutex);
  // Whether the calling thread is inside a search call.
  bool isProvider() EXCLUDES(mutex);
  // A new request with this id makes the search live again.
  void forgetCancel(unsigned long id) EXCLUDES(mutex);
  // Admission of a stored result carrying `payload` (null when none): false
  // refuses it; true admits it, after waiting until this thread's previous
  // result has been freed. Refused once admission has been stopped.
  bool admitResult(const hv::core::EventParms& e, const char* payload) EXCLUDES(mutex);
  // The core is stopping: a thread waiting in admission gives up, and every
  // later result is refused at once, so that each search call can return
  // before its plugin is unloaded. Any thread; irreversible.
  void stopAdmission() EXCLUDES(mutex);
  // A payload block has been freed: wake the search thread holding it.
  void releasePayload(const char* payload) EXCLUDES(mutex);
  // Whether some search thread has an admitted result whose payload is not
  // freed yet. A result is pending before it is queued, so the release of a
  // queued block that returns false here has nobody to wake and may skip
  // releasePayload and its locks. Any thread, lock-free.
  bool hasPendingResults() const noexcept { return pendingResults.load(std::memory_order_acquire) != 0; }

  // Search threads currently blocked in admission behind their previous result.
  unsigned resultsWaiting() const noexcept { return waiting.load(); }

private:
  // Clears a provider's pending payload, keeping pendingResults in step;
  // under the provider's mutex.
  void clearPending(StoredProvider& provider) noexcept REQUIRES(provider.mutex);

  // Lock order: mutex before any provider's mutex; never both while waiting.
  hv::core::Mutex mutex;
  // Cancelled ids, each with the number of its cancellation. The ring (sized
  // at the first cancel) holds the id of cancellation n at n % kCancelsKept:
  // the slot a new one takes names the id it pushes out, unless that id has
  // been forgotten or forgotten and cancelled anew since (no entry, or another
  // number).
  std::unordered_map<unsigned long, uint64_t> cancelled GUARDED_BY(mutex);
  std::vector<unsigned long> cancelRing GUARDED_BY(mutex);
  uint64_t cancelsMade GUARDED_BY(mutex) = 0;
  std::unordered_map<std::thread::id, std::shared_ptr<StoredProvider>> providers GUARDED_BY(mutex);
  std::atomic<unsigned> waiting{0};
  // Providers whose pending is set; changed only under that provider's mutex.
  std::atomic<unsigned> pendingResults{0};
  std::atomic<bool> stopped{false};
};
