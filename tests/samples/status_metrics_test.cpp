// StatusPI's Prometheus exposition from fixed readings, without a core: every
// family with its type and value, counters that keep rising across the
// 32-bit wrap of the totals they come from, label values escaped, failed
// plugins left out, a core that fills an older snapshot, and the size bound.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "status_metrics.h"

namespace {

// The exposition's samples by series ("name{labels}") and its families' types,
// checking on the way that every sample's family has its HELP and TYPE first.
struct Parsed {
  std::map<std::string, std::string> values;
  std::map<std::string, std::string> types;
};
Parsed parse(const std::string& text) {
  Parsed p;
  std::map<std::string, bool> helped;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "the last line has no line feed";
    if (end == std::string::npos) break;
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.rfind("# HELP ", 0) == 0) {
      helped[line.substr(7, line.find(' ', 7) - 7)] = true;
    } else if (line.rfind("# TYPE ", 0) == 0) {
      const std::size_t space = line.find(' ', 7);
      const std::string name = line.substr(7, space - 7);
      EXPECT_TRUE(helped[name]) << "TYPE before HELP: " << line;
      EXPECT_EQ(p.types.count(name), 0u) << "family repeated: " << name;
      p.types[name] = line.substr(space + 1);
    } else {
      const std::size_t space = line.rfind(' ');
      const std::string series = line.substr(0, space);
      const std::string family = series.substr(0, series.find('{'));
      EXPECT_EQ(p.types.count(family), 1u) << "sample before its family's TYPE: " << line;
      EXPECT_EQ(p.values.count(series), 0u) << "series repeated: " << line;
      p.values[series] = line.substr(space + 1);
    }
  }
  return p;
}

std::vector<status::PluginRow> plugins(
    std::initializer_list<std::pair<const char*, long long>> rows) {  // file, ID as the document gives it
  std::vector<status::PluginRow> out;
  for (const auto& [file, id] : rows) {
    status::PluginRow row;
    row.file = file;
    row.id = id;
    row.failed = id > 0 && id < 65536;
    out.push_back(row);
  }
  return out;
}

const std::vector<status::PluginRow> kDemo =
    plugins({{"hvcore", INT32_MIN}, {"CamSimPI.so", 0x31LL << 16}, {"StorePI.so", 0x32LL << 16}, {"BrokenPI.so", 1}});

TEST(StatusMetrics, EveryFamilyWithItsTypeAndValue) {
  status::Metrics metrics;
  EXPECT_EQ(metrics.text(kDemo), "") << "nothing to say before the first reading";
  status::Reading r;
  r.core.size = sizeof r.core;
  r.events = {250, 0, 3, 40, 1, 2};
  r.bytes = 8'192'000;
  auto& c = r.core;
  c.queueDepth = 7;
  c.slowestDeliveryUs = 1'500;
  c.residentBytes = 9'658'368;
  c.throttleLimitKiB = 196'608;
  c.throttling = 1;
  c.lowMemory = 1;
  c.lowMemoryEpisodes = 2;
  c.throttledVideo = 11;
  c.throttledAudio = 4;
  c.searchRequests = 5;
  c.searchCancels = 1;
  c.searchResults = 120;
  c.searchResultBytes = 3'932'160;
  c.ipcRequests = 6;
  c.ipcResults = 5;
  c.ipcResultBytes = 900;
  c.pluginCallUsPerSecond[0x32] = 250'000;
  c.pluginSlowestCallUs[0x32] = 61'000;
  c.pluginRefusedReleases[0] = 1;
  c.pluginRefusedReleases[0x32] = 3;
  c.pluginExceptions[0x31] = 9;
  c.pluginStalls[0x32] = 2;
  c.pluginSlowEpisodes[0x32] = 1;
  r.blocks = 256;
  r.blockBytes = 8'390'656;
  r.refs[0] = 2;
  r.refs[0x32] = 256;
  metrics.add(r);
  const Parsed p = parse(metrics.text(kDemo));

  const struct {
    const char* series;
    const char* type;
    const char* value;
  } cases[] = {
      {"hvcore_records_dispatched_total{kind=\"video\"}", "counter", "250"},
      {"hvcore_records_dispatched_total{kind=\"audio\"}", "counter", "0"},
      {"hvcore_records_dispatched_total{kind=\"alarm\"}", "counter", "3"},
      {"hvcore_records_dispatched_total{kind=\"log\"}", "counter", "40"},
      {"hvcore_records_dispatched_total{kind=\"configuration\"}", "counter", "1"},
      {"hvcore_records_dispatched_total{kind=\"other\"}", "counter", "2"},
      {"hvcore_dispatched_bytes_total", "counter", "8192000"},
      {"hvcore_throttled_records_total{kind=\"video\"}", "counter", "11"},
      {"hvcore_throttled_records_total{kind=\"audio\"}", "counter", "4"},
      {"hvcore_low_memory_episodes_total", "counter", "2"},
      {"hvcore_searches_total", "counter", "5"},
      {"hvcore_search_cancels_total", "counter", "1"},
      {"hvcore_search_results_total", "counter", "120"},
      {"hvcore_search_result_bytes_total", "counter", "3932160"},
      {"hvcore_parent_requests_total", "counter", "6"},
      {"hvcore_parent_answers_total", "counter", "5"},
      {"hvcore_parent_answer_bytes_total", "counter", "900"},
      {"hvcore_plugin_refused_releases_total{plugin=\"Core\",id=\"00\"}", "counter", "1"},
      {"hvcore_plugin_refused_releases_total{plugin=\"StorePI\",id=\"32\"}", "counter", "3"},
      {"hvcore_plugin_refused_releases_total{plugin=\"CamSimPI\",id=\"31\"}", "counter", "0"},
      {"hvcore_plugin_exceptions_total{plugin=\"CamSimPI\",id=\"31\"}", "counter", "9"},
      {"hvcore_plugin_stalls_total{plugin=\"StorePI\",id=\"32\"}", "counter", "2"},
      {"hvcore_plugin_slow_episodes_total{plugin=\"StorePI\",id=\"32\"}", "counter", "1"},
      {"hvcore_queue_records", "gauge", "7"},
      {"hvcore_slowest_delivery_seconds", "gauge", "0.0015"},
      {"hvcore_resident_memory_bytes", "gauge", "9658368"},
      {"hvcore_throttle_limit_bytes", "gauge", "201326592"},
      {"hvcore_throttling", "gauge", "1"},
      {"hvcore_low_memory", "gauge", "1"},
      {"hvcore_live_payload_blocks", "gauge", "256"},
      {"hvcore_live_payload_bytes", "gauge", "8390656"},
      {"hvcore_plugin_references{plugin=\"Core\",id=\"00\"}", "gauge", "2"},
      {"hvcore_plugin_references{plugin=\"StorePI\",id=\"32\"}", "gauge", "256"},
      {"hvcore_plugin_references{plugin=\"CamSimPI\",id=\"31\"}", "gauge", "0"},
      {"hvcore_plugin_call_time_ratio{plugin=\"StorePI\",id=\"32\"}", "gauge", "0.25"},
      {"hvcore_plugin_slowest_call_seconds{plugin=\"StorePI\",id=\"32\"}", "gauge", "0.061"},
      {"hvcore_plugins{state=\"loaded\"}", "gauge", "2"},
      {"hvcore_plugins{state=\"failed\"}", "gauge", "1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.series);
    const auto value = p.values.find(k.series);
    ASSERT_NE(value, p.values.end());
    EXPECT_EQ(value->second, k.value);
    const std::string series = k.series;
    EXPECT_EQ(p.types.at(series.substr(0, series.find('{'))), k.type);
  }
  // The core's row has no calls or faults of its own; a failed plugin has no id, so no series.
  EXPECT_EQ(p.values.count("hvcore_plugin_exceptions_total{plugin=\"Core\",id=\"00\"}"), 0u);
  EXPECT_EQ(p.values.count("hvcore_plugin_call_time_ratio{plugin=\"Core\",id=\"00\"}"), 0u);
  for (const auto& [series, value] : p.values) EXPECT_EQ(series.find("BrokenPI"), std::string::npos) << series;
  // Every counter's name ends in _total, and no gauge's does.
  for (const auto& [name, type] : p.types)
    EXPECT_EQ(name.size() > 6 && name.substr(name.size() - 6) == "_total", type == "counter") << name;
}

// The core's totals (and StatusPI's own counts) wrap at 2^32; the exposed
// counters go on rising through the wrap, from where the first reading began.
TEST(StatusMetrics, CountersKeepRisingAcrossTheWrapOfTheTotals) {
  status::Metrics metrics;
  status::Reading r;
  r.core.size = sizeof r.core;
  const uint32_t start = 0xFFFF'FF00u;
  r.bytes = start;
  r.events[0] = start;
  r.core.searchResultBytes = start;
  r.core.pluginExceptions[0x31] = start;
  uint64_t expected = start;
  uint64_t before = 0;
  for (int tick = 0; tick < 6; ++tick) {
    metrics.add(r);
    const Parsed p = parse(metrics.text(kDemo));
    const std::string shown[] = {p.values.at("hvcore_dispatched_bytes_total"),
                                 p.values.at("hvcore_records_dispatched_total{kind=\"video\"}"),
                                 p.values.at("hvcore_search_result_bytes_total"),
                                 p.values.at("hvcore_plugin_exceptions_total{plugin=\"CamSimPI\",id=\"31\"}")};
    for (const std::string& value : shown) EXPECT_EQ(value, std::to_string(expected)) << "tick " << tick;
    EXPECT_GE(expected, before);
    before = expected;
    // 100 more each tick: the 32-bit totals wrap between the third and the fourth.
    r.bytes += 100;
    r.events[0] += 100;
    r.core.searchResultBytes += 100;
    r.core.pluginExceptions[0x31] += 100;
    expected += 100;
  }
  EXPECT_GT(expected, uint64_t{1} << 32);
}

// Label values are escaped as the format asks (backslash, double quote, line
// feed); bytes that are not UTF-8 become U+FFFD; a long name is cut.
TEST(StatusMetrics, PluginNamesAreEscapedInLabelValues) {
  const struct {
    std::string file;
    std::string label;
  } cases[] = {
      {"Odd\"Cam\\PI.so", "Odd\\\"Cam\\\\PI"},
      {"Two\nLines.so", "Two\\nLines"},
      {"Caméra.so", "Caméra"},
      {std::string("Bad\xff\xc3.so"), "Bad\xef\xbf\xbd\xef\xbf\xbd"},
      {std::string(100, 'x') + ".so", std::string(status::kLabelNameBytes, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    status::PluginRow row;
    row.file = c.file;
    row.id = 0x40LL << 16;
    status::Metrics metrics;
    status::Reading r;
    r.core.size = sizeof r.core;
    r.refs[0x40] = 3;
    metrics.add(r);
    const std::string text = metrics.text({row});
    EXPECT_NE(text.find("hvcore_plugin_references{plugin=\"" + c.label + "\",id=\"40\"} 3\n"), std::string::npos)
        << text;
  }
}

// A core older than the figures fills less of the snapshot: the families it
// did not fill are left out rather than shown as zeros that would look like
// a healthy box.
TEST(StatusMetrics, FamiliesTheCoreDidNotFillAreLeftOut) {
  const struct {
    uint32_t size;
    bool callTimes, faults;
  } cases[] = {{80, false, false}, {2128, true, false}, {sizeof(hv::core::CoreStatus), true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    status::Metrics metrics;
    status::Reading r;
    r.core.size = c.size;
    metrics.add(r);
    const Parsed p = parse(metrics.text(kDemo));
    EXPECT_EQ(p.types.count("hvcore_queue_records"), 1u);
    EXPECT_EQ(p.types.count("hvcore_searches_total"), 1u);
    EXPECT_EQ(p.types.count("hvcore_plugin_call_time_ratio"), c.callTimes ? 1u : 0u);
    EXPECT_EQ(p.types.count("hvcore_plugin_slowest_call_seconds"), c.callTimes ? 1u : 0u);
    for (const char* fault : {"hvcore_plugin_refused_releases_total", "hvcore_plugin_exceptions_total",
                              "hvcore_plugin_stalls_total", "hvcore_plugin_slow_episodes_total"})
      EXPECT_EQ(p.types.count(fault), c.faults ? 1u : 0u) << fault;
  }
}

// The text fits the bound reserved for it, with as many plugins as the
// table may list and names that escape to their longest.
TEST(StatusMetrics, TextFitsTheBoundReservedForIt) {
  std::vector<status::PluginRow> rows;
  for (unsigned id = 1; id < 256; ++id) {
    status::PluginRow row;
    row.file = std::string(200, id % 2 == 0 ? '"' : '\xff');
    row.id = static_cast<long long>(id) << 16;
    rows.push_back(row);
  }
  status::Metrics metrics;
  status::Reading r;
  r.core.size = sizeof r.core;
  r.bytes = r.blockBytes = UINT32_MAX;
  r.events.fill(UINT32_MAX);
  r.refs.fill(UINT32_MAX);
  std::fill(std::begin(r.core.pluginSlowestCallUs), std::end(r.core.pluginSlowestCallUs), 123'456'789u);
  std::fill(std::begin(r.core.pluginCallUsPerSecond), std::end(r.core.pluginCallUsPerSecond), 987'654u);
  std::fill(std::begin(r.core.pluginExceptions), std::end(r.core.pluginExceptions), UINT32_MAX);
  r.core.throttleLimitKiB = UINT32_MAX;
  metrics.add(r);
  const std::vector<status::PluginRow>* tables[] = {&rows, &kDemo};
  for (const auto* table : tables) {
    const std::string text = metrics.text(*table);
    EXPECT_LE(text.size(), status::Metrics::bound(table->size()));
    EXPECT_GE(text.capacity(), status::Metrics::bound(table->size()));
  }
  const std::vector<status::PluginRow> none;
  EXPECT_LE(metrics.text(none).size(), status::Metrics::bound(0));
}

}  // namespace
