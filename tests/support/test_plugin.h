// The configurable test plugin and the test program that hosts it share these
// declarations. The plugin is built from the SDK headers alone; it finds its
// settings and reports what happens to it through two hooks that the test
// program exports (weak in the plugin, so the real core can load it too).
#pragma once

#include <cstdint>

#include <hvcore/plugin.h>

struct TpConfig {
  int32_t loadResult = 0;
  hv::core::PluginInfo info{};  // copied into the core's block at Load (size and version kept)
  int32_t keep = 0;             // answer of OnEvent / Write / IOCTL config: nonzero = kept
  uint32_t eventDelayUs = 0;    // busy time inside each event delivery
  // When set, called for each event instead of noting it (a quiet consumer
  // for benchmarks, or one that blocks); its result replaces `keep`.
  int32_t (*eventHook)(const hv::core::EventParms* event) = nullptr;
  // The same for IPC answers given to OnIpcResult.
  int32_t (*ipcHook)(const char* packet, uint32_t length) = nullptr;
  // Searches: each search call sends this many stored results of resultType
  // with resultLength payload bytes, stopping early once the search is
  // cancelled. searchHold, when set, is called first and may block.
  uint32_t results = 0;
  uint32_t resultType = hv::core::kVideo;
  uint32_t resultLength = 0;
  void (*searchHold)(uint32_t requestId) = nullptr;
  // The worker thread sends this many live events of sendType with
  // sendLength payload bytes from deviceId = its identifier, then waits for
  // Close. sendGate, when set, is called before each round of sendCount
  // events; it returns false to end the rounds.
  bool (*sendGate)() = nullptr;
  uint32_t sendCount = 0;
  uint32_t sendType = hv::core::kVideo;
  uint32_t sendLength = 0;
};

extern "C" {
// Settings of the plugin library with this file name; null: defaults.
const TpConfig* hvtest_config(const char* fileName);
// What happened inside the plugin with this file name.
void hvtest_note(const char* fileName, const char* what, int64_t value, const char* data, uint32_t length);
}
