// The smallest useful plugin: consumes live alarms and keeps nothing.
#include <hvcore/plugin.h>

using namespace hv::core;

extern "C" {

int32_t Load(const LoadIn*, PluginInfo* info) {
  info->identifier = 0x00200000;  // plugin id 0x20
  info->alarmMask = kConsumesLive;
  return 0;
}
int32_t Unload(const UnloadIn*, UnloadOut*) { return 0; }
int32_t Open(const OpenIn*, OpenOut*) { return 0; }
int32_t Close(const CloseIn*, CloseOut*) { return 0; }
int32_t OnEvent(const EventParms* e) { return e->length > 0 && e->data == nullptr; }

}
