// hvcore plugin SDK: the pipe between the core and its parent daemon, as far
// as plugins take part in it.
//
// Requests, plugin to parent: send a record of type kIpc through the event
// callback, from any thread, with `length` bytes at `data`. The core copies
// the bytes before the callback returns (reuse your buffer at once) and writes
// them to the parent unchanged, one request whole after the other, in the
// order it accepted them; it adds no header, length or terminator. So the
// bytes must carry whatever the parent needs to find where a request ends and
// whom to answer. The callback answers 0 (accepted; a request of 0 bytes is
// accepted and writes nothing) or 1 (no parent pipe is open: dropped). It
// never waits for the pipe; a parent that stops reading only makes requests
// pile up in the core's memory.
//
// Answers, parent to plugin: the parent sends packets, each an IpcHeader
// followed by its body. A packet whose packetKind is neither kIpcKindIdentity
// nor kIpcKindStop is a result: the core hands the whole packet, header
// included and byte for byte, to OnIpcResult (or IOCTL kIoctlIpcResult) of the
// first plugin whose plugin id equals ipcPluginIdOf(replyTag), on the core's
// I/O thread, one packet at a time in arrival order. The bytes are valid only
// during the call: copy what you keep. A packet for which no plugin matches is
// dropped without a message. The core reads nothing else of a result.
//
// The parent simulator hvparent (see `hvparent --help`) expects every request
// to begin with an IpcHeader whose packetLength is the whole request's length;
// with --echo it sends each request back as a result to the plugin id in its
// replyTag, so a plugin that fills replyTag with ipcReplyTag(its plugin id)
// receives its own bytes back.
//
// Every header word is an unsigned 32-bit integer in the machine's byte order.
// This header depends on the C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hv::core {

inline constexpr uint32_t kIpcHeaderSize = 16;
// Longest packet the parent may send, header included; the core's receive
// buffer holds exactly this much. Requests have no such limit.
inline constexpr uint32_t kIpcMaxPacket = 65536;

// packetKind values the core acts on itself; every other value is a result.
inline constexpr uint32_t kIpcKindIdentity = 7;  // body: parent file name, version, "Background:true", NUL-separated
inline constexpr uint32_t kIpcKindStop = 8;      // the core shuts down as on SIGTERM; body ignored

// The header of every packet from the parent. Packets follow each other on
// the stream without padding; read the words with memcpy, a packet inside the
// stream is not aligned.
struct IpcHeader {
  uint32_t packetLength;  // whole packet, header included: kIpcHeaderSize..kIpcMaxPacket
  uint32_t replyTag;      // result: bits 20-27 = the receiving plugin id; other bits are yours
  uint32_t packetKind;    // kIpcKindIdentity, kIpcKindStop, or any other value for a result
  uint32_t userWord;      // not read by the core; reaches the plugin unchanged
};
static_assert(sizeof(IpcHeader) == kIpcHeaderSize);
static_assert(offsetof(IpcHeader, replyTag) == 4 && offsetof(IpcHeader, packetKind) == 8);
static_assert(offsetof(IpcHeader, userWord) == 12);

// The plugin id a result is routed to.
constexpr unsigned ipcPluginIdOf(uint32_t replyTag) noexcept { return (replyTag >> 20) & 0xFFu; }
// A replyTag naming this plugin id, other bits clear.
constexpr uint32_t ipcReplyTag(unsigned pluginId) noexcept { return (pluginId & 0xFFu) << 20; }

}  // namespace hv::core
