// DiskStorePI, storage on disk: writes each camera's live video into segment
// files with an index (disk_format.h), survives a power cut with every
// segment readable up to its last whole frame, deletes the oldest segments to
// stay under MaxBytes, and answers searches for a camera's time span from disk.
//
// Threads: OnEvent on the dispatcher keeps the payload and queues it
// (frame_queue.h); the plugin's writer thread writes, syncs and deletes
// (disk_writer.h) and gives each payload back; OnSearch on the core's search
// threads reads a frame at a time (disk_search.h). The catalog of segments is
// the one thing they share, under its own mutex.
//
// Settings in "DiskStorePI.xml" (written with the defaults on the first run):
//   PluginId="54" (0x36)  Folder="recordings"  SegmentSeconds="60"
//   MaxBytes="1073741824"  SyncMs="1000"  QueueBytes="8388608"
// A relative Folder is in the core's working directory, beside the settings.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>

#include "disk_search.h"
#include "disk_writer.h"
#include "frame_queue.h"
#include "sample.h"

using namespace hv::core;
using Clock = std::chrono::steady_clock;

namespace {

// Frames the writer may be behind by, whatever their size (QueueBytes bounds their bytes).
constexpr size_t kQueueSlots = 1024;

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  diskstore::StoreOptions options;
  uint64_t queueBytes = 8 << 20;

  diskstore::Catalog catalog;
  std::unique_ptr<diskstore::Store> store;       // the writer thread's, once Open has run
  std::unique_ptr<diskstore::FrameQueue> queue;  // null when the folder could not be made
  std::thread writer;
  std::atomic<bool> closing{false};

  // Any search thread.
  std::atomic<uint64_t> searches{0}, resultsSent{0};
};
State* state = nullptr;

uint64_t steadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

void storeLog(int level, const std::string& text) { state->core.logf(level, "DiskStorePI: %s", text.c_str()); }

// The writer thread: frames in, syncs when due, until Close has emptied the queue.
void writeLoop() {
  // Named, so that a look at the process's threads tells the writer's work from the core's.
  pthread_setname_np(pthread_self(), "diskstore-wr");
  diskstore::Store& store = *state->store;
  for (;;) {
    const int64_t next = store.nextTickIn(steadyMs());
    diskstore::Queued q;
    const auto taken = state->queue->take(q, std::chrono::milliseconds(next < 0 ? 60'000 : next));
    if (taken == diskstore::FrameQueue::kClosed) break;
    if (taken == diskstore::FrameQueue::kFrame) {
      diskstore::Frame f;
      f.length = q.length;
      f.timeMs = q.timeMs;
      f.kind = q.kind;
      store.write(q.camera, f, q.data, steadyMs());
      state->core.release(q.data);
      state->queue->done(q.length);
    }
    store.tick(steadyMs());
  }
  store.close();
}

bool isLiveVideo(const EventParms& e) {
  // Plain video only: a variant stream or an outbound one is not the camera's recording.
  return e.type == kVideo && (e.flags & kLive) != 0 && (e.mediaFlags & kOutbound) == 0 && e.data != nullptr &&
         e.length > 0;
}

// One stored result; false when the core refused it (the search was cancelled).
bool sendFrame(const AsyncEvent& request, const diskstore::Frame& f, const char* payload) {
  EventParms e = resultRecord(state->core.identifier(), kVideo, request.requestId, payload, f.length);
  e.timeSec = static_cast<uint32_t>(f.timeMs / 1000);
  e.timeMs = static_cast<uint16_t>(f.timeMs % 1000);
  e.frameKind = f.kind;
  return state->core.send(e) == kQueued;
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", 0x36));
  state->options.folder = settings.text("Folder", "recordings");
  state->options.segmentMs = 1000 * settings.number("SegmentSeconds", 60);
  state->options.maxBytes = settings.number("MaxBytes", 1ull << 30);
  state->options.syncMs = settings.number("SyncMs", 1000);
  state->queueBytes = settings.number("QueueBytes", 8 << 20);
  if (state->options.segmentMs == 0) state->options.segmentMs = 1000;
  state->core.attach(in, pluginIdentifier(id));

  info->identifier = state->core.identifier();
  info->videoMask = kConsumesLive | kProvidesStored;  // records live video, answers searches for it
  info->closePriority = 10;
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  // Not in Load: a plugin that is only inspected (hvinspect) leaves no files behind.
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "DiskStorePI: %s", error.c_str());
  state->store = std::make_unique<diskstore::Store>(state->options, state->catalog, storeLog);
  if (!state->store->open()) {
    state->core.logf(Error, "DiskStorePI: not recording");
    return 0;
  }
  state->queue = std::make_unique<diskstore::FrameQueue>(kQueueSlots, state->queueBytes);
  state->writer = std::thread(writeLoop);
  state->core.logf(Info,
                   "DiskStorePI: recording into %s: %zu cameras, %zu segments, %llu MiB of %llu MiB; a new segment "
                   "every %llu s, synced every %llu ms",
                   state->options.folder.c_str(), state->catalog.cameraCount(), state->catalog.segmentCount(),
                   static_cast<unsigned long long>(state->catalog.totalBytes() >> 20),
                   static_cast<unsigned long long>(state->options.maxBytes >> 20),
                   static_cast<unsigned long long>(state->options.segmentMs / 1000),
                   static_cast<unsigned long long>(state->options.syncMs));
  return 0;
}

HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  if (state->queue == nullptr || !isLiveVideo(*e)) return 0;
  diskstore::Queued q;
  q.data = e->data;
  q.length = e->length;
  q.camera = e->deviceId;
  q.timeMs = uint64_t(e->timeSec) * 1000 + e->timeMs;
  q.kind = e->frameKind;
  const auto v = state->queue->offer(q);
  if (v.dropBegins)
    state->core.logf(Warning, "DiskStorePI: the disk is behind: camera %08x's video is dropped up to its next key frame",
                     e->deviceId);
  if (v.dropEnds)
    state->core.logf(Info, "DiskStorePI: camera %08x recorded again after %llu dropped frames", e->deviceId,
                     static_cast<unsigned long long>(v.dropped));
  return v.queued ? 1 : 0;  // kept: the writer gives it back once written
}

// A span of one camera's video: from the last key frame at or before its
// start to its end, in the order recorded, then the end marker. Polls the
// cancel query and the closing flag between frames; the core admits each
// frame only once the asker released the one before.
HV_PLUGIN_EXPORT int32_t OnSearch(const AsyncEvent* request) {
  sample::SpanRequest span{};
  if ((request->type & ~kVariant) != kVideo || request->data == nullptr || request->length != sizeof span) return 0;
  std::memcpy(&span, request->data, sizeof span);
  if (span.magic != sample::kSpanMagic || span.deviceId == 0) return 0;  // not ours: StorePI's kind
  ++state->searches;
  const auto started = Clock::now();
  bool cancelled = false;
  const auto counts = diskstore::searchSpan(
      state->catalog, state->options.folder, span.deviceId, span.fromMs, span.toMs,
      [&](const diskstore::Frame& f, const char* payload) {
        if (state->closing.load() || state->core.searchCancelled(request->requestId) || !sendFrame(*request, f, payload)) {
          cancelled = true;
          return false;
        }
        return true;
      });
  state->resultsSent += counts.frames;
  EventParms end = resultRecord(state->core.identifier(), kVideo, request->requestId, nullptr, 0);
  end.param = static_cast<int32_t>(counts.frames);
  state->core.send(end);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  state->core.logf(Debug, "DiskStorePI: search %06x for camera %08x: %llu frames (%llu KiB) from %u segments in %lld ms%s%s",
                   request->requestId, span.deviceId, static_cast<unsigned long long>(counts.frames),
                   static_cast<unsigned long long>(counts.bytes >> 10), counts.segments, static_cast<long long>(ms),
                   cancelled ? ", stopped (cancelled)" : "", counts.damaged ? ", a damaged frame left out" : "");
  return 0;
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  state->closing = true;  // running searches stop at their next frame
  if (state->queue == nullptr) return 0;
  state->queue->close();  // the writer writes what is queued, gives it back and ends
  if (state->writer.joinable()) state->writer.join();
  const diskstore::StoreCounters& c = state->store->counters();
  state->core.logf(Info,
                   "DiskStorePI: wrote %llu frames (%llu KiB) in %llu segments; %llu frames dropped while the disk "
                   "was behind, %llu not written (no key frame yet, or the disk failed); deleted %llu old segments; "
                   "answered %llu searches with %llu frames",
                   static_cast<unsigned long long>(c.frames), static_cast<unsigned long long>(c.bytes >> 10),
                   static_cast<unsigned long long>(c.segments), static_cast<unsigned long long>(state->queue->dropped()),
                   static_cast<unsigned long long>(c.skipped), static_cast<unsigned long long>(c.deleted),
                   static_cast<unsigned long long>(state->searches.load()),
                   static_cast<unsigned long long>(state->resultsSent.load()));
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  delete state;
  state = nullptr;
  return 0;
}
