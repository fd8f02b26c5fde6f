// The text of a clip request, "CAMERA FROM TO", separated by blanks:
//   CAMERA  a decimal number below 65536: the index of one of CameraPlugin's
//           cameras (0 is its first); anything else is a deviceId in hex as
//           the console prints it (00350001, 0x350001)
//   FROM/TO "now"; "-30s", "-5m", "-1h", "-500ms" (before the request
//           arrived); epoch milliseconds (all digits); or a UTC time in ISO
//           8601, 2026-12-18T02:30:00Z or with .mmm (the Z may be left out)
// FROM must not be after TO. Plain C++, so that the parser is tested without
// GStreamer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>

namespace sample {

struct ClipRequest {
  uint32_t deviceId = 0;
  uint64_t fromMs = 0, toMs = 0;
};

inline bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Empty when `text` is a time; `nowMs` is the wall clock the relative forms count back from.
inline std::string parseClipTime(const std::string& text, uint64_t nowMs, uint64_t& ms) {
  if (text == "now") {
    ms = nowMs;
    return {};
  }
  if (text.size() > 1 && text[0] == '-') {
    size_t digits = 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    const std::string unit = text.substr(digits);
    const std::string number = text.substr(1, digits - 1);
    uint64_t scale = 0;
    if (unit == "ms") scale = 1;
    else if (unit == "s") scale = 1000;
    else if (unit == "m") scale = 60000;
    else if (unit == "h") scale = 3600000;
    if (scale == 0 || number.empty() || number.size() > 9) return "\"" + text + "\": a relative time is -N followed by ms, s, m or h";
    const uint64_t back = std::stoull(number) * scale;
    if (back > nowMs) return "\"" + text + "\" is before 1970";
    ms = nowMs - back;
    return {};
  }
  if (allDigits(text)) {
    if (text.size() > 15) return "\"" + text + "\": too large for epoch milliseconds";
    ms = std::stoull(text);
    return {};
  }
  int y, mo, d, h, mi, s, n = 0;
  std::tm t{};
  const int fields = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &s, &n);
  if (fields == 6) {
    std::string rest = text.substr(static_cast<size_t>(n));
    int msPart = 0;
    if (!rest.empty() && rest[0] == '.') {
      size_t i = 1;
      int scale = 100;
      while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
        msPart += (rest[i] - '0') * scale;
        scale /= 10;
        ++i;
      }
      if (i == 1) rest = "?";
      else rest = rest.substr(i);
    }
    const bool valid = mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h <= 23 && mi <= 59 && s <= 60 && y >= 1970;
    if (valid && (rest.empty() || rest == "Z")) {
      t.tm_year = y - 1900;
      t.tm_mon = mo - 1;
      t.tm_mday = d;
      t.tm_hour = h;
      t.tm_min = mi;
      t.tm_sec = s;
      ms = static_cast<uint64_t>(timegm(&t)) * 1000u + static_cast<uint64_t>(msPart);
      return {};
    }
  }
  return "\"" + text + "\" is not a time (now, -30s, epoch ms or 2026-12-18T02:30:00Z)";
}

// Empty when `text` is a whole request; `cameraPlugin` is the plugin id an index is one of.
inline std::string parseClipRequest(const std::string& text, uint64_t nowMs, unsigned cameraPlugin,
                                    ClipRequest& out) {
  std::istringstream in(text);
  std::string camera, from, to, more;
  if (!(in >> camera >> from >> to) || (in >> more)) return "expected CAMERA FROM TO";
  if (allDigits(camera) && camera.size() <= 5 && std::stoul(camera) < 65536) {
    out.deviceId = ((cameraPlugin & 0xFFu) << 16) | static_cast<uint32_t>(std::stoul(camera));
  } else {
    std::string hex = camera.rfind("0x", 0) == 0 || camera.rfind("0X", 0) == 0 ? camera.substr(2) : camera;
    if (hex.empty() || hex.size() > 8 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
      return "\"" + camera + "\" is neither a camera index nor a deviceId in hex";
    out.deviceId = static_cast<uint32_t>(std::stoul(hex, nullptr, 16));
    if ((out.deviceId >> 16) == 0) return "deviceId " + camera + " names no plugin";
  }
  if (std::string e = parseClipTime(from, nowMs, out.fromMs); !e.empty()) return e;
  if (std::string e = parseClipTime(to, nowMs, out.toMs); !e.empty()) return e;
  if (out.fromMs > out.toMs) return "FROM is after TO";
  return {};
}

inline std::string hex8(uint32_t v) {
  char s[9];
  std::snprintf(s, sizeof s, "%08x", v);
  return s;
}

// "2026-12-18T02:30:00.250Z"; `compact` leaves out what a file name should not hold.
inline std::string isoTime(uint64_t ms, bool compact = false) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm t{};
  gmtime_r(&seconds, &t);
  char s[64];
  std::snprintf(s, sizeof s, compact ? "%04d%02d%02dT%02d%02d%02d.%03uZ" : "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ",
                t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, unsigned(ms % 1000));
  return s;
}

// The clip's file name without its extension: camera and span.
inline std::string clipSpanName(const ClipRequest& r) {
  return hex8(r.deviceId) + "_" + isoTime(r.fromMs, true) + "_" + isoTime(r.toMs, true);
}

}  // namespace sample
