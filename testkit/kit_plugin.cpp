// The kit's own plugin: a plain plugin library that hands every call on to the
// test kit in the test program (hvTestkit*, resolved against the kit library
// as plugins resolve the core's services). Built against the SDK alone.
#include <hvcore/plugin.h>

using namespace hv::core;

extern "C" {
int32_t hvTestkitLoad(const LoadIn* in, PluginInfo* info);
int32_t hvTestkitClose();
int32_t hvTestkitOnEvent(const EventParms* e);
int32_t hvTestkitOnSearch(const AsyncEvent* request);

int32_t Load(const LoadIn* in, PluginInfo* info) { return hvTestkitLoad(in, info); }
int32_t Unload(const UnloadIn*, UnloadOut*) { return 0; }
int32_t Open(const OpenIn*, OpenOut*) { return 0; }
int32_t Close(const CloseIn*, CloseOut*) { return hvTestkitClose(); }
int32_t OnEvent(const EventParms* e) { return hvTestkitOnEvent(e); }
int32_t OnSearch(const AsyncEvent* request) { return hvTestkitOnSearch(request); }
}
