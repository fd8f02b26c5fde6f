// The memory monitor: a check of the process size every second on the I/O
// thread, the throttling switch with its low-memory episodes and alarms, and
// wall-clock jump detection. The start-up alarm runs on the main thread.
#include "core/memory_monitor.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include <hvcore/memstats.h>

#include "core/core_parts.h"
#include "core/counters.h"
#include "core/dvrcore.h"
#include "core/io_members.h"
#include "core/readings.h"
#include "events/checked_refs.h"
#include "log/log.h"
#include "plugins/plugin.h"
#include "plugins/plugin_set.h"
#include "xml/xml.h"

using namespace hv::core;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace hv::core {

uint64_t throttleLimitFor(const struct ::sysinfo* info) noexcept {
  if (info == nullptr) return kDefaultThrottleLimit;
  const uint64_t total = static_cast<uint64_t>(info->totalram) * info->mem_unit;
  if (total < kLargeMachineRam) return kDefaultThrottleLimit;
  return total / 100 * 80;
}

unsigned residentFromStatm(std::string_view text, uint64_t pageSize) noexcept {
  // The two leading numbers, as "%lu %lu" reads them: blanks, then digits.
  uint64_t numbers[2];
  std::size_t pos = 0;
  for (uint64_t& n : numbers) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n')) ++pos;
    if (pos == text.size() || text[pos] < '0' || text[pos] > '9') return 0;
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    n = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      const unsigned digit = static_cast<unsigned>(text[pos] - '0');
      n = n > (kMax - digit) / 10 ? kMax : n * 10 + digit;
    }
  }
  // A wrapped 32-bit figure would show a huge process as a small one and turn
  // throttling off; the largest value keeps it on.
  const uint64_t bytes = pageSize != 0 && numbers[1] > std::numeric_limits<uint64_t>::max() / pageSize
                             ? std::numeric_limits<uint64_t>::max()
                             : numbers[1] * pageSize;
  return bytes > std::numeric_limits<unsigned>::max() ? std::numeric_limits<unsigned>::max()
                                                      : static_cast<unsigned>(bytes);
}

}  // namespace hv::core

unsigned getHeapAlloc() {
  static const uint64_t pageSize = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  // Plain system calls into a stack buffer: the check runs every second and
  // must not allocate (stdio would).
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[128];
  std::size_t fill = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf + fill, sizeof buf - fill);
    if (n > 0 && (fill += static_cast<std::size_t>(n)) < sizeof buf) continue;
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  return residentFromStatm(std::string_view(buf, fill), pageSize);
}

namespace {

// The three largest holders of event memory, after the low-memory line: in
// checked mode the plugins whose blocks take the most bytes (exact, as the
// checked mode ranks them); otherwise those holding the most references, at
// the average block size ("~").
void reportHolders() {
  constexpr std::size_t kNamed = 3;
  hvmem::Holder top[kNamed];
  std::size_t count = 0;
  uint64_t bytes[kNamed] = {};
  const bool exact = checked::on();
  if (exact) {
    for (const checked::Holding& h : checked::holders()) {  // largest bytes first
      if (count == kNamed) break;
      top[count] = {h.pluginId, h.references};
      bytes[count++] = h.bytes;
    }
  } else {
    const uint64_t blocks = hvmem::stats.blocks.load(std::memory_order_relaxed);
    const uint64_t average = blocks == 0 ? 0 : hvmem::stats.bytes.load(std::memory_order_relaxed) / blocks;
    count = hvmem::topHolders([](unsigned id) { return hvmem::stats.refs[id].load(std::memory_order_relaxed); },
                              top, kNamed);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = top[i].references * average;
  }
  if (count == 0) return;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text += fmt::format("{}{} {} references ({}{})", text.empty() ? "" : ", ", pluginLabel(top[i].pluginId),
                        top[i].references, exact ? "" : "~", formatSize(static_cast<int64_t>(bytes[i])));
  }
  logSev<Warning>("top holders of event memory: {}", text);
}

std::string_view sizeText(std::string& holder, uint64_t bytes) {
  holder = formatSize(static_cast<int64_t>(bytes));
  return holder;
}

}  // namespace

namespace hv::core {

void MemoryCheck::setUp() {
  const SystemReadings& r = systemReadings;
  struct ::sysinfo info{};
  throttleLimit_ = throttleLimitFor(r.sysinfo(&info) == 0 ? &info : nullptr);
  if (r.forcedLimit != 0) throttleLimit_ = r.forcedLimit;
  const uint64_t limitKiB = (throttleLimit_ + 1023) / 1024;
  throttleLimitKiB.store(limitKiB > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(limitKiB), std::memory_order_relaxed);
  struct ::rlimit stack{};
  if (::getrlimit(RLIMIT_STACK, &stack) == 0) {
    stackUnlimited_ = stack.rlim_cur == RLIM_INFINITY;
    stackLimit_ = stackUnlimited_ ? 0 : static_cast<uint64_t>(stack.rlim_cur);
  }
  lastCheck_ = r.steadyNow();
  lastWall_ = r.wallNow();
}

void MemoryCheck::run(DvrCore& core) {
  const SystemReadings& r = systemReadings;
  bool firstRun = false;
  std::call_once(setUp_, [&] {
    setUp();
    firstRun = true;
  });

  const auto now = r.steadyNow();
  const auto d = now - lastCheck_;

  // The first run says so itself: on a loaded box (or under an emulator) the
  // set-up alone can take more than the millisecond that would otherwise mark it.
  if (firstRun || d < milliseconds(1) || d >= std::chrono::hours(24)) {
    std::string limit, stack;
    logSev<Info>("memory limits, throttling:{} stack:{}", sizeText(limit, throttleLimit_),
                 stackUnlimited_ ? std::string_view("unlimited") : sizeText(stack, stackLimit_));
  }
  if (d < kCheckSpacing) return;

  // Read only when it is compared: a check that is not due costs one clock read.
  const auto wallNow = r.wallNow();
  const int64_t wallMs = duration_cast<milliseconds>(wallNow - lastWall_).count();
  const int64_t steadyMs = duration_cast<milliseconds>(d).count();
  const uint64_t wallMagnitude = wallMs < 0 ? 0 - static_cast<uint64_t>(wallMs) : static_cast<uint64_t>(wallMs);
  if (wallMagnitude > static_cast<uint64_t>(steadyMs) + 999) {
    logSev<Warning>("system time changed by {:.2f}seconds", static_cast<double>(wallMs) / 1000.0);
  }
  lastWall_ = wallNow;

  // Free heap a burst left behind goes back before the size is judged: it is
  // nobody's use and must not keep throttling on.
  r.trimFreeHeap();
  const unsigned inUse = r.residentBytes();
  memoryInUse.store(inUse, std::memory_order_relaxed);
  core.throttle(inUse > throttleLimit_);
  lastCheck_ = now;
}

void checkMemory(DvrCore& core) { core.parts->memory.run(core); }

}  // namespace hv::core

void DvrCore::memCheck(const boost::system::error_code& ec) {
  // A cancelled wait ends the monitor; so does a completion that was already
  // due when Stop cancelled the timer.
  if (ec || stopping.load()) return;
  watchDispatcher();
  parts->dispatch.statusDue();
  checkMemory(*this);

  // The timer runs on the real steady clock, whatever the readings say.
  const auto fresh = steady_clock::now();
  const auto expiry =
      fresh > steady_clock::time_point::max() - kCheckPeriod ? steady_clock::time_point::max() : fresh + kCheckPeriod;
  memTimer->expires_at(expiry);  // cancels a wait still outstanding
  memTimer->async_wait([this](const boost::system::error_code& e) { memCheck(e); });
}

void DvrCore::watchDispatcher() { parts->stallWatch.tick(parts->dispatch.call()); }

void DvrCore::throttle(bool on) {
  if (!throttlingEnabled) return;
  const auto now = systemReadings.steadyNow();
  // Every reading switches the drop rule; only episodes are announced.
  throttling.store(on, std::memory_order_relaxed);
  if (on) {
    if (lowMemorySince == steady_clock::time_point::max()) {
      logSev<Warning>("available system memory is low, throttling audio/video");
      reportHolders();
      lowMemoryNow.store(1, std::memory_order_relaxed);
      bump(lowMemoryEpisodes);
      memAlarm();
    }
    lowMemorySince = now;
    return;
  }
  // Subtracting from now keeps the "no episode" maximum from overflowing.
  if (now - kQuietPeriod < lowMemorySince) return;
  logSev<Warning>("available system memory ok, not throttling audio/video");
  lowMemoryNow.store(0, std::memory_order_relaxed);
  memAlarm();
  lowMemorySince = steady_clock::time_point::max();
}

void DvrCore::memAlarm() {
  const auto sinceZero = systemReadings.steadyNow().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(sinceZero).count();
  const auto millis = duration_cast<milliseconds>(sinceZero).count();

  xmlDocument doc;
  xmlNode* root = doc.newNode("hDVR");
  doc.appendNode(root);
  xmlNode* memory = doc.newNode("Memory");
  root->appendNode(memory);
  const std::string coreId = std::to_string(kCoreDocumentId);
  memory->appendAttr(doc.newAttr("ID", coreId));
  memory->appendAttr(doc.newAttr("Throttling", throttling.load(std::memory_order_relaxed) ? "1" : "0"));
  memory->appendAttr(doc.newAttr("Time", std::to_string(seconds)));
  memory->appendAttr(doc.newAttr("mseTime", std::to_string(millis)));
  const std::string text = toXml(doc);

  EventParms e = makeEvent(kAlarm, kLive | kXmlPayload, text.data(), static_cast<uint32_t>(text.size()));
  // Straight into the queue: no stop check, no throttling; the text is copied.
  queueEvent(e);
}
