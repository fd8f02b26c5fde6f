// The demo's own agreements, beyond the SDK: the two formats the camera, the
// storage and the viewer share. Everything else the samples use is the SDK's.
//
// Copy this file with a sample; nothing in it is part of the SDK.
#pragma once

#include <cstdint>

namespace sample {

// ---- the demo's agreements -------------------------------------------------
// Every camera frame starts with this header; the rest is picture.
struct FrameHeader {
  uint32_t magic;   // kFrameMagic
  uint32_t number;  // 1, 2, 3, ... per camera run
  uint64_t timeMs;  // wall clock, milliseconds since the epoch
};
inline constexpr uint32_t kFrameMagic = 0x4d415246;  // "FRAM"

// The payload of a search request for stored video: a span of frame times.
struct SpanRequest {
  uint32_t magic;     // kSpanMagic
  uint32_t deviceId;  // the camera: the deviceId of its live video; 0 for any
  uint64_t fromMs;  // inclusive, wall clock milliseconds
  uint64_t toMs;    // inclusive
};
inline constexpr uint32_t kSpanMagic = 0x4e415053;  // "SPAN"
// After the last frame the storage sends one stored video record without
// payload: the end of the results, `param` holding how many frames it sent.
// StorePI answers any request (with the named camera's frames when it names
// one); DiskStorePI keeps cameras apart and answers only requests that name one.

// A clip request from the parent to ClipPI: a result packet (<hvcore/ipc.h>)
// with this packetKind, replyTag naming ClipPI's plugin id, and the text
// "CAMERA FROM TO" as its body (the forms are in ClipPI/clip_request.h).
inline constexpr unsigned kClipPluginId = 0x37;
inline constexpr uint32_t kClipRequestKind = 0x50494c43;  // "CLIP"

}  // namespace sample
