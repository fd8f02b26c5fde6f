// StatusPI's feed: the last five minutes of samples, the plugin table, the
// last alarms and warning/error lines and the cameras' still pictures, as the
// JSON document the page polls. Server thread only; it depends on the SDK
// headers and sample.h.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <hvcore/event.h>
#include <hvcore/memstats.h>
#include <hvcore/status.h>

#include "sample.h"

namespace status {

// The kinds the page plots, in its order.
inline constexpr unsigned kKinds = 6;
inline constexpr const char* kKindNames[kKinds] = {"video", "audio", "alarm", "log", "configuration", "other"};
inline constexpr unsigned kindOf(uint32_t type) noexcept {
  switch (type) {
    case hv::core::kVideo: return 0;
    case hv::core::kAudio: return 1;
    case hv::core::kAlarm: return 2;
    case hv::core::kLog: return 3;
    case hv::core::kConfig: return 4;
    default: return 5;
  }
}

inline constexpr unsigned kHistorySeconds = 300;
inline constexpr unsigned kLastTexts = 20;
inline constexpr std::size_t kTextBytes = 400;  // longer texts are cut
inline constexpr std::size_t kTopHolders = 5;
inline constexpr std::size_t kMaxStills = 32;  // cameras shown; the longest silent one makes room

// Everything read at one tick; totals as counted, the feed takes differences.
struct Reading {
  uint64_t timeMs = 0;
  std::array<uint32_t, kKinds> events{};
  uint32_t bytes = 0;
  uint32_t missed = 0;
  hv::core::CoreStatus core{};
  uint32_t blocks = 0, blockBytes = 0;
  std::array<uint32_t, 256> refs{};
};

// The length of the whole, shortest-form UTF-8 sequence of a character
// beyond ASCII starting at text[i]; 0 when the bytes there are none (a stray
// or overlong lead, a cut sequence, a surrogate, beyond U+10FFFF).
inline std::size_t utf8Sequence(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  const std::size_t n = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > text.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) return 0;
  }
  const auto c1 = static_cast<unsigned char>(text[i + 1]);
  if (n == 3 && ((c == 0xe0 && c1 < 0xa0) || (c == 0xed && c1 >= 0xa0))) return 0;  // overlong, surrogates
  if (n == 4 && ((c == 0xf0 && c1 < 0x90) || (c == 0xf4 && c1 >= 0x90))) return 0;  // overlong, beyond U+10FFFF
  return n;
}

// A JSON string literal of `text`, cut at `limit` bytes. Control characters
// and the characters HTML gives meaning to are escaped too, so that the text
// stays text wherever the page puts it; bytes that are not UTF-8 become U+FFFD.
inline void appendJsonString(std::string& out, std::string_view text, std::size_t limit = kTextBytes) {
  if (text.size() > limit) text = text.substr(0, limit);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'' || c == 0x7f) {
      char u[8];
      std::snprintf(u, sizeof u, "\\u%04x", c);
      out += u;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A whole, shortest-form UTF-8 sequence is copied; anything else is replaced.
      if (const std::size_t n = utf8Sequence(text, i); n != 0) {
        out.append(text.substr(i, n));
        i += n - 1;
      } else {
        out += "\\ufffd";
      }
    }
  }
  out += '"';
}

// The value of attribute `name` in the element text `element` (from '<' to
// '>'), with the five predefined entities resolved; empty when absent.
inline std::string xmlAttribute(std::string_view element, std::string_view name) {
  for (std::size_t at = element.find(name); at != std::string_view::npos; at = element.find(name, at + 1)) {
    if (at == 0 || element[at - 1] != ' ' || element.substr(at + name.size(), 2) != "=\"") continue;
    const std::size_t begin = at + name.size() + 2;
    const std::size_t end = element.find('"', begin);
    if (end == std::string_view::npos) return {};
    std::string value;
    const std::string_view raw = element.substr(begin, end - begin);
    for (std::size_t i = 0; i < raw.size(); ++i) {
      static constexpr std::pair<std::string_view, char> kEntities[] = {
          {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
      bool replaced = false;
      for (const auto& [entity, c] : kEntities) {
        if (raw.substr(i, entity.size()) == entity) {
          value += c;
          i += entity.size() - 1;
          replaced = true;
          break;
        }
      }
      if (!replaced) value += raw[i];
    }
    return value;
  }
  return {};
}

// One row of the plugin table, from a Plugin record of the configuration document.
struct PluginRow {
  long long id = 0;  // as the record gives it: plugin id * 65536, the core's id, or 1.. for a failed plugin
  std::string file;
  std::string loadMs, openMs, code;
  bool failed = false;
  unsigned pluginId() const { return id > 0 && id >= 65536 ? static_cast<unsigned>((id >> 16) & 0xff) : 0u; }
};

// The Plugin records of a configuration document, in order; empty when it has none.
inline std::vector<PluginRow> pluginRows(std::string_view doc) {
  std::vector<PluginRow> rows;
  for (std::size_t at = doc.find("<Plugin "); at != std::string_view::npos; at = doc.find("<Plugin ", at + 1)) {
    const std::size_t end = doc.find('>', at);
    if (end == std::string_view::npos) break;
    const std::string_view element = doc.substr(at, end - at + 1);
    PluginRow row;
    row.id = std::strtoll(xmlAttribute(element, "ID").c_str(), nullptr, 10);
    row.file = xmlAttribute(element, "Filename");
    row.loadMs = xmlAttribute(element, "LoadTimeMs");
    row.openMs = xmlAttribute(element, "OpenTimeMs");
    row.code = xmlAttribute(element, "OpenCode");
    // Failed plugins are numbered from 1; loaded ones carry their plugin id times 65536.
    row.failed = row.id > 0 && row.id < 65536;
    rows.push_back(std::move(row));
  }
  return rows;
}

// One second of the feed: rates per second over the second, the rest as read.
struct Sample {
  uint64_t seq = 0, timeMs = 0;
  std::array<double, kKinds> events{};
  double bytes = 0, throttled = 0, searches = 0, searchResults = 0, searchBytes = 0;
  double ipcRequests = 0, ipcResults = 0, ipcBytes = 0;
  uint64_t limit = 0;
  uint32_t queue = 0, slowestUs = 0, slowestId = 0, resident = 0, lowMemory = 0;
  uint32_t blocks = 0, blockBytes = 0;
};

// A column of the feed's sample rows: its name in "fields" and its value,
// either a count printed as an integer or a rate printed with one decimal.
struct Column {
  const char* name;
  uint64_t (*count)(const Sample&);  // null for a rate
  double (*rate)(const Sample&);     // null for a count
};
constexpr Column countColumn(const char* name, uint64_t (*count)(const Sample&)) { return {name, count, nullptr}; }
constexpr Column rateColumn(const char* name, double (*rate)(const Sample&)) { return {name, nullptr, rate}; }
template <unsigned Kind>
double eventRate(const Sample& s) {
  return s.events[Kind];
}

// The rows' columns, in their order; the page finds them by name, but keeps
// seq and time first.
inline constexpr Column kColumns[] = {
    countColumn("seq", [](const Sample& s) -> uint64_t { return s.seq; }),
    countColumn("time", [](const Sample& s) -> uint64_t { return s.timeMs; }),
    rateColumn(kKindNames[0], eventRate<0>),
    rateColumn(kKindNames[1], eventRate<1>),
    rateColumn(kKindNames[2], eventRate<2>),
    rateColumn(kKindNames[3], eventRate<3>),
    rateColumn(kKindNames[4], eventRate<4>),
    rateColumn(kKindNames[5], eventRate<5>),
    rateColumn("bytes", [](const Sample& s) { return s.bytes; }),
    countColumn("queue", [](const Sample& s) -> uint64_t { return s.queue; }),
    countColumn("slowestUs", [](const Sample& s) -> uint64_t { return s.slowestUs; }),
    countColumn("slowestId", [](const Sample& s) -> uint64_t { return s.slowestId; }),
    countColumn("resident", [](const Sample& s) -> uint64_t { return s.resident; }),
    countColumn("limit", [](const Sample& s) -> uint64_t { return s.limit; }),
    countColumn("lowMemory", [](const Sample& s) -> uint64_t { return s.lowMemory; }),
    rateColumn("throttled", [](const Sample& s) { return s.throttled; }),
    countColumn("blocks", [](const Sample& s) -> uint64_t { return s.blocks; }),
    countColumn("blockBytes", [](const Sample& s) -> uint64_t { return s.blockBytes; }),
    rateColumn("searches", [](const Sample& s) { return s.searches; }),
    rateColumn("searchResults", [](const Sample& s) { return s.searchResults; }),
    rateColumn("searchBytes", [](const Sample& s) { return s.searchBytes; }),
    rateColumn("ipcRequests", [](const Sample& s) { return s.ipcRequests; }),
    rateColumn("ipcResults", [](const Sample& s) { return s.ipcResults; }),
    rateColumn("ipcBytes", [](const Sample& s) { return s.ipcBytes; }),
};

// A column's position in a row, by its name; past the end when there is none.
constexpr std::size_t columnOf(std::string_view name) {
  std::size_t i = 0;
  while (i < std::size(kColumns) && kColumns[i].name != name) ++i;
  return i;
}

class Feed {
public:
  // A kept text: an alarm, a warning or error line, or a configuration document.
  void take(uint32_t type, int32_t level, unsigned from, std::string_view text, uint64_t timeMs) {
    if (type == hv::core::kConfig) {
      // Only the core's whole document lists every plugin; a delta (a
      // plugin's log level, say) would leave a table of one row.
      if (from != 0 || text.find("TotalLoadTimeMs=") == std::string_view::npos) return;
      plugins_ = pluginRows(text);
      return;
    }
    auto& list = type == hv::core::kAlarm ? alarms_ : lines_;
    list.push_back(Text{timeMs, from, level, std::string(text.substr(0, kTextBytes))});
    if (list.size() > kLastTexts) list.pop_front();
  }

  // A camera's still picture, the last one of each camera kept.
  void takeStill(sample::Still still) {
    auto same = std::find_if(stills_.begin(), stills_.end(),
                             [&](const sample::Still& s) { return s.camera == still.camera; });
    if (same == stills_.end() && stills_.size() == kMaxStills) {
      same = std::min_element(stills_.begin(), stills_.end(),
                              [](const sample::Still& a, const sample::Still& b) { return a.timeMs < b.timeMs; });
    }
    if (same != stills_.end()) {
      *same = std::move(still);
    } else {
      stills_.push_back(std::move(still));
    }
    std::sort(stills_.begin(), stills_.end(),
              [](const sample::Still& a, const sample::Still& b) { return a.camera < b.camera; });
  }
  // The camera's last still, or null.
  const sample::Still* still(uint32_t camera) const {
    for (const sample::Still& s : stills_)
      if (s.camera == camera) return &s;
    return nullptr;
  }

  // A tick's reading: the differences to the previous one become a sample.
  void add(const Reading& r) {
    if (!previous_) {
      previous_ = r;
      return;
    }
    const Reading& p = *previous_;
    Sample s;
    s.seq = ++seq_;
    s.timeMs = r.timeMs;
    const double seconds = r.timeMs > p.timeMs ? double(r.timeMs - p.timeMs) / 1000.0 : 1.0;
    auto rate = [&](uint32_t now, uint32_t before) { return double(uint32_t(now - before)) / seconds; };
    for (unsigned i = 0; i < kKinds; ++i) s.events[i] = rate(r.events[i], p.events[i]);
    s.bytes = rate(r.bytes, p.bytes);
    const auto& c = r.core;
    const auto& pc = p.core;
    s.queue = c.queueDepth;
    s.slowestUs = c.slowestDeliveryUs;
    s.slowestId = c.slowestPluginId;
    s.resident = c.residentBytes;
    s.limit = uint64_t(c.throttleLimitKiB) * 1024;
    s.lowMemory = c.lowMemory;
    s.throttled = rate(c.throttledVideo + c.throttledAudio, pc.throttledVideo + pc.throttledAudio);
    s.blocks = r.blocks;
    s.blockBytes = r.blockBytes;
    s.searches = rate(c.searchRequests, pc.searchRequests);
    s.searchResults = rate(c.searchResults, pc.searchResults);
    s.searchBytes = rate(c.searchResultBytes, pc.searchResultBytes);
    s.ipcRequests = rate(c.ipcRequests, pc.ipcRequests);
    s.ipcResults = rate(c.ipcResults, pc.ipcResults);
    s.ipcBytes = rate(c.ipcResultBytes, pc.ipcResultBytes);
    samples_.push_back(s);
    if (samples_.size() > kHistorySeconds) samples_.pop_front();
    previous_ = r;
  }

  // The feed document: samples after sequence number `after=N` in `query`
  // (all of them without), the current tables and lists.
  std::string json(std::string_view query) const {
    uint64_t after = 0;
    if (query.substr(0, 6) == "after=") {
      for (char ch : query.substr(6)) {
        if (ch < '0' || ch > '9' || after > 1'000'000'000'000ull) break;
        after = after * 10 + unsigned(ch - '0');
      }
    }
    std::string out;
    out.reserve(4096 + 160 * samples_.size());
    out += "{\"seq\":" + std::to_string(seq_) + ",\"fields\":[";
    for (const Column& c : kColumns) {
      if (&c != kColumns) out += ',';
      out += '"';
      out += c.name;
      out += '"';
    }
    out += "],\"samples\":[";
    const char* comma = "";
    for (const Sample& s : samples_) {
      if (s.seq <= after) continue;
      out += comma;
      out += '[';
      for (const Column& c : kColumns) {
        if (&c != kColumns) out += ',';
        char cell[32];
        if (c.rate != nullptr) {
          std::snprintf(cell, sizeof cell, "%.1f", c.rate(s));
        } else {
          std::snprintf(cell, sizeof cell, "%llu", static_cast<unsigned long long>(c.count(s)));
        }
        out += cell;
      }
      out += ']';
      comma = ",";
    }
    out += "]";
    appendLast(out);
    out += "}";
    return out;
  }

  std::size_t samples() const { return samples_.size(); }
  // The plugin table of the core's last whole configuration document.
  const std::vector<PluginRow>& plugins() const { return plugins_; }

private:
  struct Text {
    uint64_t timeMs;
    unsigned from;
    int level;
    std::string text;
  };

  // A plugin id's name: its file's stem in the plugin table, "Core" for 0.
  std::string nameOf(unsigned id) const {
    if (id == 0) return "Core";
    for (const PluginRow& row : plugins_) {
      if (!row.failed && row.pluginId() == id) return row.file.substr(0, row.file.find('.'));
    }
    char text[16];
    std::snprintf(text, sizeof text, "%02x", id);
    return text;
  }

  // The holders, the plugin table, the texts and the latest core figures.
  void appendLast(std::string& out) const {
    const Reading* r = previous_ ? &*previous_ : nullptr;
    out += ",\"holders\":[";
    if (r != nullptr) {
      hvmem::Holder top[kTopHolders];
      const std::size_t n = hvmem::topHolders([r](unsigned id) { return r->refs[id]; }, top, kTopHolders);
      for (std::size_t i = 0; i < n; ++i) {
        out += i == 0 ? "" : ",";
        out += "{\"id\":" + std::to_string(top[i].pluginId) + ",\"name\":";
        appendJsonString(out, nameOf(top[i].pluginId));
        out += ",\"refs\":" + std::to_string(top[i].references) + "}";
      }
    }
    out += "],\"plugins\":[";
    const char* comma = "";
    for (const PluginRow& row : plugins_) {
      out += comma;
      out += "{\"id\":" + std::to_string(row.id) + ",\"pluginId\":" + std::to_string(row.pluginId()) + ",\"file\":";
      appendJsonString(out, row.file);
      out += ",\"failed\":" + std::string(row.failed ? "true" : "false") + ",\"loadMs\":";
      appendJsonString(out, row.loadMs);
      out += ",\"openMs\":";
      appendJsonString(out, row.openMs);
      out += ",\"code\":";
      appendJsonString(out, row.code);
      const bool core = row.id == INT32_MIN;
      const uint32_t refs = r != nullptr && (core || (!row.failed && row.pluginId() != 0))
                                ? r->refs[core ? 0 : row.pluginId()]
                                : 0;
      out += ",\"refs\":" + std::to_string(refs);
      // Only plugins get deliveries; a core older than the figures leaves them out.
      const bool timed = r != nullptr && !core && !row.failed && row.pluginId() != 0 &&
                         r->core.size >= offsetof(hv::core::CoreStatus, pluginRefusedReleases);
      out += ",\"callUsPerSecond\":" + std::to_string(timed ? r->core.pluginCallUsPerSecond[row.pluginId()] : 0);
      out += ",\"slowestCallUs\":" + std::to_string(timed ? r->core.pluginSlowestCallUs[row.pluginId()] : 0) + "}";
      comma = ",";
    }
    out += "]";
    appendTexts(out, "alarms", alarms_);
    appendTexts(out, "lines", lines_);
    out += ",\"stills\":[";
    for (const sample::Still& s : stills_) {
      char row[128];
      std::snprintf(row, sizeof row, "%s{\"camera\":\"%08x\",\"time\":%llu,\"width\":%u,\"height\":%u}",
                    &s == stills_.data() ? "" : ",", s.camera, static_cast<unsigned long long>(s.timeMs), s.width,
                    s.height);
      out += row;
    }
    out += "]";
    out += ",\"missed\":" + std::to_string(r != nullptr ? r->missed : 0);
    out += ",\"episodes\":" + std::to_string(r != nullptr ? r->core.lowMemoryEpisodes : 0);
    out += ",\"throttling\":" + std::to_string(r != nullptr ? r->core.throttling : 0);
  }

  void appendTexts(std::string& out, const char* name, const std::deque<Text>& list) const {
    out += ",\"" + std::string(name) + "\":[";
    const char* comma = "";
    // Newest first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      out += comma;
      out += "{\"time\":" + std::to_string(it->timeMs) + ",\"level\":" + std::to_string(it->level) + ",\"from\":";
      appendJsonString(out, nameOf(it->from));
      out += ",\"text\":";
      appendJsonString(out, it->text);
      out += "}";
      comma = ",";
    }
    out += "]";
  }

  std::optional<Reading> previous_;
  std::deque<Sample> samples_;
  uint64_t seq_ = 0;
  std::deque<Text> alarms_, lines_;
  std::vector<PluginRow> plugins_;
  std::vector<sample::Still> stills_;  // by camera
};

}  // namespace status
