// Plugins whose source looks right but that the core cannot use as meant,
// for hvinspect to explain: NEAR_MISS_MANGLED defines Load in a namespace
// (C++-named), NEAR_MISS_HIDDEN hides it as a -fvisibility=hidden build did
// before the SDK marked its entry points, NEAR_MISS_IDENTIFIER=<word> loads
// with that identifier.
#include <cstdint>

#ifdef NEAR_MISS_HIDDEN
// Without the SDK header: its declaration would make Load visible again.
extern "C" __attribute__((visibility("hidden"))) int32_t Load(const void*, void*) { return 0; }
extern "C" int32_t Unload(const void*, void*) { return 0; }
#else
#include <hvcore/plugin.h>

using namespace hv::core;

#ifdef NEAR_MISS_MANGLED
namespace my {
int32_t Load(const LoadIn*, PluginInfo* info) {
  info->identifier = pluginIdentifier(0x44);
  return 0;
}
}  // namespace my
#else
HV_PLUGIN_EXPORT int32_t Load(const LoadIn*, PluginInfo* info) {
  info->identifier = NEAR_MISS_IDENTIFIER;
  return 0;
}
#endif
HV_PLUGIN_EXPORT int32_t Unload(const UnloadIn*, UnloadOut*) { return 0; }
HV_PLUGIN_EXPORT int32_t Open(const OpenIn*, OpenOut*) { return 0; }
HV_PLUGIN_EXPORT int32_t Close(const CloseIn*, CloseOut*) { return 0; }
#endif
