// The machine identifier: the text the crypto service derives its key from and
// every plugin receives at Load. Obtained once, on the main thread, in Init.
#pragma once

#include <string>

namespace hv::crypto {

// The deployment setting that stands in when the identification script gives
// nothing: 64 lower-case hexadecimal digits (the identifier is those digits
// and a line feed).
inline constexpr const char* kFallbackIdVariable = "HVCORE_FALLBACK_ID";

// Everything `command` (run by the shell) writes to standard output, byte for
// byte; empty when it cannot be started or its output cannot be read. The
// command's exit status does not matter.
std::string readCommandOutput(const char* command);

// The output of "scripts/get_id.sh" in the working directory (first through
// "sudo -n", then directly), else the fallback setting. Empty, with one
// Critical line, when neither gives an identifier.
std::string getMachineId();

}  // namespace hv::crypto
