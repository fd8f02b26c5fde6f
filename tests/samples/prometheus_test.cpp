// StatusPI's /metrics against the real thing: Prometheus' own checker takes
// the demo's exposition without a complaint, a real Prometheus server on
// loopback scrapes the demo and measures the camera's frame rate from it, and
// the README's example configuration and alerting rules pass the checker.
// Each skips with its reason where the prometheus package is not installed.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_client.h"
#include "support/probe.h"
#include "support/process.h"
#include "support/text_match.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using hv::test::freePort;
using hv::test::onPath;
using hv::test::Process;

namespace {

constexpr double kFramesPerSecond = 25;
constexpr const char* kSettings[][2] = {
    {"StatusPI.xml", "<?xml version=\"1.0\"?>\n<StatusPI Port=\"0\"/>\n"},
    {"CamSimPI.xml", "<?xml version=\"1.0\"?>\n<CamSimPI FrameBytes=\"16384\" FramesPerSecond=\"25\" AlarmSeconds=\"1\"/>\n"},
    {"StorePI.xml", "<?xml version=\"1.0\"?>\n<StorePI KeepBytes=\"1048576\" ReportSeconds=\"1\"/>\n"},
};
constexpr const char* kDemoPlugins[][2] = {{"LogPI", LIB_LOGPI},   {"CamSimPI", LIB_CAMSIMPI}, {"StorePI", LIB_STOREPI},
                                           {"ViewPI", LIB_VIEWPI}, {"StatusPI", LIB_STATUSPI}};
const std::string kInstall = "tools/deps.sh prometheus, or tools/test.sh";

std::string urlEncoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Prometheus : public ::testing::Test {
protected:
  void SetUp() override {
    fs::copy_file(HVCORE_EXE, dir.path() / "hvcore");
    for (const auto& [name, library] : kDemoPlugins) dir.install(std::string("plugins/") + name + ".so", library);
    fs::create_directories(dir.path() / "scripts");
    write("scripts/get_id.sh", "#!/bin/sh\necho " + std::string(64, 'a') + "\n");
    fs::permissions(dir.path() / "scripts/get_id.sh", fs::perms::owner_all);
    for (const auto& [file, text] : kSettings) write(file, text);
  }
  void TearDown() override {
    server.reset();  // killed and reaped: no server outlives the test
    if (core) {
      ::kill(core->pid(), SIGINT);
      EXPECT_EQ(core->exitCode(), 0);
    }
  }
  void write(const std::string& relative, const std::string& text) { std::ofstream(dir.path() / relative) << text; }

  // Starts the demo; StatusPI's port once it has said it, 0 otherwise.
  unsigned short startDemo() {
    core.emplace(std::vector<std::string>{HVPARENT_EXE, (dir.path() / "hvcore").string()}, dir.path());
    if (!core->waitFor("StatusPI: status page at http://127.0.0.1:", 60s) || !core->waitFor("/\n", 10s)) {
      ADD_FAILURE() << "no status page in " << core->seen();
      return 0;
    }
    const auto m = hv::test::firstMatch(core->seen(), R"(status page at http://127\.0\.0\.1:(\d+)/)");
    return m.empty() ? 0 : static_cast<unsigned short>(std::stoul(m[1]));
  }
  // Polls `fetch` about once a second until `ready` holds for what it gives,
  // within the bound; the last answer either way. The core's console is read
  // meanwhile, so that it never blocks on a full pipe.
  template <class Fetch, class Ready>
  std::string when(Fetch fetch, Ready ready, std::chrono::seconds bound = 120s) {
    std::string got;
    for (const auto until = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < until;) {
      got = fetch();
      if (ready(got)) return got;
      core->waitFor("\x01never", 1s);
    }
    ADD_FAILURE() << "never ready: " << got;
    return got;
  }
  // A program's exit code with its output, run in the scratch folder through the shell.
  int run(const std::string& command, std::string* output) {
    Process p({"/bin/sh", "-c", command}, dir.path());
    *output = p.all(120s);
    return p.exitCode(10s);
  }

  probe::TempDir dir;
  std::optional<Process> core;
  std::optional<Process> server;
};

TEST_F(Prometheus, PromtoolFindsNoFaultInTheDemosExposition) {
  const auto promtool = onPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (" << kInstall << ")";
  const unsigned short port = startDemo();
  ASSERT_NE(port, 0);
  // Once the plugin table has come: every family with series in it.
  const std::string text = when([&] { return hv::test::httpGet(port, "/metrics"); },
                                [](const std::string& t) { return t.find("plugin=\"StorePI\"") != std::string::npos; });
  write("metrics.txt", text);
  std::string complaints;
  EXPECT_EQ(run("exec '" + *promtool + "' check metrics < metrics.txt", &complaints), 0) << complaints;
  EXPECT_EQ(complaints, "") << text;
}

// The README's fleet example, with a token file beside it as it expects.
TEST_F(Prometheus, TheReadmesConfigurationAndAlertingRulesAreValid) {
  const auto promtool = onPath("promtool");
  if (!promtool) GTEST_SKIP() << "promtool is not installed (" << kInstall << ")";
  for (const char* file : {"prometheus.yml", "hvcore-rules.yml"})
    fs::copy_file(fs::path(HVCORE_SOURCE_DIR) / "docs/prometheus" / file, dir.path() / file);
  write("hvcore.token", "not-a-real-token\n");
  std::string out;
  EXPECT_EQ(run("exec '" + *promtool + "' check config prometheus.yml 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("SUCCESS: 1 rule files found"), std::string::npos) << out;
  EXPECT_EQ(run("exec '" + *promtool + "' check rules hvcore-rules.yml 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("SUCCESS: 2 rules found"), std::string::npos) << out;
}

// A real server scrapes the demo every second; from what it stored, its own
// query language gives the camera's frame rate.
TEST_F(Prometheus, ARealServerScrapesTheDemoAndSeesTheCamerasFrameRate) {
#ifndef HVCORE_PROMETHEUS_ON_HOST
  GTEST_SKIP() << "runs in the host leg only: the rate is measured against wall-clock time, which an emulator or a "
                  "sanitizer stretches";
#endif
  const auto prometheus = onPath("prometheus");
  if (!prometheus) GTEST_SKIP() << "prometheus is not installed (" << kInstall << ")";
  const unsigned short port = startDemo();
  ASSERT_NE(port, 0);
  const unsigned short api = freePort();
  ASSERT_NE(api, 0);
  write("prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                          "scrape_configs:\n  - job_name: hvcore\n    static_configs:\n"
                          "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
  // Its log goes to a file: nobody reads a pipe of it while the test waits.
  server.emplace(std::vector<std::string>{"/bin/sh", "-c",
                                          "exec '" + *prometheus + "' --config.file=prometheus.yml --storage.tsdb.path=tsdb"
                                          " --web.listen-address=127.0.0.1:" + std::to_string(api) + " >prometheus.log 2>&1"},
                 dir.path());
  auto query = [&](const std::string& expression) {
    const std::string answer = hv::test::httpGet(api, "/api/v1/query?query=" + urlEncoded(expression));
    const auto m = hv::test::firstMatch(answer, R"re("value":\[[^,\]]+,"([^"]+)"\])re");
    return m.empty() ? std::string() : m[1];
  };
  const auto atLeast = [](double n) {
    return [n](const std::string& value) { return !value.empty() && std::stod(value) >= n; };
  };
  // A rate over 20 s, once the series is older than that (rate() divides by
  // the whole window). StatusPI reads its counts once a second, so a scrape
  // may see a reading up to a second old: at most one second's frames over
  // the window, 5 %.
  const std::string scrapes =
      when([&] { return query("count_over_time(hvcore_records_dispatched_total{kind=\"video\"}[1m])"); }, atLeast(23));
  ASSERT_FALSE(scrapes.empty()) << read(dir.path() / "prometheus.log");
  EXPECT_EQ(query("up{job=\"hvcore\"}"), "1");
  const std::string rate = query("rate(hvcore_records_dispatched_total{kind=\"video\"}[20s])");
  ASSERT_FALSE(rate.empty()) << read(dir.path() / "prometheus.log");
  EXPECT_NEAR(std::stod(rate), kFramesPerSecond, kFramesPerSecond * 0.1) << "after " << scrapes << " scrapes";
  // The storage keeps the frames it holds, and the series says whose they are.
  EXPECT_TRUE(atLeast(1)(query("hvcore_plugin_references{plugin=\"StorePI\",id=\"32\"}")));
}

}  // namespace
