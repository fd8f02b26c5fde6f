// The status page in the demo: the five sample plugins in a real core under
// hvparent, StatusPI on a free loopback port. What its feed and, in headless
// Chromium, its page show is checked against the demo: the plugin table, the
// camera's frame rate, a low-memory episode forced with HVCORE_THROTTLE_LIMIT,
// the memory plot's scale, and the Token a page beyond loopback needs. The
// browser test keeps screenshots under build/.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "status_feed.h"
#include "support/loopback_client.h"
#include "support/probe.h"
#include "support/process.h"
#include "support/text_match.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::test::freePort;
using hv::test::Process;

namespace {

constexpr int kFramesPerSecond = 25;
constexpr const char* kSettings[][2] = {
    {"StatusPI.xml", "<?xml version=\"1.0\"?>\n<StatusPI Port=\"0\"/>\n"},
    {"CamSimPI.xml", "<?xml version=\"1.0\"?>\n<CamSimPI FrameBytes=\"16384\" FramesPerSecond=\"25\" AlarmSeconds=\"1\"/>\n"},
    {"ViewPI.xml", "<?xml version=\"1.0\"?>\n<ViewPI SearchSeconds=\"1\" SpanMs=\"1000\"/>\n"},
    {"StorePI.xml", "<?xml version=\"1.0\"?>\n<StorePI KeepBytes=\"1048576\" ReportSeconds=\"1\"/>\n"},
};
constexpr const char* kDemoPlugins[] = {"LogPI", "CamSimPI", "StorePI", "ViewPI", "StatusPI"};

// The feed's samples as rows of numbers, in the feed's field order.
std::vector<std::vector<double>> sampleRows(const std::string& feed) {
  std::vector<std::vector<double>> rows;
  const auto start = feed.find("\"samples\":[");
  if (start == std::string::npos) return rows;
  const auto end = feed.find("]]", start);
  const std::string list = feed.substr(start, end == std::string::npos ? 0 : end + 2 - start);
  for (const auto& row : hv::test::allMatches(list, R"(\[([-0-9.,]+)\])")) {
    std::vector<double> numbers;
    const std::string& text = row[1];
    for (std::size_t at = 0; at <= text.size();) {
      const auto comma = std::min(text.find(',', at), text.size());
      numbers.push_back(std::stod(text.substr(at, comma - at)));
      at = comma + 1;
    }
    rows.push_back(std::move(numbers));
  }
  return rows;
}
// Field positions in a sample row, from the table that names them in "fields".
constexpr std::size_t kVideo = status::columnOf("video"), kLowMemory = status::columnOf("lowMemory"),
                      kThrottled = status::columnOf("throttled");
static_assert(kVideo < std::size(status::kColumns) && kLowMemory < std::size(status::kColumns) &&
              kThrottled < std::size(status::kColumns));

std::optional<std::string> chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (fs::exists(path)) return std::string(path);
  return std::nullopt;
}

class StatusPage : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
    for (const char* name : kDemoPlugins) dir.install(std::string("plugins/") + name + ".so", pluginPath(name).c_str());
    fs::create_directories(dir.path() / "scripts");
    write("scripts/get_id.sh", "#!/bin/sh\necho " + std::string(64, 'a') + "\n");
    fs::permissions(dir.path() / "scripts/get_id.sh", fs::perms::owner_all);
    for (const auto& [file, text] : kSettings) write(file, text);
  }
  void TearDown() override {
    ::unsetenv("HVCORE_THROTTLE_LIMIT");
    if (core) {
      ::kill(core->pid(), SIGINT);
      EXPECT_EQ(core->exitCode(), 0);
    }
  }
  static std::string pluginPath(const std::string& name) {
    if (name == "LogPI") return LIB_LOGPI;
    if (name == "CamSimPI") return LIB_CAMSIMPI;
    if (name == "StorePI") return LIB_STOREPI;
    if (name == "ViewPI") return LIB_VIEWPI;
    return LIB_STATUSPI;
  }
  void write(const std::string& relative, const std::string& text) { std::ofstream(dir.path() / relative) << text; }

  // Starts the demo and returns the page's port once StatusPI has said it.
  unsigned short start() {
    core.emplace(std::vector<std::string>{HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
    if (!core->waitFor("StatusPI: status page at http://127.0.0.1:", 60s) || !core->waitFor("/\n", 10s)) {
      ADD_FAILURE() << "no status page in " << core->seen();
      return 0;
    }
    const auto m = hv::test::firstMatch(core->seen(), R"(status page at http://127\.0\.0\.1:(\d+)/)");
    return m.empty() ? 0 : static_cast<unsigned short>(std::stoul(m[1]));
  }
  // The feed once `ready` holds for it, within a bound; the last feed otherwise.
  template <class Ready>
  std::string feedWhen(unsigned short port, Ready ready, std::chrono::seconds bound = 60s) {
    std::string feed;
    for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      feed = hv::test::httpGet(port, "/feed", std::chrono::milliseconds(5000), authorization);
      if (!feed.empty() && ready(feed)) return feed;
      // The core's console is read meanwhile, so that it never blocks on a full pipe.
      core->waitFor("\x01never", 1s);
    }
    ADD_FAILURE() << "the feed never got ready: " << feed;
    return feed;
  }
  static bool samples(const std::string& feed, std::size_t n) { return sampleRows(feed).size() >= n; }
  // A plugin row's figure by its file name; -1 when the row or the figure is missing.
  static long long pluginFigure(const std::string& feed, const std::string& file, const std::string& name) {
    const auto m = hv::test::firstMatch(feed, "\\{[^{}]*\"file\":\"" + hv::test::escapedForPattern(file) +
                                                  "\"[^{}]*\"" + name + "\":([0-9]+)");
    return m.empty() ? -1 : std::stoll(m[1]);
  }
  static bool lowMemoryShown(const std::string& feed) {
    const auto rows = sampleRows(feed);
    return std::any_of(rows.begin(), rows.end(), [](const auto& r) { return r.size() > kLowMemory && r[kLowMemory] == 1; });
  }

  // The page as headless Chromium renders it after its scripts ran; a
  // screenshot of it lands in the build tree as `png`.
  std::string browse(const std::string& browser, unsigned short port, const std::string& png,
                     const std::string& query = {}) {
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + query;
    const std::vector<std::string> common = {browser, "--headless", "--no-sandbox", "--disable-gpu",
                                             "--disable-dev-shm-usage", "--hide-scrollbars", "--no-first-run",
                                             "--user-data-dir=" + (dir.path() / "chromium").string(),
                                             "--window-size=1280,1250", "--virtual-time-budget=3000"};
    std::vector<std::string> dump = common;
    dump.insert(dump.end(), {"--dump-dom", url});
    Process page(dump, dir.path());
    const std::string dom = page.all(90s);
    EXPECT_EQ(page.exitCode(10s), 0) << dom;

    std::vector<std::string> shot = common;
    shot.insert(shot.end(), {"--screenshot=" + (fs::path(HVCORE_BUILD_DIR) / png).string(), url});
    Process picture(shot, dir.path());
    const std::string out = picture.all(90s);
    EXPECT_EQ(picture.exitCode(10s), 0) << out;
    EXPECT_TRUE(fs::exists(fs::path(HVCORE_BUILD_DIR) / png)) << out;
    return dom;
  }
  static std::string attribute(const std::string& dom, const std::string& name) {
    const auto m = hv::test::firstMatch(dom, name + "=\"([^\"]*)\"");
    return m.empty() ? std::string() : m[1];
  }
  // The memory plot's scale as the page drew it: the axis' top in bytes and
  // the series drawn.
  static std::pair<double, std::string> memoryScale(const std::string& dom) {
    const auto m = hv::test::firstMatch(dom, R"re(<canvas id="memory"[^>]* data-top="([0-9]+)" data-drawn="([^"]*)")re");
    if (m.empty()) {
      ADD_FAILURE() << "no memory plot scale in " << dom;
      return {0, ""};
    }
    return {std::stod(m[1]), m[2]};
  }

  probe::TempDir dir;
  std::optional<Process> core;
  std::string authorization;  // header lines for the test's own requests
};

// The camera's rate over the last samples (the median, so that the second
// the camera started in does not count).
double videoRate(const std::string& feed) {
  auto rows = sampleRows(feed);
  if (rows.size() > 5) rows.erase(rows.begin(), rows.end() - 5);
  std::vector<double> rates;
  for (const auto& r : rows) rates.push_back(r.at(kVideo));
  std::sort(rates.begin(), rates.end());
  return rates.empty() ? 0 : rates[rates.size() / 2];
}

TEST_F(StatusPage, FeedShowsTheDemoPluginsAndTheCamerasRate) {
  const unsigned short port = start();
  ASSERT_NE(port, 0);
  const std::string feed = feedWhen(port, [](const std::string& f) { return samples(f, 6); });
  for (const char* name : kDemoPlugins)
    EXPECT_NE(feed.find("\"file\":\"" + std::string(name) + ".so\""), std::string::npos) << name << " in " << feed;
  EXPECT_NEAR(videoRate(feed), kFramesPerSecond, kFramesPerSecond * 0.2) << feed;
  // The storage keeps frames: it holds the most references.
  EXPECT_NE(feed.find("\"holders\":[{\"id\":50,\"name\":\"StorePI\""), std::string::npos) << feed;
  EXPECT_NE(feed.find("Motion"), std::string::npos) << "no camera alarm in " << feed;
  EXPECT_FALSE(lowMemoryShown(feed)) << feed;
}

// The plugin table says who takes the dispatcher's time: the storage, which
// gets every frame, shows its slowest call once the core's first window of
// figures is over; the core's own row, which gets no deliveries, shows none.
TEST_F(StatusPage, PluginTableShowsTimeInCallsAndTheSlowestCall) {
  const unsigned short port = start();
  ASSERT_NE(port, 0);
  const std::string feed =
      feedWhen(port, [](const std::string& f) { return pluginFigure(f, "StorePI.so", "slowestCallUs") > 0; });
  EXPECT_GE(pluginFigure(feed, "StorePI.so", "callUsPerSecond"), 0) << feed;
  // Far below a whole dispatcher's time (1,000,000 us a second) in a healthy demo.
  EXPECT_LT(pluginFigure(feed, "StorePI.so", "callUsPerSecond"), 500'000) << feed;
  EXPECT_TRUE(hv::test::containsMatch(feed, R"(\{"id":-2147483648[^{}]*"callUsPerSecond":0,"slowestCallUs":0\})"))
      << feed;
}

TEST_F(StatusPage, FeedMarksAForcedLowMemoryEpisode) {
  ::setenv("HVCORE_THROTTLE_LIMIT", "1", 1);
  const unsigned short port = start();
  ASSERT_NE(port, 0);
  const std::string feed = feedWhen(port, [](const std::string& f) { return samples(f, 3) && lowMemoryShown(f); });
  EXPECT_NE(feed.find("\"episodes\":1"), std::string::npos) << feed;
  const auto rows = sampleRows(feed);
  ASSERT_FALSE(rows.empty());
  EXPECT_GT(rows.back().at(kThrottled), 0) << "no frame counted as dropped: " << feed;
  // The core's memory alarm and warning, escaped in the feed.
  EXPECT_NE(feed.find("\\u003chDVR\\u003e\\u003cMemory"), std::string::npos) << feed;
  EXPECT_NE(feed.find("available system memory is low, throttling audio/video"), std::string::npos) << feed;
}

// Beyond loopback without a Token, StatusPI says why it serves nothing and the
// core goes on without a page; with a Token (here on loopback, where it is
// optional) only requests that carry it are answered, and the Token is in no
// line of the log.
TEST_F(StatusPage, PageBeyondLoopbackNeedsAToken) {
  const unsigned short port = freePort();
  ASSERT_NE(port, 0);
  write("StatusPI.xml", "<?xml version=\"1.0\"?>\n<StatusPI Address=\"0.0.0.0\" Port=\"" + std::to_string(port) +
                            "\"/>\n");
  core.emplace(std::vector<std::string>{HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
  ASSERT_TRUE(core->waitFor("StatusPI: refusing to serve on 0.0.0.0 without a Token: set Token in StatusPI.xml", 60s))
      << core->seen();
  // The core goes on: the storage reports frames after StatusPI's refusal.
  ASSERT_TRUE(core->waitFor("frames stored so far", 30s, 2)) << core->seen();
  EXPECT_FALSE(hv::test::Client(port).connected()) << "something listens on " << port;
  EXPECT_EQ(core->seen().find("status page at"), std::string::npos) << core->seen();
  ::kill(core->pid(), SIGINT);
  EXPECT_EQ(core->exitCode(), 0);
  core.reset();

  const std::string token = "w9Xq2vLk7RbN4mTz";
  write("StatusPI.xml", "<?xml version=\"1.0\"?>\n<StatusPI Port=\"0\" Token=\"" + token + "\"/>\n");
  const unsigned short guarded = start();
  ASSERT_NE(guarded, 0);
  EXPECT_EQ(hv::test::httpGet(guarded, "/feed"), "") << "answered without the Token";
  authorization = "Authorization: Bearer " + token + "\r\n";
  feedWhen(guarded, [](const std::string& f) { return samples(f, 1); });
  EXPECT_EQ(core->seen().find(token), std::string::npos) << core->seen();
}

TEST_F(StatusPage, BrowserShowsTheFlowAndALowMemoryEpisode) {
  const auto browser = chromium();
#ifndef HVCORE_BROWSER_ON_HOST
  GTEST_SKIP() << "cross-built: the build machine's browser does not run under the emulator";
#endif
  if (!browser) GTEST_SKIP() << "chromium is not installed (tools/deps.sh chromium, or tools/test.sh --browser)";

  {
    // A big host's limit: far beyond the resident size, so off the plot's scale.
    ::setenv("HVCORE_THROTTLE_LIMIT", "24G", 1);
    const unsigned short port = start();
    ASSERT_NE(port, 0);
    const std::string feed = feedWhen(port, [](const std::string& f) { return samples(f, 6); });
    const std::string dom = browse(*browser, port, "status_page.png");
    // The resident line fills the plot instead of lying on its axis.
    const double resident = std::stod("0" + attribute(dom, "data-resident-bytes"));
    const auto [top, drawn] = memoryScale(dom);
    EXPECT_GT(resident, 0) << dom;
    EXPECT_GE(top, resident) << dom;
    EXPECT_LE(top, 10 * resident) << dom;
    EXPECT_EQ(drawn, "resident") << dom;
    EXPECT_NE(dom.find("throttling limit: 24.00 GiB, off the scale"), std::string::npos) << dom;
    EXPECT_GE(std::stoi("0" + attribute(dom, "data-samples")), 6) << dom;
    const std::string shownPlugins = attribute(dom, "data-plugins");
    for (const char* name : kDemoPlugins) EXPECT_NE(shownPlugins.find(name), std::string::npos) << name << ": " << dom;
    EXPECT_NEAR(std::stod("0" + attribute(dom, "data-video-per-second")), kFramesPerSecond, kFramesPerSecond * 0.2)
        << dom;
    EXPECT_EQ(attribute(dom, "data-low-memory-seen"), "0");
    // The plugin table's rows are in the page, not only in its data.
    EXPECT_NE(dom.find("<td>CamSimPI</td>"), std::string::npos) << dom;
    // The slowest-delivery plot names the plugin of its worst point.
    const std::string slowest = attribute(dom, "data-slowest-plugin");
    EXPECT_TRUE(std::find(std::begin(kDemoPlugins), std::end(kDemoPlugins), slowest) != std::end(kDemoPlugins))
        << "\"" << slowest << "\" in " << dom;
    EXPECT_NE(dom.find("Slowest call, last minute"), std::string::npos) << dom;
    ::kill(core->pid(), SIGINT);
    EXPECT_EQ(core->exitCode(), 0);
    core.reset();
  }

  // A limit of 1 MiB, within reach of the resident size: drawn on its scale.
  // The page behind a Token, opened once with it in the address: the cookie
  // it trades it for carries the page's own polls of the feed.
  ::setenv("HVCORE_THROTTLE_LIMIT", "1M", 1);
  const std::string token = "Qm7pZ3xV9kT2wR8s";
  write("StatusPI.xml", "<?xml version=\"1.0\"?>\n<StatusPI Port=\"0\" Token=\"" + token + "\"/>\n");
  authorization = "Authorization: Bearer " + token + "\r\n";
  const unsigned short port = start();
  ASSERT_NE(port, 0);
  feedWhen(port, [](const std::string& f) { return samples(f, 3) && lowMemoryShown(f); });
  const std::string dom = browse(*browser, port, "status_page_low_memory.png", "?token=" + token);
  EXPECT_GE(std::stoi("0" + attribute(dom, "data-samples")), 3) << dom;
  const double resident = std::stod("0" + attribute(dom, "data-resident-bytes"));
  const auto [top, drawn] = memoryScale(dom);
  EXPECT_GE(top, std::max(resident, 1048576.0)) << dom;
  EXPECT_LE(top, 10 * resident) << dom;
  EXPECT_EQ(drawn, "resident,throttling limit") << dom;
  EXPECT_EQ(attribute(dom, "data-low-memory-seen"), "1") << dom;
  EXPECT_NE(dom.find("LOW MEMORY"), std::string::npos) << dom;
  // The memory alarm is listed as text: its markup shows escaped in the page.
  EXPECT_NE(dom.find("&lt;hDVR&gt;&lt;Memory"), std::string::npos) << dom;
}

}  // namespace
