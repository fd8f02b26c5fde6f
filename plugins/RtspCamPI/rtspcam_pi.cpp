// RtspCamPI, IP cameras over RTSP: one GStreamer pipeline per camera, each on
// a thread of its own, turns the camera's H.264 into live video records, one
// access unit each in Annex B form with the parameter sets in front of every
// key frame, so that a recording can start at any key frame.
//
// Settings in "RtspCamPI.xml" (written with the defaults on the first run):
//   <RtspCamPI PluginId="53" Url="" User="" Password="" Transport="TCP" LatencyMs="200">
//     <Camera Url="rtsp://10.0.0.7/stream1" User="viewer" Password="..." Transport="UDP"/>
//   </RtspCamPI>
// The element's own Url (when set) is camera 0; each Camera child is one more.
// Password is a secret: the file should be the core's user's alone, and no
// line names it (a URL is logged without the credentials it may carry).
//
// A record's deviceId is the plugin's identifier with the camera's index in
// its low 16 bits; its time is the frame's capture time: the stream's time,
// mapped to the wall clock at the first frame of each connection.
//
// When the core refuses a frame (low memory), every frame up to the next key
// frame is dropped as well: a decoder could not use them without the one
// refused. A camera that goes away is reconnected after 1 s, then 2, 4 ... up
// to 30 s between attempts; each state change is logged once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <hvcore/plugin.h>
#include <hvcore/settings.h>

using namespace hv::core;
using Clock = std::chrono::steady_clock;

namespace {

constexpr unsigned kFirstBackoffSeconds = 1;
constexpr unsigned kLastBackoffSeconds = 30;
// A connection that delivers no frame for this long is lost (a camera that
// stops sending without closing, UDP packets that no longer arrive).
constexpr auto kSilenceLimit = std::chrono::seconds(5);
// A connection with no frame this long after it began is given up.
constexpr auto kFirstFrameLimit = std::chrono::seconds(20);
// rtspsrc's own limit for the TCP connection and each answer (microseconds).
constexpr guint64 kTcpTimeoutUs = 5'000'000;

// Why a connection ended, as far as it is worth telling apart.
enum class Ending { Stopping, Lost, Unreachable, NotFound, Unauthorized, NotH264, NoVideo, Broken };

struct Camera {
  unsigned index = 0;
  std::string url;
  std::string shownUrl;  // the URL without user and password
  std::string user;
  std::string password;
  bool tcp = true;
  uint32_t deviceId = 0;
  std::thread thread;

  // The camera thread's own state; the counters are read at Unload, after the join.
  std::vector<char> sps, pps;  // the last parameter sets the stream carried
  std::vector<char> frame;     // a key frame with the parameter sets put in front
  uint64_t received = 0, sent = 0, dropped = 0, refused = 0, connections = 0;
};

struct State {
  Services core;
  Settings settings;  // read in Load, written (when new) in Open
  unsigned latencyMs = 200;
  std::vector<std::unique_ptr<Camera>> cameras;

  std::mutex mutex;  // guards closing, for the cameras' back-off waits
  std::condition_variable wake;
  bool closing = false;
  std::atomic<bool> stopping{false};  // the same, for the streaming loops' polls
};
State* state = nullptr;

// "rtsp://user:pass@host/path" without "user:pass@".
std::string withoutCredentials(const std::string& url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = url.find('/', start);
  const size_t at = url.rfind('@', end == std::string::npos ? url.size() : end);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

bool isRtspUrl(const std::string& url) {
  for (const char* scheme : {"rtsp://", "rtsps://", "rtspt://"})
    if (g_ascii_strncasecmp(url.c_str(), scheme, std::strlen(scheme)) == 0 && url.size() > std::strlen(scheme))
      return true;
  return false;
}

uint64_t wallMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// Calls fn(type, nal) for each NAL unit of an Annex B access unit; `nal`
// includes its start code.
template <class Fn>
void forEachNal(const char* data, size_t size, Fn&& fn) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  auto startCode = [&](size_t i) { return i + 3 <= size && p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1; };
  size_t i = 0;
  while (i < size && !startCode(i)) ++i;
  while (i < size) {
    size_t begin = i;
    // A four-byte start code belongs to the unit it opens.
    if (begin > 0 && p[begin - 1] == 0) --begin;
    const size_t header = i + 3;
    size_t next = header;
    while (next < size && !startCode(next)) ++next;
    size_t end = next;
    if (next < size && end > header && p[end - 1] == 0) --end;
    if (header < size) fn(p[header] & 0x1F, std::string_view(data + begin, end - begin));
    i = next;
  }
}

void logState(const Camera& cam, int level, const char* what) {
  state->core.logf(level, "RtspCamPI: camera %u: %s", cam.index, what);
}

// One connection to a camera: its pipeline, from start to the end of the
// stream (or Close), on the camera's thread.
class Session {
public:
  explicit Session(Camera& cam) : cam_(cam) {}
  ~Session() {
    if (pipeline_ != nullptr) {
      gst_element_set_state(pipeline_, GST_STATE_NULL);
      gst_object_unref(pipeline_);
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool streamed() const { return streaming_; }
  const std::string& reason() const { return reason_; }
  // A video encoding the camera offered instead of H.264, if any.
  std::string offered() {
    std::lock_guard lock(offeredMutex_);
    return offered_;
  }

  Ending run() {
    if (!build()) return Ending::Broken;
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
      reason_ = "the pipeline would not start";
      return Ending::Broken;
    }
    GstBus* bus = gst_element_get_bus(pipeline_);
    const auto begun = Clock::now();
    auto lastFrame = begun;
    Ending ending = Ending::Stopping;
    while (!state->stopping.load(std::memory_order_relaxed)) {
      if (GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), 100 * GST_MSECOND)) {
        take(sample);
        gst_sample_unref(sample);
        lastFrame = Clock::now();
      }
      if (GstMessage* m = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS))) {
        ending = judge(m);
        gst_message_unref(m);
        break;
      }
      const auto now = Clock::now();
      if (streaming_ && now - lastFrame > kSilenceLimit) {
        reason_ = "no frame for 5 s";
        ending = Ending::Lost;
        break;
      }
      if (!streaming_ && now - begun > kFirstFrameLimit) {
        ending = offered().empty() ? Ending::NoVideo : Ending::NotH264;
        reason_ = "no H.264 frame within 20 s";
        break;
      }
    }
    gst_object_unref(bus);
    return ending;
  }

private:
  bool build() {
    pipeline_ = gst_pipeline_new(nullptr);
    GstElement* src = make("rtspsrc");
    GstElement* depay = make("rtph264depay");
    GstElement* parse = make("h264parse");
    GstElement* filter = make("capsfilter");
    sink_ = make("appsink");
    if (src == nullptr || depay == nullptr || parse == nullptr || filter == nullptr || sink_ == nullptr) {
      for (GstElement* e : {src, depay, parse, filter, sink_})
        if (e != nullptr) gst_object_unref(e);
      sink_ = nullptr;
      return false;
    }
    g_object_set(src, "location", cam_.url.c_str(), "latency", guint(state->latencyMs), "tcp-timeout", kTcpTimeoutUs,
                 nullptr);
    // By its nick: the flags' type is in a library this plugin need not link.
    gst_util_set_object_arg(G_OBJECT(src), "protocols", cam_.tcp ? "tcp" : "udp");
    if (!cam_.user.empty()) g_object_set(src, "user-id", cam_.user.c_str(), "user-pw", cam_.password.c_str(), nullptr);
    // The parameter sets go in front of key frames here (see take()), once
    // an access unit, also for cameras that give them only in the SDP.
    g_object_set(parse, "config-interval", 0, nullptr);
    GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // Frames as they come, never paced to a clock; a bounded backlog if the
    // core is slow to take them.
    g_object_set(sink_, "sync", FALSE, "max-buffers", 100u, "drop", FALSE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), src, depay, parse, filter, sink_, nullptr);
    if (!gst_element_link_many(depay, parse, filter, sink_, nullptr)) {
      reason_ = "cannot link the H.264 elements";
      return false;
    }
    g_signal_connect(src, "select-stream", G_CALLBACK(&Session::selectStream), this);
    g_signal_connect(src, "pad-added", G_CALLBACK(&Session::padAdded), depay);
    return true;
  }

  GstElement* make(const char* factory) {
    GstElement* e = gst_element_factory_make(factory, nullptr);
    if (e == nullptr) reason_ = std::string("GStreamer has no ") + factory + " (gstreamer1.0-plugins-good and -bad)";
    return e;
  }

  // Only the H.264 video stream is set up; what else the camera offers is
  // noted so that a camera with no H.264 says what it has instead.
  static gboolean selectStream(GstElement*, guint, GstCaps* caps, gpointer self) {
    const GstStructure* s = gst_caps_get_structure(caps, 0);
    const char* media = gst_structure_get_string(s, "media");
    const char* encoding = gst_structure_get_string(s, "encoding-name");
    if (media == nullptr || std::strcmp(media, "video") != 0) return FALSE;
    if (encoding != nullptr && g_ascii_strcasecmp(encoding, "H264") == 0) return TRUE;
    // On rtspsrc's thread; GLib's own locks there are invisible to a thread
    // checker, so the camera's thread reads it under this one.
    auto* session = static_cast<Session*>(self);
    std::lock_guard lock(session->offeredMutex_);
    session->offered_ = encoding != nullptr ? encoding : "unnamed";
    return FALSE;
  }

  static void padAdded(GstElement*, GstPad* pad, gpointer depay) {
    GstPad* sinkPad = gst_element_get_static_pad(GST_ELEMENT(depay), "sink");
    if (!gst_pad_is_linked(sinkPad)) gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
  }

  Ending judge(GstMessage* m) {
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_EOS) {
      reason_ = "the camera ended the stream";
      return Ending::Lost;
    }
    GError* error = nullptr;
    gst_message_parse_error(m, &error, nullptr);
    reason_ = error != nullptr ? error->message : "unknown error";
    Ending ending = streaming_ ? Ending::Lost : Ending::Unreachable;
    if (error != nullptr && error->domain == GST_RESOURCE_ERROR) {
      if (error->code == GST_RESOURCE_ERROR_NOT_AUTHORIZED) ending = Ending::Unauthorized;
      else if (error->code == GST_RESOURCE_ERROR_NOT_FOUND) ending = Ending::NotFound;
    }
    if (!streaming_ && !offered().empty()) ending = Ending::NotH264;
    if (error != nullptr) g_error_free(error);
    return ending;
  }

  // One access unit: the record, or a drop while waiting for a key frame.
  void take(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer == nullptr || !gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
    const char* data = reinterpret_cast<const char*>(map.data);
    const size_t size = map.size;
    ++cam_.received;

    bool key = false, hasSps = false, hasPps = false;
    size_t afterDelimiter = 0;  // where parameter sets may go: after an access unit delimiter
    bool first = true;
    forEachNal(data, size, [&](unsigned type, std::string_view nal) {
      if (first && type == 9) afterDelimiter = size_t(nal.data() + nal.size() - data);
      first = false;
      if (type == 5) key = true;
      if (type == 7) {
        hasSps = true;
        cam_.sps.assign(nal.begin(), nal.end());
      }
      if (type == 8) {
        hasPps = true;
        cam_.pps.assign(nal.begin(), nal.end());
      }
    });

    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(pts)) pts = GST_BUFFER_DTS(buffer);
    noteFrame(sample, pts);
    uint64_t ms = lastMs_;
    if (GST_CLOCK_TIME_IS_VALID(pts)) {
      if (!GST_CLOCK_TIME_IS_VALID(firstPts_)) {
        firstPts_ = pts;
        firstWallMs_ = wallMs();
      }
      ms = firstWallMs_ + (pts > firstPts_ ? (pts - firstPts_) / GST_MSECOND : 0);
    } else if (ms == 0) {
      ms = wallMs();
    }
    ms = std::max(ms, lastMs_);  // reordered frames must not step back in time
    lastMs_ = ms;

    // Nothing before the connection's first key frame, and nothing after a
    // refused frame up to the next one: a decoder could not use them.
    if (waitingForKey_ && !key) {
      ++cam_.dropped;
      ++episodeDrops_;
      gst_buffer_unmap(buffer, &map);
      return;
    }
    const char* payload = data;
    size_t length = size;
    if (key && (!hasSps || !hasPps) && !cam_.sps.empty() && !cam_.pps.empty()) {
      cam_.frame.assign(data, data + afterDelimiter);
      if (!hasSps) cam_.frame.insert(cam_.frame.end(), cam_.sps.begin(), cam_.sps.end());
      if (!hasPps) cam_.frame.insert(cam_.frame.end(), cam_.pps.begin(), cam_.pps.end());
      cam_.frame.insert(cam_.frame.end(), data + afterDelimiter, data + size);
      payload = cam_.frame.data();
      length = cam_.frame.size();
    }
    EventParms e = makeEvent();
    e.type = kVideo;
    e.flags = kLive;
    e.deviceId = cam_.deviceId;
    e.data = payload;
    e.length = static_cast<uint32_t>(length);
    e.timeSec = static_cast<uint32_t>(ms / 1000);
    e.timeMs = static_cast<uint16_t>(ms % 1000);
    e.frameKind = key ? 1 : 2;
    const int answer = state->core.send(e);
    gst_buffer_unmap(buffer, &map);

    if (answer == kQueued) {
      ++cam_.sent;
      if (throttled_)
        state->core.logf(Info, "RtspCamPI: camera %u: frames flow again after %llu dropped", cam_.index,
                         static_cast<unsigned long long>(episodeDrops_));
      throttled_ = false;
      waitingForKey_ = false;
      return;
    }
    waitingForKey_ = true;
    if (answer != kThrottled) {
      ++cam_.refused;  // the core is stopping
      return;
    }
    ++cam_.dropped;
    if (!throttled_) {
      state->core.logf(Warning,
                       "RtspCamPI: camera %u: the core throttles live video: dropping frames up to the next key frame",
                       cam_.index);
      episodeDrops_ = 0;
    }
    throttled_ = true;
    ++episodeDrops_;
  }

  // The first frames tell the picture's size and rate: "streaming" is said
  // once both are known (the rate from the stream's times when the caps have
  // none).
  void noteFrame(GstSample* sample, GstClockTime pts) {
    if (streaming_) return;
    int width = 0, height = 0, num = 0, den = 1;
    if (GstCaps* caps = gst_sample_get_caps(sample)) {
      const GstStructure* s = gst_caps_get_structure(caps, 0);
      gst_structure_get_int(s, "width", &width);
      gst_structure_get_int(s, "height", &height);
      gst_structure_get_fraction(s, "framerate", &num, &den);
    }
    double fps = num > 0 && den > 0 ? double(num) / den : 0;
    if (fps == 0) {
      if (!GST_CLOCK_TIME_IS_VALID(firstSeenPts_)) {
        firstSeenPts_ = pts;
        return;
      }
      if (GST_CLOCK_TIME_IS_VALID(pts) && pts > firstSeenPts_) fps = double(GST_SECOND) / double(pts - firstSeenPts_);
    }
    streaming_ = true;
    ++cam_.connections;
    state->core.logf(Info, "RtspCamPI: camera %u: streaming %dx%d at %.4g fps", cam_.index, width, height, fps);
  }

  Camera& cam_;
  std::mutex offeredMutex_;
  std::string offered_;  // guarded by offeredMutex_
  GstElement* pipeline_ = nullptr;
  GstElement* sink_ = nullptr;  // owned by the pipeline
  std::string reason_;
  bool streaming_ = false;
  bool waitingForKey_ = true;
  bool throttled_ = false;
  uint64_t episodeDrops_ = 0;
  GstClockTime firstPts_ = GST_CLOCK_TIME_NONE;
  GstClockTime firstSeenPts_ = GST_CLOCK_TIME_NONE;
  uint64_t firstWallMs_ = 0;
  uint64_t lastMs_ = 0;
};

const char* problemText(Ending e) {
  switch (e) {
    case Ending::Unauthorized: return "the camera refused the credentials (401 Unauthorized): check User and Password";
    case Ending::NotFound: return "the camera has no such stream (404 Not Found): check the URL's path";
    case Ending::Unreachable: return "cannot reach the camera";
    case Ending::NoVideo: return "the camera sent no video";
    default: return nullptr;
  }
}

// The camera's thread: connect, stream, and after every loss wait and connect
// again, until Close.
void runCamera(Camera& cam) {
  // Named, so that a look at the process's threads tells the camera's work from GStreamer's and the core's.
  char name[16];
  std::snprintf(name, sizeof name, "rtspcam%u", cam.index);
  pthread_setname_np(pthread_self(), name);
  state->core.logf(Info, "RtspCamPI: camera %u: connecting to %s over %s", cam.index, cam.shownUrl.c_str(),
                   cam.tcp ? "TCP" : "UDP");
  unsigned backoff = kFirstBackoffSeconds;
  Ending lastProblem = Ending::Stopping;  // the last error line, not repeated while it lasts
  bool announcedRetry = false;
  while (!state->stopping.load()) {
    Ending ending;
    bool streamed;
    std::string reason, offered;
    {
      Session session(cam);
      ending = session.run();
      streamed = session.streamed();
      reason = session.reason();
      offered = session.offered();
    }
    if (ending == Ending::Stopping) break;
    if (streamed) {
      backoff = kFirstBackoffSeconds;
      lastProblem = Ending::Stopping;
      announcedRetry = false;
      state->core.logf(Warning, "RtspCamPI: camera %u: lost: %s", cam.index, reason.c_str());
    } else if (ending != lastProblem) {
      lastProblem = ending;
      if (ending == Ending::NotH264)
        state->core.logf(Error, "RtspCamPI: camera %u: the stream is not H.264 (the camera offers %s): %s", cam.index,
                         offered.c_str(), cam.shownUrl.c_str());
      else if (ending == Ending::Broken)
        state->core.logf(Error, "RtspCamPI: camera %u: %s", cam.index, reason.c_str());
      else
        state->core.logf(Error, "RtspCamPI: camera %u: %s: %s (%s)", cam.index, problemText(ending), cam.shownUrl.c_str(),
                         reason.c_str());
    }
    state->core.logf(announcedRetry ? Debug : Info, "RtspCamPI: camera %u: reconnecting in %u s", cam.index, backoff);
    announcedRetry = true;
    std::unique_lock lock(state->mutex);
    if (state->wake.wait_for(lock, std::chrono::seconds(backoff), [] { return state->closing; })) break;
    lock.unlock();
    backoff = std::min(backoff * 2, kLastBackoffSeconds);
    logState(cam, Debug, "connecting");
  }
}

std::unique_ptr<Camera> cameraFrom(const XmlElement& e, unsigned index, const std::string& fallbackTransport) {
  auto cam = std::make_unique<Camera>();
  cam->index = index;
  cam->url = e.attr("Url");
  cam->shownUrl = withoutCredentials(cam->url);
  cam->user = e.attr("User");
  cam->password = e.attr("Password");
  const std::string transport = e.attr("Transport", fallbackTransport);
  cam->tcp = g_ascii_strcasecmp(transport.c_str(), "UDP") != 0;
  cam->deviceId = state->core.identifier() | index;
  return cam;
}

}  // namespace


HV_PLUGIN_EXPORT int32_t Load(const LoadIn* in, PluginInfo* info) {
  state = new State();
  Settings& settings = state->settings;
  const unsigned id = static_cast<unsigned>(settings.number("PluginId", 0x35));
  state->core.attach(in, pluginIdentifier(id));
  // Asked for so that a new file shows them; camera 0 is read from the element below.
  settings.text("Url", "");
  settings.text("User", "");
  settings.text("Password", "");
  const std::string transport = settings.text("Transport", "TCP");
  state->latencyMs = static_cast<unsigned>(settings.number("LatencyMs", 200));

  const XmlElement& root = settings.element();
  if (!root.attr("Url").empty()) state->cameras.push_back(cameraFrom(root, 0, transport));
  for (const XmlElement& child : root.children)
    if (child.name == "Camera" && !child.attr("Url").empty())
      state->cameras.push_back(cameraFrom(child, static_cast<unsigned>(state->cameras.size()), transport));

  info->identifier = state->core.identifier();
  info->closePriority = 20;  // closed first, like a camera: no frames while the others close
  return 0;
}

HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) {
  // Not in Load: a plugin that is only inspected (hvinspect) leaves no files behind.
  if (const std::string error = state->settings.save(); !error.empty())
    state->core.logf(Warning, "RtspCamPI: %s", error.c_str());
  if (state->cameras.empty()) {
    state->core.logf(Warning, "RtspCamPI: no camera: set Url in %s", state->settings.file().c_str());
    return 0;
  }
  GError* error = nullptr;
  // Once per process: GStreamer cannot be set up again after a deinit, so it
  // never is (the library stays loaded, see CMakeLists.txt).
  if (!gst_init_check(nullptr, nullptr, &error)) {
    state->core.logf(Error, "RtspCamPI: GStreamer did not start: %s", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return 0;
  }
  state->core.logf(Info, "RtspCamPI: %zu camera(s)", state->cameras.size());
  for (auto& cam : state->cameras) {
    Camera* c = cam.get();
    // Retrying would not mend a URL of another scheme; the others keep their
    // indices, so each camera's device stays what the file says.
    if (!isRtspUrl(c->url)) {
      state->core.logf(Error, "RtspCamPI: camera %u: not an RTSP URL (rtsp://host[:port]/path): %s", c->index,
                       c->shownUrl.c_str());
      continue;
    }
    c->thread = std::thread([c] { runCamera(*c); });
  }
  return 0;
}

HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) {
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
  }
  state->stopping.store(true);
  state->wake.notify_all();
  // Every pipeline is down once its thread has returned: nothing is sent after this.
  for (auto& cam : state->cameras)
    if (cam->thread.joinable()) cam->thread.join();
  return 0;
}

HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) {
  for (const auto& cam : state->cameras)
    state->core.logf(Info,
                     "RtspCamPI: camera %u: %llu frames received, %llu sent, %llu dropped, %llu refused; %llu connections",
                     cam->index, static_cast<unsigned long long>(cam->received),
                     static_cast<unsigned long long>(cam->sent), static_cast<unsigned long long>(cam->dropped),
                     static_cast<unsigned long long>(cam->refused), static_cast<unsigned long long>(cam->connections));
  delete state;
  state = nullptr;
  return 0;
}
