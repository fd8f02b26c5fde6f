// PingPI: a plugin built from the SDK headers alone that talks to the parent.
// At Open it sends one request framed with the packet header of
// <hvcore/ipc.h> and addressed back to itself; every answer it receives is
// printed on the core's console as "answer <length> bytes: <body>".
#include <cstring>
#include <string>

#include <hvcore/plugin.h>

using namespace hv::core;

namespace {

constexpr uint32_t kIdentifier = 0x00210000;  // plugin id 0x21
EventCallback callback = nullptr;

void say(const std::string& text) {
  EventParms e = makeEvent();
  e.type = kLog;
  e.flags = kLive | kLogPrint;
  e.deviceId = kIdentifier;
  e.param = 25;  // Info
  e.data = text.data();
  e.length = static_cast<uint32_t>(text.size());
  callback(&e, nullptr);
}

}  // namespace

extern "C" {

int32_t Load(const LoadIn* in, PluginInfo* info) {
  callback = in->callback;
  info->identifier = kIdentifier;
  return 0;
}

int32_t Unload(const UnloadIn*, UnloadOut*) { return 0; }

int32_t Open(const OpenIn*, OpenOut*) {
  const std::string body = "ping";
  const IpcHeader h{static_cast<uint32_t>(kIpcHeaderSize + body.size()), ipcReplyTag(pluginIdOf(kIdentifier)), 0x100,
                    0xC0FFEE};
  std::string request(reinterpret_cast<const char*>(&h), sizeof h);
  request += body;
  EventParms e = makeEvent();
  e.type = kIpc;
  e.deviceId = kIdentifier;
  e.data = request.data();
  e.length = static_cast<uint32_t>(request.size());
  say("request sent: " + std::to_string(callback(&e, nullptr)));
  return 0;
}

int32_t Close(const CloseIn*, CloseOut*) { return 0; }

int32_t OnIpcResult(const char* packet, uint32_t length) {
  say("answer " + std::to_string(length) + " bytes: " + std::string(packet + kIpcHeaderSize, length - kIpcHeaderSize));
  return 0;
}

}  // extern "C"
