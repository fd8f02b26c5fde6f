// StatusPI's metrics: the same readings the feed takes, as the Prometheus text
// exposition format (version 0.0.4) that GET /metrics answers, so that a
// fleet's monitoring can scrape every box.
//
// Server thread only; it depends on the SDK headers and the feed's and
// nothing else. Producing the text reads only what the server thread already
// holds (the last reading and the plugin table): no lock, and one string
// reserved up front to a size bounded by the number of plugins.
//
// The core's totals and StatusPI's own counts are 32-bit and wrap; a
// Prometheus counter must never go down, so each is kept here as a 64-bit
// running total that adds the unsigned difference between two readings (a
// reading comes every second, long before any of them can wrap twice).
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <hvcore/status.h>

#include "status_feed.h"

namespace status {

inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr std::size_t kLabelNameBytes = 64;  // a plugin's name is cut here

// `text` as a label value: backslash, double quote and line feed escaped, bytes
// that are not UTF-8 replaced by U+FFFD (Prometheus takes UTF-8 only), cut at
// kLabelNameBytes of input. At most three bytes out for each byte in.
inline void appendLabelValue(std::string& out, std::string_view text) {
  if (text.size() > kLabelNameBytes) text = text.substr(0, kLabelNameBytes);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      if (const std::size_t n = utf8Sequence(text, i); n != 0) {
        out.append(text.substr(i, n));
        i += n - 1;
      } else {
        out += "\xef\xbf\xbd";
      }
    }
  }
}

class Metrics {
public:
  // A tick's reading, the same the feed gets.
  void add(const Reading& r) {
    for (unsigned slot = 0; slot < kSlots; ++slot) {
      const uint32_t now = counted(r, slot);
      totals_[slot] += last_ ? uint32_t(now - counted(*last_, slot)) : now;
    }
    for (unsigned f = 0; f < kPluginCounters; ++f) {
      for (unsigned id = 0; id < 256; ++id) {
        const uint32_t now = kPluginCounter[f].field(r.core)[id];
        pluginTotals_[f][id] += last_ ? uint32_t(now - kPluginCounter[f].field(last_->core)[id]) : now;
      }
    }
    last_ = r;
  }

  // The bytes text() may take with `plugins` rows in the plugin table: what it reserves.
  static constexpr std::size_t bound(std::size_t plugins) {
    return kFixedBytes + (plugins + 1) * kPluginFamilies * kSeriesBytes;
  }

  // The exposition; empty before the first reading.
  std::string text(const std::vector<PluginRow>& plugins) const {
    std::string out;
    if (!last_) return out;
    const Reading& r = *last_;
    const hv::core::CoreStatus& c = r.core;
    out.reserve(bound(plugins.size()));

    family(out, "hvcore_records_dispatched_total", "counter",
           "Live records dispatched, by kind (every live record reaches StatusPI).");
    for (unsigned k = 0; k < kKinds; ++k) sample(out, "hvcore_records_dispatched_total", "kind", kKindNames[k], totals_[k]);
    counter(out, "hvcore_dispatched_bytes_total", "Payload bytes of the live records dispatched.", totals_[kBytes]);
    if (covers(c, offsetof(hv::core::CoreStatus, throttledAudio))) {
      family(out, "hvcore_throttled_records_total", "counter",
             "Live video and audio records dropped because memory was low.");
      sample(out, "hvcore_throttled_records_total", "kind", "video", totals_[kThrottledVideo]);
      sample(out, "hvcore_throttled_records_total", "kind", "audio", totals_[kThrottledAudio]);
    }
    if (covers(c, offsetof(hv::core::CoreStatus, lowMemoryEpisodes))) {
      counter(out, "hvcore_low_memory_episodes_total", "Low-memory episodes begun.", totals_[kEpisodes]);
    }
    if (covers(c, offsetof(hv::core::CoreStatus, ipcResultBytes))) {
      counter(out, "hvcore_searches_total", "Searches started.", totals_[kSearches]);
      counter(out, "hvcore_search_cancels_total", "Search cancel requests.", totals_[kSearchCancels]);
      counter(out, "hvcore_search_results_total", "Stored results admitted to searches.", totals_[kSearchResults]);
      counter(out, "hvcore_search_result_bytes_total", "Payload bytes of the search results admitted.",
              totals_[kSearchBytes]);
      counter(out, "hvcore_parent_requests_total", "Requests accepted for the parent.", totals_[kParentRequests]);
      counter(out, "hvcore_parent_answers_total", "Answers from the parent handed to plugins.",
              totals_[kParentAnswers]);
      counter(out, "hvcore_parent_answer_bytes_total", "Bytes of the parent's answers handed to plugins.",
              totals_[kParentBytes]);
    }
    for (unsigned f = 0; f < kPluginCounters; ++f) {
      const PluginCounter& pc = kPluginCounter[f];
      if (!covers(c, pc.offset)) continue;
      family(out, pc.name, "counter", pc.help);
      forEachPlugin(plugins, pc.core, [&](std::string_view name, unsigned id) {
        pluginSample(out, pc.name, name, id);
        number(out, pluginTotals_[f][id]);
      });
    }

    gauge(out, "hvcore_queue_records", "Records waiting in the dispatcher's queue.", c.queueDepth);
    if (covers(c, offsetof(hv::core::CoreStatus, slowestPluginId))) {
      gauge(out, "hvcore_slowest_delivery_seconds", "The longest single delivery of the last whole second.",
            c.slowestDeliveryUs / 1e6);
    }
    if (covers(c, offsetof(hv::core::CoreStatus, lowMemory))) {
      gauge(out, "hvcore_resident_memory_bytes", "The core's resident size at the last check (about every second).",
            c.residentBytes);
      gauge(out, "hvcore_throttle_limit_bytes",
            "Resident size above which live video and audio are dropped; 0 before the first check.",
            uint64_t(c.throttleLimitKiB) * 1024);
      gauge(out, "hvcore_throttling", "1 while the last reading was above the throttling limit, else 0.",
            c.throttling);
      gauge(out, "hvcore_low_memory", "1 during a low-memory episode, else 0.", c.lowMemory);
    }
    gauge(out, "hvcore_live_payload_blocks", "Event payload blocks alive.", r.blocks);
    gauge(out, "hvcore_live_payload_bytes", "Bytes of the event payload blocks alive.", r.blockBytes);
    family(out, "hvcore_plugin_references", "gauge", "Event payload references each plugin holds (Core: the queue's).");
    forEachPlugin(plugins, true, [&](std::string_view name, unsigned id) {
      pluginSample(out, "hvcore_plugin_references", name, id);
      number(out, uint64_t{r.refs[id]});
    });
    if (covers(c, offsetof(hv::core::CoreStatus, pluginSlowestCallUs) + 255 * 4)) {
      family(out, "hvcore_plugin_call_time_ratio", "gauge",
             "Share of the dispatcher's time spent in the plugin's calls over the core's last window of a few "
             "seconds (seconds per second).");
      forEachPlugin(plugins, false, [&](std::string_view name, unsigned id) {
        pluginSample(out, "hvcore_plugin_call_time_ratio", name, id);
        number(out, c.pluginCallUsPerSecond[id] / 1e6);
      });
      family(out, "hvcore_plugin_slowest_call_seconds", "gauge", "The plugin's slowest delivery of about the last minute.");
      forEachPlugin(plugins, false, [&](std::string_view name, unsigned id) {
        pluginSample(out, "hvcore_plugin_slowest_call_seconds", name, id);
        number(out, c.pluginSlowestCallUs[id] / 1e6);
      });
    }
    unsigned loaded = 0, failed = 0;
    for (const PluginRow& row : plugins) {
      if (row.failed) {
        ++failed;
      } else if (row.pluginId() != 0) {
        ++loaded;
      }
    }
    family(out, "hvcore_plugins", "gauge", "Plugins in the core's plugin table: loaded, and failed to load.");
    sample(out, "hvcore_plugins", "state", "loaded", loaded);
    sample(out, "hvcore_plugins", "state", "failed", failed);
    return out;
  }

private:
  // StatusPI's own counts and the core's totals, each a slot of totals_.
  enum Slot : unsigned {
    kBytes = kKinds,  // slots 0 .. kKinds-1: records by kind
    kThrottledVideo,
    kThrottledAudio,
    kEpisodes,
    kSearches,
    kSearchCancels,
    kSearchResults,
    kSearchBytes,
    kParentRequests,
    kParentAnswers,
    kParentBytes,
    kSlots
  };
  static uint32_t counted(const Reading& r, unsigned slot) {
    const hv::core::CoreStatus& c = r.core;
    switch (slot) {
      case kBytes: return r.bytes;
      case kThrottledVideo: return c.throttledVideo;
      case kThrottledAudio: return c.throttledAudio;
      case kEpisodes: return c.lowMemoryEpisodes;
      case kSearches: return c.searchRequests;
      case kSearchCancels: return c.searchCancels;
      case kSearchResults: return c.searchResults;
      case kSearchBytes: return c.searchResultBytes;
      case kParentRequests: return c.ipcRequests;
      case kParentAnswers: return c.ipcResults;
      case kParentBytes: return c.ipcResultBytes;
      default: return r.events[slot];
    }
  }

  // The faults the core counts by plugin id.
  struct PluginCounter {
    const char* name;
    const char* help;
    std::size_t offset;  // of the field in CoreStatus: exported when the core fills it
    bool core;           // whether the core's own row (id 0) has a series
    const uint32_t* (*field)(const hv::core::CoreStatus&);
  };
  static constexpr unsigned kPluginCounters = 4;
  static constexpr PluginCounter kPluginCounter[kPluginCounters] = {
      {"hvcore_plugin_refused_releases_total",
       "Releases of a payload the core refused (a second release); Core: its own, refused because a plugin gave "
       "the reference back as well.",
       offsetof(hv::core::CoreStatus, pluginRefusedReleases), true,
       [](const hv::core::CoreStatus& c) -> const uint32_t* { return c.pluginRefusedReleases; }},
      {"hvcore_plugin_exceptions_total", "Exceptions that escaped the plugin's entry points or threads.",
       offsetof(hv::core::CoreStatus, pluginExceptions), false,
       [](const hv::core::CoreStatus& c) -> const uint32_t* { return c.pluginExceptions; }},
      {"hvcore_plugin_stalls_total",
       "Times the dispatcher was held in one of the plugin's calls for over a second or behind a deep queue.",
       offsetof(hv::core::CoreStatus, pluginStalls), false,
       [](const hv::core::CoreStatus& c) -> const uint32_t* { return c.pluginStalls; }},
      {"hvcore_plugin_slow_episodes_total", "Episodes in which the plugin's calls took too much of the dispatcher's time.",
       offsetof(hv::core::CoreStatus, pluginSlowEpisodes), false,
       [](const hv::core::CoreStatus& c) -> const uint32_t* { return c.pluginSlowEpisodes; }},
  };

  // Families with a series per plugin, and the bytes of one such series at
  // most: the longest name, the labels with a name of kLabelNameBytes
  // escaped, a value. What does not depend on the plugins fits in kFixedBytes.
  static constexpr std::size_t kPluginFamilies = kPluginCounters + 3;
  static constexpr std::size_t kSeriesBytes = 48 + 24 + 3 * kLabelNameBytes + 32;
  static constexpr std::size_t kFixedBytes = 8192;

  static bool covers(const hv::core::CoreStatus& c, std::size_t offset) { return c.size >= offset + 4; }

  // The core's own row, then each loaded plugin's, named by its file's stem.
  template <class Each>
  static void forEachPlugin(const std::vector<PluginRow>& plugins, bool withCore, Each each) {
    if (withCore) each("Core", 0);
    for (const PluginRow& row : plugins) {
      if (row.failed || row.pluginId() == 0) continue;
      const std::string_view file = row.file;
      each(file.substr(0, file.find('.')), row.pluginId());
    }
  }

  static void family(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
  }
  static void number(std::string& out, uint64_t value) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
    out += '\n';
  }
  static void number(std::string& out, double value) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    out.append(text, end);
    out += '\n';
  }
  static void sample(std::string& out, const char* name, const char* label, const char* value, uint64_t n) {
    out += name;
    out += '{';
    out += label;
    out += "=\"";
    out += value;
    out += "\"} ";
    number(out, n);
  }
  // The series' name and labels, up to its value.
  static void pluginSample(std::string& out, const char* name, std::string_view plugin, unsigned id) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += name;
    out += "{plugin=\"";
    appendLabelValue(out, plugin);
    // In hex, as the console and the log name plugins ("32:StorePI").
    out += "\",id=\"";
    out += kHex[(id >> 4) & 0xf];
    out += kHex[id & 0xf];
    out += "\"} ";
  }
  template <class Value>
  static void counter(std::string& out, const char* name, const char* help, Value value) {
    family(out, name, "counter", help);
    out += name;
    out += ' ';
    number(out, value);
  }
  template <class Value>
  static void gauge(std::string& out, const char* name, const char* help, Value value) {
    family(out, name, "gauge", help);
    out += name;
    out += ' ';
    if constexpr (std::is_floating_point_v<Value>) {
      number(out, value);
    } else {
      number(out, uint64_t(value));
    }
  }

  std::optional<Reading> last_;
  std::array<uint64_t, kSlots> totals_{};
  std::array<std::array<uint64_t, 256>, kPluginCounters> pluginTotals_{};
};

}  // namespace status
