// rtsp-test-source: a camera on loopback for the RTSP plugin's tests and the
// demo. It serves a moving test pattern (with the running time written on it
// when the text overlay is installed) encoded to H.264 with a fixed key frame
// interval, one shared stream for every client, and prints the URL it serves
// on standard output once it accepts connections.
//
//   rtsp-test-source [--port N] [--path /cam] [--width 640] [--height 360]
//                    [--fps 25] [--gop 25] [--kbps 2048] [--pattern ball]
//                    [--user U --password P] [--mjpeg] [--sdp-parameter-sets]
//
// --kbps is the encoder's target bit rate (its own default, 2048) and
// --pattern the test source's picture (snow, say: noise, which fills the bit
// rate that a moving ball leaves mostly unused), so that a measurement can
// send what a real camera of that size sends.
//
// --port 0 (the default) takes a free port; the printed URL names it. With
// --user and --password every request needs those credentials (HTTP basic
// authentication). --mjpeg serves Motion JPEG instead of H.264, a stream the
// H.264 plugin must refuse. --sdp-parameter-sets gives SPS and PPS in the
// session description only, not in the stream, as some cameras do. SIGINT or
// SIGTERM stops it (status 0).
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

typedef struct {
  int port;
  const char* path;
  const char* pattern;
  int width, height, fps, gop, kbps;
  const char* user;
  const char* password;
  gboolean mjpeg;
  gboolean sdpParameterSets;
} Options;

static void usage(FILE* to) {
  fprintf(to,
          "usage: rtsp-test-source [--port N] [--path /cam] [--width 640] [--height 360] [--fps 25] [--gop 25]\n"
          "                        [--kbps 2048] [--pattern ball] [--user U --password P] [--mjpeg]\n"
          "                        [--sdp-parameter-sets]\n");
}

// A whole positive number within [low, high], or -1.
static int number(const char* text, int low, int high) {
  char* end = NULL;
  const long n = strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < low || n > high) return -1;
  return (int)n;
}

static gboolean parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
      usage(stdout);
      exit(0);
    }
    if (strcmp(a, "--mjpeg") == 0) {
      o->mjpeg = TRUE;
      continue;
    }
    if (strcmp(a, "--sdp-parameter-sets") == 0) {
      o->sdpParameterSets = TRUE;
      continue;
    }
    if (i + 1 >= argc) {
      fprintf(stderr, "rtsp-test-source: %s needs a value\n", a);
      return FALSE;
    }
    const char* v = argv[++i];
    int* target = NULL;
    int low = 1, high = 8192;
    if (strcmp(a, "--port") == 0) target = &o->port, low = 0, high = 65535;
    else if (strcmp(a, "--width") == 0) target = &o->width;
    else if (strcmp(a, "--height") == 0) target = &o->height;
    else if (strcmp(a, "--fps") == 0) target = &o->fps, high = 240;
    else if (strcmp(a, "--gop") == 0) target = &o->gop, high = 1000;
    else if (strcmp(a, "--kbps") == 0) target = &o->kbps, high = 100000;
    else if (strcmp(a, "--path") == 0) o->path = v;
    else if (strcmp(a, "--pattern") == 0) o->pattern = v;
    else if (strcmp(a, "--user") == 0) o->user = v;
    else if (strcmp(a, "--password") == 0) o->password = v;
    else {
      fprintf(stderr, "rtsp-test-source: unknown option %s\n", a);
      return FALSE;
    }
    if (target != NULL && (*target = number(v, low, high)) < 0) {
      fprintf(stderr, "rtsp-test-source: %s wants a number from %d to %d, not '%s'\n", a, low, high, v);
      return FALSE;
    }
  }
  if (o->path[0] != '/') {
    fprintf(stderr, "rtsp-test-source: --path must start with '/'\n");
    return FALSE;
  }
  if ((o->user == NULL) != (o->password == NULL)) {
    fprintf(stderr, "rtsp-test-source: --user and --password go together\n");
    return FALSE;
  }
  return TRUE;
}

static gboolean quit(gpointer loop) {
  g_main_loop_quit((GMainLoop*)loop);
  return G_SOURCE_REMOVE;
}

int main(int argc, char** argv) {
  Options o = {0, "/cam", "ball", 640, 360, 25, 25, 2048, NULL, NULL, FALSE, FALSE};
  gst_init(&argc, &argv);
  if (!parse(argc, argv, &o)) {
    usage(stderr);
    return 2;
  }

  // The running time on the picture needs the text overlay, which lives in a
  // package of its own; without it the bouncing ball alone shows motion.
  GstElementFactory* overlay = gst_element_factory_find("timeoverlay");
  const char* text = overlay != NULL ? "timeoverlay font-desc=\"Sans 24\" ! " : "";
  if (overlay != NULL) gst_object_unref(overlay);
  // zerolatency: no B-frames, so every frame leaves the encoder at once; one
  // slice a frame (no sliced threads), as the payloader puts the parameter
  // sets before every IDR slice and a second set would split the key frame;
  // scenecut=0 keeps key frames on the fixed interval the tests count on.
  char encode[256];
  if (o.mjpeg)
    snprintf(encode, sizeof encode, "jpegenc ! rtpjpegpay name=pay0 pt=26");
  else
    snprintf(encode, sizeof encode,
             "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast key-int-max=%d bitrate=%d "
             "option-string=scenecut=0%s ! rtph264pay name=pay0 pt=96 config-interval=%d",
             o.gop, o.kbps, o.sdpParameterSets ? ":repeat-headers=0" : "", o.sdpParameterSets ? 0 : -1);
  char* launch = g_strdup_printf(
      "( videotestsrc is-live=true pattern=%s ! video/x-raw,width=%d,height=%d,framerate=%d/1 ! %s"
      "videoconvert ! video/x-raw,format=I420 ! %s )",
      o.pattern, o.width, o.height, o.fps, text, encode);

  GstRTSPServer* server = gst_rtsp_server_new();
  gst_rtsp_server_set_address(server, "127.0.0.1");
  char service[16];
  snprintf(service, sizeof service, "%d", o.port);
  gst_rtsp_server_set_service(server, service);

  GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
  gst_rtsp_media_factory_set_launch(factory, launch);
  g_free(launch);
  // One pipeline for every client: two cameras of a test see the same frames.
  gst_rtsp_media_factory_set_shared(factory, TRUE);

  if (o.user != NULL) {
    GstRTSPAuth* auth = gst_rtsp_auth_new();
    GstRTSPToken* token = gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, "viewer", NULL);
    gchar* basic = gst_rtsp_auth_make_basic(o.user, o.password);
    gst_rtsp_auth_add_basic(auth, basic, token);
    g_free(basic);
    gst_rtsp_token_unref(token);
    gst_rtsp_server_set_auth(server, auth);
    g_object_unref(auth);
    gst_rtsp_media_factory_add_role(factory, "viewer", GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
                                    GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, NULL);
  }

  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  gst_rtsp_mount_points_add_factory(mounts, o.path, factory);
  g_object_unref(mounts);

  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  const guint id = gst_rtsp_server_attach(server, NULL);
  if (id == 0) {
    fprintf(stderr, "rtsp-test-source: cannot listen on 127.0.0.1:%d\n", o.port);
    return 1;
  }
  g_unix_signal_add(SIGINT, quit, loop);
  g_unix_signal_add(SIGTERM, quit, loop);

  printf("rtsp://127.0.0.1:%d%s\n", gst_rtsp_server_get_bound_port(server), o.path);
  fflush(stdout);
  g_main_loop_run(loop);

  g_source_remove(id);
  g_object_unref(server);
  g_main_loop_unref(loop);
  return 0;
}
