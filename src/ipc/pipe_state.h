// Whether the parent's pipe has a descriptor: written by the I/O thread (and
// Init before it starts), read by every thread that hands the parent a request.
#pragma once

#include <atomic>

namespace hv::core {

class PipeState {
public:
  // Init (adopted) and the I/O thread (closed on disconnect).
  void opened() noexcept { open_.store(true); }
  void closed() noexcept { open_.store(false); }
  // Any thread.
  bool isOpen() const noexcept { return open_.load(); }

private:
  std::atomic<bool> open_{false};
};

}  // namespace hv::core
