// The test camera (tools/rtsp-test-source) for a test: started on a port of
// its own (or the given one) with the given options, its URL read from what
// it prints when ready, and stopped with SIGTERM at the end, as a service
// manager stops it: it must end by itself, at once. And the other end of the
// chain: GStreamer's own tools playing a clip as a player would.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/text_match.h"

namespace hv::test {

class TestCamera {
public:
  TestCamera(const std::string& program, const std::vector<std::string>& options, int port = 0) {
    std::vector<std::string> args{program, "--port", std::to_string(port)};
    args.insert(args.end(), options.begin(), options.end());
    process_.emplace(args);
    if (!process_->waitFor("rtsp://", std::chrono::seconds(30)) || !process_->waitFor("\n", std::chrono::seconds(30)))
      return;
    const std::string& out = process_->seen();
    const size_t at = out.find("rtsp://");
    url_ = out.substr(at, out.find('\n', at) - at);
  }
  TestCamera(const TestCamera&) = delete;
  TestCamera& operator=(const TestCamera&) = delete;
  ~TestCamera() { stop(); }

  // Empty when the camera did not start; then seen() says why.
  const std::string& url() const { return url_; }
  int port() const { return std::stoi(url_.substr(url_.rfind(':') + 1)); }
  std::string seen() const { return process_ ? process_->seen() : std::string(); }
  void stop() {
    if (!process_) return;
    ::kill(process_->pid(), SIGTERM);
    EXPECT_EQ(process_->exitCode(std::chrono::seconds(20)), 0) << process_->seen();
    process_.reset();
  }

private:
  std::optional<Process> process_;
  std::string url_;
};

// The tools that play a clip as a player would; missing() when one is not installed.
struct Player {
  std::string discoverer = onPath("gst-discoverer-1.0").value_or("");
  std::string launcher = onPath("gst-launch-1.0").value_or("");
  bool missing() const { return discoverer.empty() || launcher.empty(); }

  // What gst-discoverer-1.0 reads of the clip; it must read it as H.264.
  std::string discover(const std::filesystem::path& clip) const {
    Process p({discoverer, "-v", clip.string()});
    const std::string info = p.all(std::chrono::seconds(60));
    EXPECT_EQ(p.exitCode(std::chrono::seconds(60)), 0) << info;
    EXPECT_NE(info.find("H.264"), std::string::npos) << info;
    return info;
  }
  // The clip's length as a player reads it; negative when unread.
  double seconds(const std::filesystem::path& clip) const {
    const std::string info = discover(clip);
    const auto d = firstMatch(info, R"(Duration: (\d+):(\d+):([0-9.]+))");
    EXPECT_FALSE(d.empty()) << info;
    return d.empty() ? -1 : std::stod(d[1]) * 3600 + std::stod(d[2]) * 60 + std::stod(d[3]);
  }
  // Every frame decodes: gst-launch ends with an error status on any error message.
  void decodes(const std::filesystem::path& clip) const {
    Process p({launcher, "-q", "filesrc", "location=" + clip.string(), "!", "qtdemux", "!", "h264parse", "!",
               "avdec_h264", "!", "fakesink"});
    const std::string log = p.all(std::chrono::seconds(60));
    EXPECT_EQ(p.exitCode(std::chrono::seconds(60)), 0) << log;
    EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  }
};

// The NAL unit types of an Annex B access unit (what a camera's video record
// holds), in order: 7 SPS, 8 PPS, 5 an IDR slice, 1 another slice.
inline std::vector<int> nalTypes(const std::string& au) {
  std::vector<int> types;
  for (size_t i = 0; i + 3 < au.size(); ++i) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      types.push_back(au[i + 3] & 0x1F);
      i += 2;
    }
  }
  return types;
}

}  // namespace hv::test
