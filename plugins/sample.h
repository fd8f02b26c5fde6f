// What the sample plugins share beyond the SDK: their settings file, logging
// through the core, giving a payload back, and the two formats the camera,
// the storage and the viewer agree on. Any thread may use these helpers.
//
// Copy this file with a sample; nothing in it is part of the SDK.
#pragma once

#include <dlfcn.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <hvcore/config_store.h>
#include <hvcore/plugin.h>

namespace sample {

// ---- the demo's agreements -------------------------------------------------
// Every camera frame starts with this header; the rest is picture.
struct FrameHeader {
  uint32_t magic;   // kFrameMagic
  uint32_t number;  // 1, 2, 3, ... per camera run
  uint64_t timeMs;  // wall clock, milliseconds since the epoch
};
inline constexpr uint32_t kFrameMagic = 0x4d415246;  // "FRAM"

// The payload of a search request for stored video: a span of frame times.
struct SpanRequest {
  uint32_t magic;  // kSpanMagic
  uint32_t reserved;
  uint64_t fromMs;  // inclusive, wall clock milliseconds
  uint64_t toMs;    // inclusive
};
inline constexpr uint32_t kSpanMagic = 0x4e415053;  // "SPAN"
// After the last frame the storage sends one stored video record without
// payload: the end of the results, `param` holding how many frames it sent.

// ---- settings --------------------------------------------------------------
namespace {
// Internal linkage: each plugin library has its own, so dladdr names its file.
const char libraryAnchor = 0;
}  // namespace

// The file name of this plugin library without directory and extension, e.g.
// "CamSimPI": copies of a sample under other names read their own settings.
inline std::string libraryStem() {
  Dl_info info{};
  if (::dladdr(&libraryAnchor, &info) == 0 || info.dli_fname == nullptr) return "plugin";
  std::string_view name(info.dli_fname);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  return std::string(name.substr(0, name.find('.')));
}

// A plugin's own settings: one XML element in "<stem>.xml" in the core's
// working directory, e.g. <CamSimPI PluginId="49" FramesPerSecond="25"/>.
// A missing or unreadable file is written with the defaults the plugin asked
// for, so a user finds every setting in it after the first run.
class Settings {
public:
  explicit Settings(std::string stem) : stem_(std::move(stem)), file_(stem_ + ".xml") {
    try {
      text_ = hvcfg::loadConfig(file_);
    } catch (const std::exception&) {
      missing_ = true;  // written by save() with the defaults
    }
  }
  // The attribute's value as a number (decimal or 0x hex), or `fallback`.
  uint64_t number(const char* name, uint64_t fallback) {
    const std::string value = attr(name);
    char* end = nullptr;
    const uint64_t n = value.empty() ? 0 : std::strtoull(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0') {
      remember(name, std::to_string(fallback));
      return fallback;
    }
    return n;
  }
  std::string text(const char* name, const std::string& fallback) {
    const std::string value = attr(name);
    if (value.empty()) {
      remember(name, fallback);
      return fallback;
    }
    return value;
  }
  // Writes the file when it was missing; the error text when that failed.
  std::string save() {
    if (!missing_) return {};
    try {
      hvcfg::saveConfig(file_, "<?xml version=\"1.0\"?>\n<" + stem_ + defaults_ + "/>\n");
    } catch (const std::exception& ex) {
      return ex.what();
    }
    return {};
  }
  const std::string& file() const { return file_; }

private:
  // Finds ` name="value"`; values hold no quotes or entities in these files.
  std::string attr(const char* name) const {
    const std::string key = std::string(" ") + name + "=\"";
    const auto at = text_.find(key);
    if (at == std::string::npos) return {};
    const auto begin = at + key.size();
    const auto end = text_.find('"', begin);
    return end == std::string::npos ? std::string() : text_.substr(begin, end - begin);
  }
  void remember(const char* name, const std::string& value) {
    defaults_ += std::string(" ") + name + "=\"" + value + "\"";
  }

  std::string stem_;
  std::string file_;
  std::string text_;
  std::string defaults_;
  bool missing_ = false;
};

// ---- talking to the core ---------------------------------------------------
// The callback and this plugin's identifier, set in Load.
struct Core {
  hv::core::EventCallback callback = nullptr;
  uint32_t identifier = hv::core::kNoDevice;

  int send(hv::core::EventParms& e) const { return callback(&e, nullptr); }

  // A log line at `level` (hv::core LogLevel values: 0 debug, 25 info, 50
  // warning, 75 error), printed on the console and handed to the log plugin.
  // printf-style; lines longer than 512 bytes are cut.
  __attribute__((format(printf, 3, 4))) void log(int level, const char* format, ...) const {
    char text[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0 || callback == nullptr) return;
    hv::core::EventParms e = hv::core::makeEvent();
    e.type = hv::core::kLog;
    e.flags = hv::core::kLive | hv::core::kLogPrint;
    e.deviceId = identifier;
    e.param = level;
    e.data = text;
    e.length = static_cast<uint32_t>(n < int(sizeof text) ? n : int(sizeof text) - 1);
    send(e);
  }

  // Gives back a payload this plugin kept (OnEvent answered 1).
  void release(const char* payload) const {
    hv::core::EventParms e = hv::core::makeEvent();
    e.type = hv::core::kDecref;
    e.deviceId = identifier;
    e.data = payload;
    send(e);
  }
};

inline constexpr int kInfo = 25;
inline constexpr int kWarning = 50;
inline constexpr int kError = 75;

}  // namespace sample
