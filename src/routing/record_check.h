// Checked mode's look at the records plugins send: size and version words
// that are not the SDK's, and type words with more than one type bit. Such a
// record is still handled as designed; each plugin's mistake is reported once
// per kind.
#pragma once

#include <hvcore/event.h>

namespace hv::core {

// Any thread, inside the event callback, only in checked mode.
void checkRecordWords(const EventParms& e) noexcept;

}  // namespace hv::core
