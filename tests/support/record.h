// The one builder of test records, by named field, so that the many uint32_t
// words of a record cannot be swapped unnoticed:
//   record({.type = kAlarm, .deviceId = 0x00050001, .payload = "text"})
#pragma once

#include <cstdint>
#include <string_view>

#include <hvcore/event.h>

namespace hv::test {

struct RecordFields {
  uint32_t type = 0;
  uint32_t flags = hv::core::kLive;
  uint32_t deviceId = 0x00070001;  // plugin id 7, device 1
  uint32_t requestId = 0;
  int32_t param = 0;
  std::string_view payload = {};  // empty: no payload (data null)
};

// A record as a plugin fills it before the callback.
inline hv::core::EventParms record(const RecordFields& f) {
  hv::core::EventParms e = hv::core::makeEvent();
  e.type = f.type;
  e.flags = f.flags;
  e.deviceId = f.deviceId;
  e.requestId = f.requestId;
  e.param = f.param;
  if (!f.payload.empty()) {
    e.data = f.payload.data();
    e.length = static_cast<uint32_t>(f.payload.size());
  }
  return e;
}

}  // namespace hv::test
