// A plugin that holds the core still at two moments of its start-up so that a
// test can look at it from outside, each time until one byte (or end of file)
// arrives on the descriptor named by HVTEST_GATE_FD:
//   "gate: open"         Open is running: the plugins are not all open yet.
//   "gate: dispatching"  the dispatcher delivers the plugin's own watchdog
//                        record: the core has finished opening its plugins.
// Its worker thread, started before any plugin is opened, prints
// "gate: worker <thread id>", sends that record once Open has returned, and
// stays until Close. Built from the SDK headers only.
#include <hvcore/plugin.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

using namespace hv::core;

namespace {

constexpr uint32_t kIdentifier = 0x00070000;

EventCallback callback = nullptr;
std::mutex stateMutex;
std::condition_variable stateCond;
bool opened = false;
bool closed = false;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

void waitAtGate(const char* line) {
  say(line);
  if (const char* fd = std::getenv("HVTEST_GATE_FD")) {
    char byte;
    while (::read(std::atoi(fd), &byte, 1) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

extern "C" {

int32_t Load(const LoadIn* in, PluginInfo* info) {
  callback = in->callback;
  info->identifier = kIdentifier;
  info->wantsWorkerThread = 1;
  return 0;
}

int32_t Unload(const UnloadIn*, UnloadOut*) { return 0; }

int32_t Open(const OpenIn*, OpenOut*) {
  waitAtGate("gate: open");
  std::lock_guard lock(stateMutex);
  opened = true;
  stateCond.notify_all();
  return 0;
}

int32_t Close(const CloseIn*, CloseOut*) {
  std::lock_guard lock(stateMutex);
  closed = true;
  stateCond.notify_all();
  return 0;
}

int32_t OnEvent(const EventParms* e) {
  if (e->type == kWatchdog) waitAtGate("gate: dispatching");
  return 0;
}

int32_t IOCTL(const IoctlBlock* in, IoctlBlock*) {
  if (in->code != kIoctlWorkerThread) return 0;
  std::printf("gate: worker %ld\n", static_cast<long>(::syscall(SYS_gettid)));
  std::fflush(stdout);
  std::unique_lock lock(stateMutex);
  stateCond.wait(lock, [] { return opened || closed; });
  if (!closed) {
    lock.unlock();
    EventParms e = makeEvent();
    e.type = kWatchdog;
    e.flags = kLive;
    e.deviceId = kIdentifier;
    callback(&e, nullptr);
    lock.lock();
  }
  stateCond.wait(lock, [] { return closed; });
  return 0;
}

}  // extern "C"
