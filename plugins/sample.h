// The demo's own agreements, beyond the SDK: the formats the camera, the
// storage and the viewer share, and the documents ClipPI and the status page
// exchange. Everything else the samples use is the SDK's.
//
// Copy this file with a sample; nothing in it is part of the SDK.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <hvcore/xml_reader.h>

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
  uint32_t magic;     // kSpanMagic
  uint32_t deviceId;  // the camera: the deviceId of its live video; 0 for any
  uint64_t fromMs;  // inclusive, wall clock milliseconds
  uint64_t toMs;    // inclusive
};
inline constexpr uint32_t kSpanMagic = 0x4e415053;  // "SPAN"
// After the last frame the storage sends one stored video record without
// payload: the end of the results, `param` holding how many frames it sent.
// StorePI answers any request (with the named camera's frames when it names
// one); DiskStorePI keeps cameras apart and answers only requests that name one.

// A clip request from the parent to ClipPI: a result packet (<hvcore/ipc.h>)
// with this packetKind, replyTag naming ClipPI's plugin id, and the text
// "CAMERA FROM TO" as its body (the forms are in ClipPI/clip_request.h).
inline constexpr unsigned kClipPluginId = 0x37;
inline constexpr uint32_t kClipRequestKind = 0x50494c43;  // "CLIP"

// ---- between ClipPI and the status page ------------------------------------
// A still picture: an analytic record (flags kLive | kXmlPayload) from ClipPI,
// one per camera every few seconds while the camera sends video: its latest
// key frame as a small JPEG, in base64:
//   <Still Camera="00350000" Time="1797561000000" Width="320" Height="180">/9j/4AAQ...</Still>
// Camera is the deviceId of the camera's video in hex, Time the key frame's
// wall clock in epoch milliseconds.
//
// A clip request from another plugin: an alarm record (kLive | kXmlPayload),
// so that whatever lists the box's alarms shows who asked for which clip:
//   <Alarm Type="ClipRequest" Source="StatusPI" Camera="00350000" From="1797560970000" To="1797561000000"/>
// ClipPI tells of every clip it writes, whoever asked, with
//   <Alarm Type="ClipWritten" Source="ClipPI" Camera="00350000" File="<name>.mp4" Seconds="30.0"/>

inline constexpr std::string_view kStillStart = "<Still ";

inline std::string base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    uint32_t v = uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kDigits[v >> 18];
    out += kDigits[(v >> 12) & 63];
    out += n > 1 ? kDigits[(v >> 6) & 63] : '=';
    out += n > 2 ? kDigits[v & 63] : '=';
  }
  return out;
}

// The bytes of base64 text; none when it is not whole, padded base64.
inline std::optional<std::string> unbase64(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    const int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    if (pad == 1 && text[i + 2] == '=') return std::nullopt;  // "x=y=" is no padding
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = k >= 4 - pad ? 0 : value(text[i + k]);
      if (d < 0) return std::nullopt;
      v = v << 6 | uint32_t(d);
    }
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// A whole number in an attribute, decimal or (base 16) hex; none when the
// element has no such attribute or it holds anything else.
inline std::optional<uint64_t> numberAttribute(const hv::core::XmlElement& e, std::string_view name,
                                               int base = 10) {
  const std::string* text = e.find(name);
  if (text == nullptr) return std::nullopt;
  uint64_t v = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, v, base);
  if (error != std::errc() || stop != end || text->empty()) return std::nullopt;
  return v;
}

struct Still {
  uint32_t camera = 0;
  uint64_t timeMs = 0;
  unsigned width = 0, height = 0;
  std::string jpeg;
};

inline std::string stillDocument(const Still& s) {
  char head[160];
  std::snprintf(head, sizeof head, "<Still Camera=\"%08x\" Time=\"%llu\" Width=\"%u\" Height=\"%u\">", s.camera,
                static_cast<unsigned long long>(s.timeMs), s.width, s.height);
  return head + base64(s.jpeg) + "</Still>";
}

// A still document read back; none when it is not a whole one.
inline std::optional<Still> parseStill(std::string_view xml) {
  const auto doc = hv::core::readXml(xml);
  if (!doc || doc->name != "Still") return std::nullopt;
  const auto camera = numberAttribute(*doc, "Camera", 16);
  const auto time = numberAttribute(*doc, "Time");
  const auto width = numberAttribute(*doc, "Width");
  const auto height = numberAttribute(*doc, "Height");
  if (!camera || *camera > UINT32_MAX || !time || !width || !height) return std::nullopt;
  auto jpeg = unbase64(doc->text);
  if (!jpeg || jpeg->empty()) return std::nullopt;
  return Still{uint32_t(*camera), *time, unsigned(*width), unsigned(*height), std::move(*jpeg)};
}

inline std::string clipRequestAlarm(std::string_view source, uint32_t camera, uint64_t fromMs, uint64_t toMs) {
  char text[200];
  std::snprintf(text, sizeof text,
                "<Alarm Type=\"ClipRequest\" Source=\"%.*s\" Camera=\"%08x\" From=\"%llu\" To=\"%llu\"/>",
                static_cast<int>(source.size() < 64 ? source.size() : 64), source.data(), camera,
                static_cast<unsigned long long>(fromMs), static_cast<unsigned long long>(toMs));
  return text;
}

// A clip request alarm as ClipPI's request text ("CAMERA FROM TO", the
// camera in hex, the times in epoch ms): none for any other alarm, empty for
// a clip request without its three numbers.
inline std::optional<std::string> clipRequestText(std::string_view alarm) {
  const auto doc = hv::core::readXml(alarm);
  if (!doc || doc->name != "Alarm" || doc->attr("Type") != "ClipRequest") return std::nullopt;
  const auto camera = numberAttribute(*doc, "Camera", 16);
  const auto from = numberAttribute(*doc, "From");
  const auto to = numberAttribute(*doc, "To");
  if (!camera || *camera > UINT32_MAX || !from || !to) return std::string();
  char text[64];
  std::snprintf(text, sizeof text, "0x%08llx %llu %llu", static_cast<unsigned long long>(*camera),
                static_cast<unsigned long long>(*from), static_cast<unsigned long long>(*to));
  return std::string(text);
}

}  // namespace sample
