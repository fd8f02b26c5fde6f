// ClipPI, clips a player opens: on a request it searches a camera's time
// span through the core (a sample::SpanRequest naming the camera, as
// DiskStorePI answers) and writes the access units that come back into an MP4
// file with GStreamer (appsrc ! h264parse ! mp4mux ! filesink). It also makes
// the still pictures the status page shows: every few seconds, each camera's
// latest key frame decoded and encoded as a small JPEG.
//
// A request is either a result packet from the parent (see <hvcore/ipc.h>)
// whose replyTag names this plugin and whose body is the text "CAMERA FROM TO"
// (hvparent --clip sends one; the forms are in clip_request.h), or a
// ClipRequest alarm from another plugin (the status page's button; see
// sample.h). One clip is made at a time, in arrival order; more requests wait
// in a short queue. Each clip written is told as a ClipWritten alarm.
//
// Threads: OnIpcResult (the core's I/O thread) and OnEvent (the dispatcher,
// for alarms) queue the request text; OnEvent keeps each result's payload and
// the key frame a still is due from, and hands them over; the worker thread
// the core runs for this plugin parses, searches, feeds GStreamer and gives
// every payload back once it is copied. The search thread of the storage
// waits only for that release, so a slow disk here slows the search and
// nothing else.
//
// Settings in "ClipPI.xml" (written with the defaults on the first run):
//   PluginId="55" (0x37)  Folder="clips"  CameraPlugin="53" (whose cameras an index names)
//   StoragePlugin="54" (the storage whose results make the clip: every storage
//   gets the search, and another one, StorePI in memory, say, would answer
//   with what it holds and end the clip early; 0 takes any)
//   StillSeconds="5" (how often a camera's still is renewed; 0: no stills, and
//   no live video comes here)  StillWidth="320" (pixels; the height keeps the picture's shape)
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>
#include <mutex>
#include <pthread.h>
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
constexpr size_t kMaxCameras = 32;         // cameras with stills; more are left without
constexpr auto kStillTimeout = 5s;         // one key frame to decode and encode

// A result kept for the worker.
struct Frame {
  const char* data = nullptr;
  uint32_t length = 0;
  uint64_t timeMs = 0;
  unsigned kind = 0;
};

// A camera whose stills this plugin makes.
struct StillCamera {
  uint32_t deviceId = 0;
  std::chrono::steady_clock::time_point due;  // its next key frame from then on is kept
  Frame kept;                                 // data null: none waiting for the worker
  bool failing = false;                       // its last still could not be made (said once)
};

struct State {
  Services core;
  Settings settings;
  std::string folder;
  unsigned cameraPlugin = 0x35;
  unsigned storagePlugin = 0x36;
  std::chrono::seconds stillEvery{5};
  unsigned stillWidth = 320;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool closing = false;
  bool working = false;                // the worker is between requests or in one
  std::deque<std::string> requests;    // request texts, oldest first
  uint32_t searchId = 0;               // the clip's search; 0 between clips
  std::deque<Frame> frames;            // its results, kept, not yet copied
  bool ended = false;                  // its end marker arrived
  uint16_t nextSequence = 1;
  std::vector<StillCamera> cameras;    // reserved in Load: OnEvent never allocates for it
  bool stillsWaiting = false;          // a kept key frame waits for the worker
  bool stillsOn = false;               // cleared for good when GStreamer cannot make one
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

// Decodes one key frame (parameter sets and slices, Annex B) and encodes it as
// a JPEG `width` pixels wide; empty `why` when it did. `lasting`: the cause
// (GStreamer's elements missing) stops every later still too.
sample::Still stillOf(const Frame& f, uint32_t camera, unsigned width, std::string& why, bool& lasting) {
  sample::Still still{camera, f.timeMs, 0, 0, {}};
  GError* error = nullptr;
  const std::string description =
      "appsrc name=src format=time caps=video/x-h264,stream-format=byte-stream,alignment=au ! h264parse ! "
      "avdec_h264 ! videoconvert ! videoscale ! video/x-raw,width=" + std::to_string(width) +
      ",pixel-aspect-ratio=1/1 ! jpegenc quality=75 ! appsink name=sink sync=false";
  GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    why = "GStreamer cannot build the decoder (avdec_h264 is in gstreamer1.0-libav, jpegenc in "
          "gstreamer1.0-plugins-good): " + std::string(error != nullptr ? error->message : "no pipeline");
    if (error != nullptr) g_error_free(error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    lasting = true;
    return still;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    why = "the decoder did not start";
  } else {
    GstBuffer* buffer = gst_buffer_new_memdup(f.data, f.length);
    GST_BUFFER_PTS(buffer) = GST_BUFFER_DTS(buffer) = 0;
    gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    GstSample* sample =
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink), std::chrono::nanoseconds(kStillTimeout).count());
    if (sample == nullptr) {
      why = "the key frame gave no picture within " + std::to_string(kStillTimeout.count()) + " s";
    } else {
      if (GstCaps* caps = gst_sample_get_caps(sample); caps != nullptr) {
        const GstStructure* s = gst_caps_get_structure(caps, 0);
        int w = 0, h = 0;
        gst_structure_get_int(s, "width", &w);
        gst_structure_get_int(s, "height", &h);
        still.width = static_cast<unsigned>(w);
        still.height = static_cast<unsigned>(h);
      }
      GstMapInfo map;
      GstBuffer* jpeg = gst_sample_get_buffer(sample);
      if (jpeg != nullptr && gst_buffer_map(jpeg, &map, GST_MAP_READ)) {
        still.jpeg.assign(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(jpeg, &map);
      }
      if (still.jpeg.empty()) why = "the encoder gave an empty picture";
      gst_sample_unref(sample);
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return still;
}

// Worker: a still from every key frame OnEvent kept, sent to whoever shows
// them as an analytic record; each key frame given back once decoded.
void makeStills() {
  std::vector<std::pair<uint32_t, Frame>> kept;
  {
    std::lock_guard lock(state->mutex);
    state->stillsWaiting = false;
    for (StillCamera& c : state->cameras) {
      if (c.kept.data == nullptr) continue;
      kept.emplace_back(c.deviceId, c.kept);
      c.kept = Frame{};
    }
  }
  for (const auto& [camera, frame] : kept) {
    std::string why;
    bool lasting = false;
    const sample::Still still = stillOf(frame, camera, state->stillWidth, why, lasting);
    state->core.release(frame.data);
    bool say = false;
    {
      std::lock_guard lock(state->mutex);
      if (lasting) {
        say = state->stillsOn;
        state->stillsOn = false;
      } else {
        // One damaged key frame (a packet lost over UDP) says nothing of the
        // next: said once until a still of that camera is made again.
        for (StillCamera& c : state->cameras) {
          if (c.deviceId != camera) continue;
          say = !why.empty() && !c.failing;
          c.failing = !why.empty();
        }
      }
    }
    if (say && lasting) state->core.logf(Warning, "ClipPI: no still pictures from now on: %s", why.c_str());
    if (say && !lasting)
      state->core.logf(Warning, "ClipPI: camera %08x: no still from its key frame: %s", camera, why.c_str());
    if (!why.empty()) continue;
    const std::string document = sample::stillDocument(still);
    EventParms e = makeEvent(kAnalytic, kLive | kXmlPayload, document.data(), static_cast<uint32_t>(document.size()),
                             state->core.identifier());
    e.timeSec = static_cast<uint32_t>(still.timeMs / 1000);
    e.timeMs = static_cast<uint16_t>(still.timeMs % 1000);
    state->core.send(e);
  }
}

// Tells whoever lists alarms (the status page, StorePI) that a clip is written.
void tellWritten(uint32_t camera, const std::string& path, double seconds) {
  char text[256];
  const int n = std::snprintf(text, sizeof text,
                              "<Alarm Type=\"ClipWritten\" Source=\"ClipPI\" Camera=\"%08x\" File=\"%s\" "
                              "Seconds=\"%.1f\"/>",
                              camera, fs::path(path).filename().c_str(), seconds);
  if (n <= 0 || n >= static_cast<int>(sizeof text)) return;
  EventParms e = makeEvent(kAlarm, kLive | kXmlPayload, text, static_cast<uint32_t>(n), state->core.identifier());
  state->core.send(e);
}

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
    tellWritten(request.deviceId, writer.path(), writer.seconds());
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
  // The worker thread the core runs for this plugin, named for a look at the process's threads.
  pthread_setname_np(pthread_self(), "clippi");
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->wake.wait(lock, [] { return state->closing || !state->requests.empty() || state->stillsWaiting; });
    if (state->closing) break;
    if (state->stillsWaiting) {
      state->working = true;
      lock.unlock();
      if (startGStreamer()) makeStills();
      lock.lock();
      state->working = false;
      state->wake.notify_all();
      continue;
    }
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
  state->storagePlugin = static_cast<unsigned>(settings.number("StoragePlugin", 0x36)) & 0xFFu;
  state->stillEvery = std::chrono::seconds(std::max<int64_t>(0, settings.number("StillSeconds", 5)));
  state->stillWidth = static_cast<unsigned>(std::clamp<int64_t>(settings.number("StillWidth", 320), 16, 1920)) & ~1u;
  state->stillsOn = state->stillEvery.count() > 0;
  state->cameras.reserve(kMaxCameras);
  state->core.attach(in, pluginIdentifier(id));

  info->identifier = state->core.identifier();
  info->wantsWorkerThread = 1;  // workLoop() makes the clips on the core's worker thread for this plugin
  info->closePriority = 10;
  info->alarmMask = kConsumesLive;                         // clip requests from other plugins
  if (state->stillsOn) info->videoMask = kConsumesLive;  // key frames for the stills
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

namespace {

void queueRequest(std::string text) {
  std::lock_guard lock(state->mutex);
  if (state->requests.size() >= kMaxWaiting) {
    state->core.logf(Warning, "ClipPI: %zu clips are waiting already: \"%s\" dropped", state->requests.size(),
                     text.c_str());
    return;
  }
  state->requests.push_back(std::move(text));
  state->wake.notify_all();
}

// A live record: a clip request among the alarms, or the key frame a
// camera's still is due from (kept: answer 1). Anything else at once.
int32_t onLive(const EventParms* e) {
  if (e->data == nullptr || e->length == 0) return 0;
  if (e->type == kAlarm) {
    auto text = sample::clipRequestText(std::string_view(e->data, e->length));
    if (!text) return 0;
    if (text->empty()) {
      state->core.logf(Warning, "ClipPI: a clip request from %02x without Camera, From and To: %.*s",
                       pluginIdOf(e->deviceId), static_cast<int>(std::min<uint32_t>(e->length, 200)), e->data);
      return 0;
    }
    queueRequest(std::move(*text));
    return 0;
  }
  // Variant video (another form of a camera's picture) is left out: a still
  // is made from the camera's own stream.
  if (e->type != kVideo || (e->frameKind & 3u) != 1 || (e->mediaFlags & kOutbound) != 0) return 0;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(state->mutex);
  if (!state->stillsOn) return 0;
  auto camera = std::find_if(state->cameras.begin(), state->cameras.end(),
                             [e](const StillCamera& c) { return c.deviceId == e->deviceId; });
  if (camera == state->cameras.end()) {
    if (state->cameras.size() == kMaxCameras) return 0;
    camera = state->cameras.insert(camera, StillCamera{e->deviceId, now, {}});
  }
  if (camera->kept.data != nullptr || now < camera->due) return 0;
  camera->kept = Frame{e->data, e->length, uint64_t(e->timeSec) * 1000u + e->timeMs, 1};
  camera->due = now + state->stillEvery;
  state->stillsWaiting = true;
  state->wake.notify_all();
  return 1;
}

}  // namespace

// A request from the parent: the header, then the request text.
HV_PLUGIN_EXPORT int32_t OnIpcResult(const char* packet, uint32_t length) {
  if (length < kIpcHeaderSize) return 0;
  IpcHeader h;
  std::memcpy(&h, packet, sizeof h);
  if (h.packetKind != sample::kClipRequestKind) {
    state->core.logf(Warning, "ClipPI: a packet of kind %u from the parent is not a clip request", h.packetKind);
    return 0;
  }
  queueRequest(std::string(packet + kIpcHeaderSize, length - kIpcHeaderSize));
  return 0;
}

// The clip's results: each payload kept until the worker has copied it.
HV_PLUGIN_EXPORT int32_t OnEvent(const EventParms* e) {
  if (!(e->flags & kStored)) return onLive(e);
  if ((e->type & ~kVariant) != kVideo) return 0;
  std::lock_guard lock(state->mutex);
  if (e->requestId != state->searchId || state->searchId == 0) return 0;  // a search given up
  if (state->storagePlugin != 0 && pluginIdOf(e->deviceId) != state->storagePlugin) return 0;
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
  for (StillCamera& c : state->cameras) {
    if (c.kept.data != nullptr) state->core.release(c.kept.data);
    c.kept = Frame{};
  }
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  delete state;
  state = nullptr;
  return 0;
}
