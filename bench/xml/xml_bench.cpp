// The XML layer side by side with pugixml's default parse (load_buffer with
// default options), on a configuration-shaped document of about 2 KB parsed
// repeatedly and on a 5 MB document of the same shape generated here; then
// compact printing of the 2 KB document. Ends with a table of MB/s and the
// ratios ours/pugixml.
#include "listing.h"
#include "xml/xml.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <cstdio>
#include <cstring>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Settings, then modules with devices, options and a few references, then
// memory and log levels; modules repeat until the text reaches `target` bytes.
std::string configShaped(std::size_t target) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!-- core configuration -->\n"
      "<hDVR version=\"26.0.1\" product=\"Recorder &amp; Viewer\">\n"
      "\t<Settings>\n"
      "\t\t<Throttling enabled=\"1\" highWater=\"83886080\" lowWater=\"67108864\"/>\n"
      "\t\t<Description>Main site &lt;north gate&gt; recorder</Description>\n"
      "\t</Settings>\n"
      "\t<Modules>\n";
  const std::string tail =
      "\t</Modules>\n"
      "\t<Memory limit=\"134217728\" check=\"250\"/>\n"
      "\t<LogLevels>\n"
      "\t\t<Level plugin=\"00\" value=\"25\"/>\n"
      "\t\t<Level plugin=\"01\" value=\"50\"/>\n"
      "\t</LogLevels>\n"
      "</hDVR>\n";
  char line[512];
  for (unsigned i = 1; s.size() + tail.size() < target; ++i) {
    std::snprintf(line, sizeof line,
                  "\t\t<Module id=\"%02x\" name=\"Plugin%u\" file=\"plugins/Plugin%u.so\" level=\"25\" "
                  "enabled=\"true\">\n"
                  "\t\t\t<Device address=\"192.168.%u.%u\" port=\"554\" user=\"admin\" stream='main'/>\n"
                  "\t\t\t<Option name=\"mode\">fast &amp; safe</Option>\n"
                  "\t\t</Module>\n",
                  i & 0xff, i, i, (i >> 8) & 0xff, i & 0xff);
    s += line;
  }
  return s + tail;
}

const std::string& smallDocument() {
  static const std::string text = configShaped(2048);
  return text;
}

const std::string& largeDocument() {
  static const std::string text = configShaped(5 << 20);
  return text;
}

void parseOurs(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    xmlDocument doc;
    doc.parse(text);
    benchmark::DoNotOptimize(doc.firstChild);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void parsePugixml(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_parse_result result = doc.load_buffer(text.data(), text.size());
    if (!result) state.SkipWithError(result.description());
    benchmark::DoNotOptimize(doc.first_child().internal_object());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_XmlParse2K_Ours(benchmark::State& state) { parseOurs(state, smallDocument()); }
void BM_XmlParse2K_Pugixml(benchmark::State& state) { parsePugixml(state, smallDocument()); }
void BM_XmlParse5M_Ours(benchmark::State& state) { parseOurs(state, largeDocument()); }
void BM_XmlParse5M_Pugixml(benchmark::State& state) { parsePugixml(state, largeDocument()); }

// Printing: bytes are those of the printed text.
void BM_XmlPrint2K_Ours(benchmark::State& state) {
  xmlDocument doc;
  doc.parse(smallDocument());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = toXml(doc);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_XmlPrint2K_Pugixml(benchmark::State& state) {
  pugi::xml_document doc;
  doc.load_buffer(smallDocument().data(), smallDocument().size());
  std::size_t bytes = 0;
  struct Writer : pugi::xml_writer {
    std::string out;
    void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  };
  for (auto _ : state) {
    Writer w;
    doc.save(w, "", pugi::format_raw | pugi::format_no_declaration);
    bytes = w.out.size();
    benchmark::DoNotOptimize(w.out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

BENCHMARK(BM_XmlParse2K_Ours);
BENCHMARK(BM_XmlParse2K_Pugixml);
BENCHMARK(BM_XmlParse5M_Ours);
BENCHMARK(BM_XmlParse5M_Pugixml);
BENCHMARK(BM_XmlPrint2K_Ours);
BENCHMARK(BM_XmlPrint2K_Pugixml);

// Keeps the bytes per second of every run for the closing table, and shows
// only the summaries of repeated runs. The table gives the median of each
// side and the ratios of the medians and of the best runs: on a shared
// machine load from elsewhere lowers single runs, and the best run of each
// side is the nearest to its unhindered speed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        auto it = run.counters.find("bytes_per_second");
        if (it != run.counters.end()) rates[run.run_name.function_name].push_back(double(it->second) / 1e6);
      }
      if (run.run_type == Run::RT_Aggregate || run.repetitions <= 1) shown.push_back(run);
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  void printRatios() const {
    std::printf("\n%-8s %11s %13s %14s %16s\n", "case", "ours MB/s", "pugixml MB/s", "median ratio",
                "best-run ratio");
    for (const char* name : {"Parse2K", "Parse5M", "Print2K"}) {
      std::string base = std::string("BM_Xml") + name;
      auto ours = rates.find(base + "_Ours");
      auto peer = rates.find(base + "_Pugixml");
      if (ours == rates.end() || peer == rates.end()) continue;
      double oursMedian = median(ours->second), peerMedian = median(peer->second);
      std::printf("%-8s %11.1f %13.1f %14.2f %16.2f\n", name, oursMedian, peerMedian, oursMedian / peerMedian,
                  best(ours->second) / best(peer->second));
    }
  }

private:
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
  static double best(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

  std::map<std::string, std::vector<double>> rates;
};

}  // namespace

int main(int argc, char** argv) {
  // Both parsers free everything after each parse, and glibc hands the memory
  // back to the kernel each time, so that every iteration of the 5 MB case
  // pays for fresh pages; on a virtual machine that cost (tens of microseconds
  // a page) drowns the parsing. Keeping freed memory in the process measures
  // the parsers; --cold-heap keeps the default behaviour.
  bool coldHeap = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cold-heap") == 0) {
      coldHeap = true;
      for (int j = i; j < argc - 1; ++j) argv[j] = argv[j + 1];
      --argc;
      break;
    }
  }
#ifdef __GLIBC__
  if (!coldHeap) {
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
  }
#endif
  const bool listing = hv::bench::listingOnly(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (listing) {
    benchmark::RunSpecifiedBenchmarks();
    return 0;
  }
  std::printf("documents: %zu bytes and %zu bytes; heap %s\n", smallDocument().size(), largeDocument().size(),
              coldHeap ? "returned to the system after each parse" : "kept between parses");
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
