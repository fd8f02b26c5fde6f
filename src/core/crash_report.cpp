// The fatal-signal handler, the library map it reads and the alternate stacks
// it runs on. The map is made on the main thread; each thread the core starts
// makes its own stack; the handler runs on whichever thread faulted and uses
// only write(2), sigaction(2) and raise(3).
#include "core/crash_report.h"

#include <link.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace hv::core {

thread_local PluginCall currentPluginCall __attribute__((tls_model("initial-exec")));

namespace {

thread_local CoreThread coreThread = CoreThread::kNone;

struct LibraryRange {
  uintptr_t start = 0;
  uintptr_t end = 0;
  uintptr_t base = 0;  // the load bias: an address minus base is the file offset addr2line takes
  char name[96] = {};  // file name without its folder; empty for the executable
};

constexpr int kMaxLibraries = 128;
constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// What each fatal signal did before the handler was installed, in the order of
// kFatalSignals: the handler passes the signal on to it. Written once, before
// the handler is installed.
struct sigaction previousActions[std::size(kFatalSignals)];

// Two maps, so that a refresh never changes the one the handler may be reading.
LibraryRange maps[2][kMaxLibraries];
int mapCounts[2] = {0, 0};
std::atomic<int> activeMap{-1};

int collect(struct dl_phdr_info* info, size_t, void* data) {
  auto* fill = static_cast<std::pair<LibraryRange*, int>*>(data);
  if (fill->second >= kMaxLibraries) return 1;
  LibraryRange r;
  r.start = UINTPTR_MAX;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const uintptr_t from = info->dlpi_addr + ph.p_vaddr;
    if (from < r.start) r.start = from;
    if (from + ph.p_memsz > r.end) r.end = from + ph.p_memsz;
  }
  if (r.start >= r.end) return 0;
  r.base = info->dlpi_addr;
  const char* path = info->dlpi_name != nullptr ? info->dlpi_name : "";
  const char* slash = std::strrchr(path, '/');
  std::strncpy(r.name, slash != nullptr ? slash + 1 : path, sizeof r.name - 1);
  fill->first[fill->second++] = r;
  return 0;
}

// ---- async-signal-safe output ----

struct Out {
  char buf[1024];
  size_t fill = 0;
  void text(const char* s) noexcept {
    while (*s != '\0' && fill < sizeof buf) buf[fill++] = *s++;
  }
  void text(std::string_view s) noexcept {
    for (char c : s) {
      if (fill < sizeof buf) buf[fill++] = c;
    }
  }
  void hex(uintptr_t v, int minDigits = 1) noexcept {
    char digits[2 * sizeof v];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v != 0 || n < minDigits);
    while (n > 0 && fill < sizeof buf) buf[fill++] = digits[--n];
  }
  void dec(unsigned v) noexcept {
    char digits[12];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    while (n > 0 && fill < sizeof buf) buf[fill++] = digits[--n];
  }
  void flush(int fd) noexcept {
    size_t done = 0;
    while (done < fill) {
      const ssize_t n = ::write(fd, buf + done, fill - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    fill = 0;
  }
};

const char* signalName(int signal) noexcept {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// "CrashPI.so+0x1234", "the core (hvcore+0x1234)" or "no loaded library".
void where(Out& out, uintptr_t address) noexcept {
  const int active = activeMap.load(std::memory_order_acquire);
  if (active >= 0) {
    for (int i = 0; i < mapCounts[active]; ++i) {
      const LibraryRange& r = maps[active][i];
      if (address < r.start || address >= r.end) continue;
      if (r.name[0] == '\0') {
        out.text("the core (+0x");
        out.hex(address - r.base);
        out.text(")");
      } else {
        out.text(r.name);
        out.text("+0x");
        out.hex(address - r.base);
      }
      return;
    }
  }
  out.text("no loaded library");
}

uintptr_t instructionOf(const void* context) noexcept {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_EIP]);
#elif defined(__mips__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#elif defined(__arm__)
  return static_cast<uintptr_t>(uc->uc_mcontext.arm_pc);
#else
  return 0;
#endif
}

void onFatalSignal(int signal, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  writeCrashReport(STDERR_FILENO, signal, info != nullptr ? info->si_addr : nullptr, instructionOf(context),
                   currentPluginCall);
  // The previous action from here on, so that the signal takes its course:
  // the default one in the core executable, whose parent sees the signal; a
  // sanitizer's or the test program's own under the test kit. A fault repeats
  // when the handler returns, a raised signal stays pending until then.
  struct sigaction next{};
  next.sa_handler = SIG_DFL;
  ::sigemptyset(&next.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    // One that ignored it would let the process go on past the block.
    if (kFatalSignals[i] == signal && previousActions[i].sa_handler != SIG_IGN) next = previousActions[i];
  }
  ::sigaction(signal, &next, nullptr);
  if (info == nullptr || info->si_code <= 0) ::raise(signal);  // sent, not a fault
  errno = savedErrno;
}

void installOnce() noexcept {
  // A stack overflow leaves no stack for the handler: it runs on its own. A
  // thread that has one (a sanitizer gives each thread its own) keeps it.
  static char altStack[64 * 1024];
  stack_t current{};
  if (::sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) != 0) {
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    ::sigaltstack(&ss, nullptr);
  }

  struct sigaction sa{};
  sa.sa_sigaction = onFatalSignal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  ::sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    ::sigaction(kFatalSignals[i], nullptr, &previousActions[i]);
    ::sigaction(kFatalSignals[i], &sa, nullptr);
  }
}

}  // namespace

void writeCrashReport(int fd, int signal, const void* faultAddress, uintptr_t instruction,
                      const PluginCall& call) noexcept {
  Out out;
  out.text("hvcore: fatal signal ");
  out.dec(static_cast<unsigned>(signal));
  out.text(" (");
  out.text(signalName(signal));
  out.text(")\n  fault address 0x");
  out.hex(reinterpret_cast<uintptr_t>(faultAddress));
  out.flush(fd);  // before the map and the call are read: either may fault again
  out.text(" in ");
  where(out, reinterpret_cast<uintptr_t>(faultAddress));
  if (instruction != 0) {
    out.text("\n  instruction 0x");
    out.hex(instruction);
    out.text(" in ");
    where(out, instruction);
  }
  out.text("\n  plugin call: ");
  if (call.entryPoint == nullptr) {
    out.text("none");
  } else {
    out.text(call.entryPoint);
    out.text(" of ");
    // No id yet (Load): the name is the library's file name.
    if (call.pluginId != 0) {
      out.hex(call.pluginId, 2);
      out.text(":");
    }
    out.text(call.pluginName != nullptr ? call.pluginName : "?");
  }
  out.text("\n  record: ");
  if (call.record == nullptr) {
    out.text("none");
  } else {
    out.text(typeName(call.record->type));
    out.text(" from ");
    out.hex(pluginIdOf(call.record->deviceId), 2);
    out.text(", ");
    out.dec(call.record->length);
    out.text(" bytes");
  }
  out.text("\n");
  out.flush(fd);
}

void mapLoadedLibraries() noexcept {
  const int next = activeMap.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  std::pair<LibraryRange*, int> fill{maps[next], 0};
  ::dl_iterate_phdr(collect, &fill);
  mapCounts[next] = fill.second;
  activeMap.store(next, std::memory_order_release);
}

CoreThread currentCoreThread() noexcept { return coreThread; }

CoreThreadScope::CoreThreadScope(CoreThread kind) noexcept : saved_(coreThread) {
  coreThread = kind;
  stack_t current{};
  if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0) return;
  // Room for the kernel's signal frame and the handler's own few hundred bytes.
  const size_t size = std::max<size_t>(16 * 1024, SIGSTKSZ);
  stack_ = std::malloc(size);
  if (stack_ == nullptr) return;  // the thread runs without a report, as a plugin's own does
  stack_t ss{};
  ss.ss_sp = stack_;
  ss.ss_size = size;
  if (::sigaltstack(&ss, nullptr) != 0) {
    std::free(stack_);
    stack_ = nullptr;
  }
}

CoreThreadScope::~CoreThreadScope() {
  coreThread = saved_;
  if (stack_ == nullptr) return;
  stack_t off{};
  off.ss_flags = SS_DISABLE;
  ::sigaltstack(&off, nullptr);
  std::free(stack_);
}

void installCrashReport() noexcept {
  mapLoadedLibraries();
  // Once: a second install would take the handler itself for the action to
  // pass the signal on to.
  static const bool installed = (installOnce(), true);
  (void)installed;
}

}  // namespace hv::core
