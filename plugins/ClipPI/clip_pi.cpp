// ClipPI, clips a player opens: on a request from the parent it searches a
// camera's time span through the core (a sample::SpanRequest naming the
// camera, as DiskStorePI answers) and writes the access units that come back
// into an MP4 file with GStreamer (appsrc ! h264parse ! mp4mux ! filesink).
//
// A request is a result packet from the parent (see <hvcore/ipc.h>) whose
// replyTag names this plugin and whose body is the text "CAMERA FROM TO"
// (hvparent --clip sends one; the forms are in clip_request.h). One clip is
// made at a time, in arrival order; more requests wait in a short queue.
//
// Threads: OnIpcResult (the core's I/O thread) queues the request text;
// OnEvent (the dispatcher) keeps each result's payload and hands it over; the
// worker thread the core runs for this plugin parses, searches, feeds
// GStreamer and gives every payload back once it is copied. The search thread
// of the storage waits only for that release, so a slow disk here slows the
// search and nothing else.
//
// Settings in "ClipPI.xml" (written with the defaults on the first run):
//   PluginId="55" (0x37)  Folder="clips"  CameraPlugin="53" (whose cameras an index names)
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>

#include "clip_request.h"
#include "sample.h"

using namespace hv::core;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxWaiting = 8;          // requests queued behind the clip being made
constexpr auto kAnswerTimeout = 10s;       // no result at all: no storage answers
constexpr guint64 kAppsrcBytes = 4 << 20;  // GStreamer's share of a clip in memory

// A result kept for the worker.
struct Frame {
  const char* data = nullptr;
  uint32_t length = 0;
  uint64_t timeMs = 0;
  unsigned kind = 0;
};

struct State {
  Services core;
  Settings settings;
  std::string folder;
  unsigned cameraPlugin = 0x35;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool closing = false;
  bool working = false;                // the worker is between requests or in one
  std::deque<std::string> requests;    // request texts, oldest first
  uint32_t searchId = 0;               // the clip's search; 0 between clips
  std::deque<Frame> frames;            // its results, kept, not yet copied
  bool ended = false;                  // its end marker arrived
  uint16_t nextSequence = 1;
};
State* state = nullptr;

uint64_t wallMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Gives back whatever the finished or abandoned search left kept.
void releaseAll(std::deque<Frame>& frames) {
  for (const Frame& f : frames) state->core.release(f.data);
  frames.clear();
}

// The MP4 writer for one clip: built at the first key frame, so a span with no
// video leaves no file. Written as name.part and renamed when whole, so a
// player never opens half a clip.
class Mp4Writer {
public:
  explicit Mp4Writer(std::string path) : path_(std::move(path)), part_(path_ + ".part") {}
  ~Mp4Writer() { abandon(); }

  // Empty when started; otherwise why not.
  std::string start() {
    GError* error = nullptr;
    pipeline_ = gst_parse_launch(
        "appsrc name=src format=time is-live=false block=true "
        "caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! mp4mux ! filesink name=sink",
        &error);
    if (pipeline_ == nullptr || error != nullptr) {
      std::string why = error != nullptr ? error->message : "no pipeline";
      if (error != nullptr) g_error_free(error);
      if (pipeline_ != nullptr) gst_object_unref(pipeline_);
      pipeline_ = nullptr;
      return "GStreamer cannot build the writer (h264parse and mp4mux are in gstreamer1.0-plugins-good/bad): " + why;
    }
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
    g_object_set(sink, "location", part_.c_str(), nullptr);
    gst_object_unref(sink);
    src_ = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
    g_object_set(src_, "max-bytes", kAppsrcBytes, nullptr);
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
      return "cannot write " + part_ + ": " + busError();
    return {};
  }

  // Copies one access unit in; its time relative to the clip's first frame.
  bool push(const Frame& f) {
    if (frames_ == 0) firstMs_ = f.timeMs;
    // The times of one connection only grow; a reconnection in the span may
    // map a frame to the same millisecond, which the muxer would refuse.
    GstClockTime pts = (f.timeMs > firstMs_ ? f.timeMs - firstMs_ : 0) * GST_MSECOND;
    if (frames_ != 0 && pts <= lastPts_) pts = lastPts_ + GST_MSECOND;
    const GstClockTime step = frames_ != 0 ? pts - lastPts_ : 40 * GST_MSECOND;
    GstBuffer* buffer = gst_buffer_new_memdup(f.data, f.length);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = pts;
    // The last frame's length is not known: the one before it stands in.
    GST_BUFFER_DURATION(buffer) = step < 1000 * GST_MSECOND ? step : 40 * GST_MSECOND;
    if (f.kind != 1) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    lastPts_ = pts;
    lastDuration_ = GST_BUFFER_DURATION(buffer);
    ++frames_;
    bytes_ += f.length;
    return gst_app_src_push_buffer(GST_APP_SRC(src_), buffer) == GST_FLOW_OK;
  }

  // Ends the stream and waits for the file to be closed; empty when the clip
  // is whole and in place.
  std::string finish() {
    gst_app_src_end_of_stream(GST_APP_SRC(src_));
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* m = gst_bus_timed_pop_filtered(bus, 30 * GST_SECOND,
                                               static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref(bus);
    std::string why;
    if (m == nullptr) why = "the writer did not finish within 30 s";
    else if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) why = errorText(m);
    if (m != nullptr) gst_message_unref(m);
    stop();
    if (!why.empty()) return why;
    std::error_code ec;
    fs::rename(part_, path_, ec);
    if (ec) return "cannot rename " + part_ + ": " + ec.message();
    done_ = true;
    return {};
  }

  uint64_t frames() const { return frames_; }
  uint64_t bytes() const { return bytes_; }
  double seconds() const { return static_cast<double>(lastPts_ + lastDuration_) / GST_SECOND; }
  const std::string& path() const { return path_; }

private:
  static std::string errorText(GstMessage* m) {
    GError* error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
  }
  std::string busError() {
    GstBus* bus = gst_element_get_bus(pipeline_);
    GstMessage* m = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
    gst_object_unref(bus);
    if (m == nullptr) return "the pipeline did not start";
    std::string text = errorText(m);
    gst_message_unref(m);
    return text;
  }
  void stop() {
    if (pipeline_ == nullptr) return;
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    if (src_ != nullptr) gst_object_unref(src_);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    src_ = nullptr;
  }
  void abandon() {
    stop();
    if (!done_) {
      std::error_code ec;
      fs::remove(part_, ec);
    }
  }

  std::string path_, part_;
  GstElement* pipeline_ = nullptr;
  GstElement* src_ = nullptr;
  uint64_t firstMs_ = 0, frames_ = 0, bytes_ = 0;
  GstClockTime lastPts_ = 0, lastDuration_ = 0;
  bool done_ = false;
};

// Waits for the next result of the current search. False at the end marker,
// at Close, or when nothing came for a while (`silent` tells which).
bool nextFrame(Frame& f, bool& silent) {
  std::unique_lock lock(state->mutex);
  silent = !state->wake.wait_for(lock, kAnswerTimeout,
                                 [] { return state->closing || state->ended || !state->frames.empty(); });
  if (silent || state->closing || state->frames.empty()) return false;
  f = state->frames.front();
  state->frames.pop_front();
  return true;
}

void makeClip(const std::string& text) {
  sample::ClipRequest request;
  if (const std::string error = sample::parseClipRequest(text, wallMs(), state->cameraPlugin, request);
      !error.empty()) {
    state->core.logf(Warning, "ClipPI: bad clip request \"%s\": %s", text.c_str(), error.c_str());
    return;
  }
  const std::string span = sample::clipSpanName(request);
  const std::string shown = "camera " + sample::hex8(request.deviceId) + " from " + sample::isoTime(request.fromMs) +
                            " to " + sample::isoTime(request.toMs);
  std::error_code ec;
  fs::create_directories(state->folder, ec);
  if (ec) {
    state->core.logf(Error, "ClipPI: cannot make the folder %s: %s", state->folder.c_str(), ec.message().c_str());
    return;
  }

  const sample::SpanRequest search{sample::kSpanMagic, request.deviceId, request.fromMs, request.toMs};
  uint32_t id;
  {
    std::lock_guard lock(state->mutex);
    id = state->core.searchId(state->nextSequence++);
    if (state->nextSequence == 0) state->nextSequence = 1;
    state->searchId = id;
    state->ended = false;
  }
  state->core.logf(Info, "ClipPI: clip of %s asked", shown.c_str());
  state->core.search(kVideo, id, &search, sizeof search);

  Mp4Writer writer((fs::path(state->folder) / (span + ".mp4")).string());
  std::string failure;
  bool started = false, silent = false;
  Frame f;
  while (nextFrame(f, silent)) {
    // A clip starts at a key frame: what comes before one cannot be decoded.
    if ((started || f.kind == 1) && failure.empty()) {
      if (!started) {
        started = true;
        failure = writer.start();
      }
      if (failure.empty() && !writer.push(f)) failure = "the writer refused a frame";
    }
    state->core.release(f.data);
    if (!failure.empty()) break;  // the rest is given back below, the search cancelled
  }

  bool closing;
  {
    std::lock_guard lock(state->mutex);
    closing = state->closing;
    state->searchId = 0;
    releaseAll(state->frames);
  }
  if (closing || silent || !failure.empty()) state->core.cancelSearch(id);
  if (closing) {
    state->core.logf(Warning, "ClipPI: clip of %s abandoned: the plugin is closing", shown.c_str());
  } else if (silent) {
    state->core.logf(Warning, "ClipPI: clip of %s: no storage answered within %lld s (is DiskStorePI loaded?)",
                     shown.c_str(), static_cast<long long>(kAnswerTimeout.count()));
  } else if (!failure.empty()) {
    state->core.logf(Error, "ClipPI: clip of %s failed: %s", shown.c_str(), failure.c_str());
  } else if (!started) {
    state->core.logf(Warning, "ClipPI: no video for %s: nothing written", shown.c_str());
  } else if (const std::string why = writer.finish(); !why.empty()) {
    state->core.logf(Error, "ClipPI: clip of %s failed: %s", shown.c_str(), why.c_str());
  } else {
    state->core.logf(Info, "ClipPI: wrote %s: %llu frames, %.1f s, %llu KiB", writer.path().c_str(),
                     static_cast<unsigned long long>(writer.frames()), writer.seconds(),
                     static_cast<unsigned long long>(writer.bytes() >> 10));
  }
}

// GStreamer is started at the first request, so that a box that never asks
// for a clip never loads it; once per process, as RtspCamPI does (a second
// call returns at once).
bool startGStreamer() {
  GError* error = nullptr;
  if (gst_init_check(nullptr, nullptr, &error)) return true;
  state->core.logf(Error, "ClipPI: GStreamer did not start: %s", error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return false;
}

void workLoop() {
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [] { return state->closing || !state->requests.empty(); });
    if (state->closing) break;
    const std::string text = std::move(state->requests.front());
    state->requests.pop_front();
    state->working = true;
    lock.unlock();
    if (startGStreamer()) makeClip(text);
    lock.lock();
    state->working = false;
    state->wake.notify_all();
  }
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", sample::kClipPluginId));
  state->folder = settings.text("Folder", "clips");
  state->cameraPlugin = static_cast<unsigned>(settings.number("CameraPlugin", 0x35)) & 0xFFu;
  state->core.attach(in, pluginIdentifier(id));

  info->identifier = state->core.identifier();
  info->wantsWorkerThread = 1;  // workLoop() makes the clips on the core's worker thread for this plugin
  info->closePriority = 10;
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "ClipPI: %s", error.c_str());
  state->core.logf(Info, "ClipPI: clips go to %s", state->folder.c_str());
  return 0;
}

HV_PLUGIN_EXPORT int32_t IOCTL(const IoctlBlock* in, IoctlBlock*) {
  if (in->code == kIoctlWorkerThread) workLoop();
  return 0;
}

// A request from the parent: the header, then the request text.
HV_PLUGIN_EXPORT int32_t OnIpcResult(const char* packet, uint32_t length) {
  if (length < kIpcHeaderSize) return 0;
  IpcHeader h;
  std::memcpy(&h, packet, sizeof h);
  if (h.packetKind != sample::kClipRequestKind) {
    state->core.logf(Warning, "ClipPI: a packet of kind %u from the parent is not a clip request", h.packetKind);
    return 0;
  }
  std::string text(packet + kIpcHeaderSize, length - kIpcHeaderSize);
  std::lock_guard lock(state->mutex);
  if (state->requests.size() >= kMaxWaiting) {
    state->core.logf(Warning, "ClipPI: %zu clips are waiting already: \"%s\" dropped", state->requests.size(),
                     text.c_str());
    return 0;
  }
  state->requests.push_back(std::move(text));
  state->wake.notify_all();
  return 0;
}

// The clip's results: each payload kept until the worker has copied it.
HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  if (!(e->flags & kStored) || (e->type & ~kVariant) != kVideo) return 0;
  std::lock_guard lock(state->mutex);
  if (e->requestId != state->searchId || state->searchId == 0) return 0;  // a search given up
  if (e->data == nullptr || e->length == 0) {
    state->ended = true;
    state->wake.notify_all();
    return 0;
  }
  state->frames.push_back(Frame{e->data, e->length, uint64_t(e->timeSec) * 1000u + e->timeMs, e->frameKind & 3u});
  state->wake.notify_all();
  return 1;
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  std::unique_lock lock(state->mutex);
  state->closing = true;
  state->wake.notify_all();
  // A clip being made gives its kept payloads back before the plugin goes.
  state->wake.wait(lock, [] { return !state->working; });
  releaseAll(state->frames);
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  delete state;
  state = nullptr;
  return 0;
}
