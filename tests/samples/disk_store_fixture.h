// DiskStorePI's engine tests' common parts: a scratch folder, a scripted
// recording whose frames carry their numbers, and a check of a camera's files
// as a power cut or a repair left them.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "disk_search.h"
#include "disk_writer.h"

namespace disktest {

namespace fs = std::filesystem;
using namespace diskstore;

inline constexpr uint32_t kCamera = 0x350000;
inline constexpr uint64_t kT0 = 1'700'000'000'000;

// A fresh folder on tmpfs when there is one (thousands of small writes).
class Scratch {
public:
  Scratch() {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string templ = (base / "hvcore-disk-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string folder() const { return (path_ / "recordings").string(); }
  void clear() {
    std::error_code ec;
    fs::remove_all(folder(), ec);
  }

private:
  fs::path path_;
};

// One frame of the script: its number is in its payload, whose size varies.
struct ScriptFrame {
  uint32_t number;
  uint64_t timeMs;
  bool key;
};

inline std::string payloadOf(uint32_t number) {
  std::string p = "#" + std::to_string(number) + ":";
  p.append(number % 5 + 1, static_cast<char>('a' + number % 26));
  return p;
}
inline uint32_t numberOf(const char* payload, uint32_t length) {
  const std::string p(payload, length);
  const uint32_t n = static_cast<uint32_t>(std::stoul(p.substr(1)));
  EXPECT_EQ(p, payloadOf(n)) << "frame content";
  return n;
}

// 25 frames a second, a key frame every fifth; a 5 s gap after frame `gapAfter`.
inline std::vector<ScriptFrame> script(uint32_t frames, uint32_t gapAfter = ~0u) {
  std::vector<ScriptFrame> s;
  uint64_t t = kT0;
  for (uint32_t n = 0; n < frames; ++n) {
    s.push_back({n, t, n % 5 == 0});
    t += 40;
    if (n == gapAfter) t += 5000;
  }
  return s;
}

inline std::vector<std::string> logged;  // what collectLog() saw
inline LogFn collectLog() {
  return [](int, const std::string& text) { logged.push_back(text); };
}

// Records the script as the plugin's writer does: a write, then a tick, the
// steady clock running with the frames. Returns the numbers written.
inline std::vector<uint32_t> record(Store& store, const std::vector<ScriptFrame>& frames, uint32_t camera = kCamera) {
  std::vector<uint32_t> written;
  for (const ScriptFrame& s : frames) {
    const std::string p = payloadOf(s.number);
    Frame f;
    f.length = static_cast<uint32_t>(p.size());
    f.timeMs = s.timeMs;
    f.kind = s.key ? 1 : 2;
    if (store.write(camera, f, p.data(), s.timeMs - kT0)) written.push_back(s.number);
    store.tick(s.timeMs - kT0);
  }
  return written;
}

// What a camera's folder holds, checked file by file: every segment starts
// with its header and a key frame and is whole to its end, and its index
// lists exactly its key frames. The frame numbers, in segment order.
inline std::vector<uint32_t> checkedFrames(const std::string& folder, uint32_t camera, const std::string& where) {
  std::vector<uint32_t> numbers;
  const std::string dir = cameraFolder(folder, camera);
  Catalog catalog;
  std::vector<uint64_t> starts;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.path().extension() == ".seg") starts.push_back(std::stoull(name.substr(0, 13)));
      else EXPECT_TRUE(fs::exists(e.path().parent_path() / (name.substr(0, 13) + ".seg"))) << where << ": " << name;
    }
  std::sort(starts.begin(), starts.end());
  std::vector<char> chunk;
  for (uint64_t start : starts) {
    const std::string seg = segmentPath(dir, start, "seg");
    Fd fd(::open(seg.c_str(), O_RDONLY));
    unsigned char header[kSegmentHeaderBytes];
    EXPECT_TRUE(readAt(fd.get(), header, sizeof header, 0) && validSegmentHeader(header)) << where << ": " << seg;
    std::vector<IndexEntry> keys;
    std::vector<char> payload;
    bool firstIsKey = true, first = true;
    const uint64_t end = walkFrames(fd.get(), kSegmentHeaderBytes, chunk, [&](uint64_t offset, const Frame& f) {
      if (first) firstIsKey = f.key();
      first = false;
      if (f.key()) keys.push_back({f.timeMs, offset, f.length});
      payload.resize(f.length);
      EXPECT_TRUE(readAt(fd.get(), payload.data(), f.length, offset + kFrameHeaderBytes));
      numbers.push_back(numberOf(payload.data(), f.length));
    });
    EXPECT_EQ(end, fs::file_size(seg)) << where << ": " << seg << " holds more than its whole frames";
    EXPECT_FALSE(first) << where << ": " << seg << " holds no frame";
    EXPECT_TRUE(firstIsKey) << where << ": " << seg << " does not start with a key frame";
    Fd idx(::open(segmentPath(dir, start, "idx").c_str(), O_RDONLY));
    bool headerOk = false;
    uint64_t raw = 0;
    const auto entries = readIndex(idx.get(), end, headerOk, raw);
    EXPECT_TRUE(headerOk) << where;
    EXPECT_EQ(raw, entries.size()) << where << ": index entries that are not intact";
    EXPECT_EQ(entries, keys) << where << ": the index of " << seg << " is not its key frames";
    EXPECT_EQ(fs::file_size(segmentPath(dir, start, "idx")), kIndexHeaderBytes + raw * kIndexEntryBytes) << where;
  }
  return numbers;
}

// Segments of ten frames (0-9, 10-19, ...), synced every third frame.
inline StoreOptions twoSegments(const Scratch& scratch) {
  StoreOptions options;
  options.folder = scratch.folder();
  options.segmentMs = 400;
  options.syncMs = 120;
  return options;
}

inline std::vector<uint32_t> range(uint32_t first, uint32_t last) {
  std::vector<uint32_t> v;
  for (uint32_t n = first; n <= last; ++n) v.push_back(n);
  return v;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace disktest
