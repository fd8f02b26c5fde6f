// Which of a plugin's entry points receives an event, a search or a parent's
// answer, given the ones its library exports: the one rule behind the plugin
// object's deliveries and hvinspect's report. Pure; any thread.
#pragma once

#include <cstdint>

#include <hvcore/event.h>
#include <hvcore/plugin.h>

namespace hv::core {

// The optional entry points a library exports.
struct EntrySet {
  bool onEvent = false;
  bool onSearch = false;
  bool read = false;
  bool write = false;
  bool onIpcResult = false;
  bool ioctl = false;
};

enum class Route { None, OnEvent, OnSearch, Read, Write, OnIpcResult, Ioctl };

// An event the consumer rule gave the plugin: OnEvent; without it a
// configuration document (type exactly kConfig) goes to IOCTL kIoctlConfig and
// every other record to Write when the plugin takes it; else nowhere.
constexpr Route eventRoute(const EntrySet& x, const PluginInfo& info, uint32_t type) noexcept {
  if (x.onEvent) return Route::OnEvent;
  if (type == kConfig) return x.ioctl ? Route::Ioctl : Route::None;
  return x.write && info.takesWrite != 0 ? Route::Write : Route::None;
}

// Whether a word of the plugin offers stored events.
constexpr bool providesStored(const PluginInfo& info) noexcept {
  return ((info.videoMask | info.audioMask | info.alarmMask | info.logMask | info.posMask | info.analyticMask) &
          kProvidesStored) != 0;
}

// A search request: OnSearch; without it Read, for a plugin that reads
// asynchronously and offers stored events; else the plugin is not asked.
constexpr Route searchRoute(const EntrySet& x, const PluginInfo& info) noexcept {
  if (x.onSearch) return Route::OnSearch;
  return x.read && info.readsAsync != 0 && providesStored(info) ? Route::Read : Route::None;
}

// A parent's answer: OnIpcResult; without it IOCTL kIoctlIpcResult; else dropped.
constexpr Route ipcRoute(const EntrySet& x) noexcept {
  if (x.onIpcResult) return Route::OnIpcResult;
  return x.ioctl ? Route::Ioctl : Route::None;
}

}  // namespace hv::core
