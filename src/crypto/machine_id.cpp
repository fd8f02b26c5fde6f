// The machine identifier from the identification script or the deployment's
// fallback setting. Runs once, on the main thread, at the start of Init.
#include "crypto/machine_id.h"

#include <hvcore/transform.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "log/log.h"

namespace hv::crypto {

namespace {

constexpr size_t kReadStep = 4096;
constexpr size_t kFallbackDigits = 64;

// The fallback identifier from the environment, or empty when the setting is
// missing or not 64 lower-case hexadecimal digits. Its value is a secret (the
// service key derives from it): it is never logged.
std::string fallbackId() {
  const char* value = std::getenv(kFallbackIdVariable);
  if (value == nullptr) return {};
  const std::string_view digits(value);
  const bool wellFormed = digits.size() == kFallbackDigits && std::all_of(digits.begin(), digits.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
  if (!wellFormed) return {};
  std::string id(digits);
  id += '\n';
  return id;
}

}  // namespace

std::string readCommandOutput(const char* command) {
  FILE* pipe = ::popen(command, "re");
  if (pipe == nullptr) return {};
  std::string output;
  bool failed = false;
  for (;;) {
    const size_t before = output.size();
    output.resize(before + kReadStep);
    errno = 0;
    const size_t got = std::fread(output.data() + before, 1, kReadStep, pipe);
    output.resize(before + got);
    if (got == kReadStep) continue;
    if (std::ferror(pipe)) {
      if (errno == EINTR) {
        std::clearerr(pipe);
        continue;
      }
      failed = true;
    }
    break;  // end of file, or an error
  }
  ::pclose(pipe);
  if (failed) return {};  // a partial identifier would derive a wrong key
  return output;
}

std::string getMachineId() {
  // The first attempt's complaints ("sudo: not found" where the privilege tool
  // is missing, its refusal without a password) are expected and would be
  // noise at every start; the direct run's errors are the script's own.
  for (const char* command : {"sudo -n ./scripts/get_id.sh 2>/dev/null", "./scripts/get_id.sh"}) {
    std::string id = readCommandOutput(command);
    if (!id.empty()) return id;
  }
  std::string id = fallbackId();
  if (id.empty()) {
    std::string defaultKey;
    CHalvoEncryptor::MakeDefaultKey(defaultKey, 16);
    if (defaultKey.empty()) {
      logSevNothrow<Critical>("no machine identifier: scripts/get_id.sh printed nothing and {} is unset or malformed; "
                              "payload protection is off",
                              kFallbackIdVariable);
    } else {
      logSevNothrow<Critical>("no machine identifier: scripts/get_id.sh printed nothing and {} is unset or malformed; "
                              "payloads are protected with the default key only, not bound to this machine",
                              kFallbackIdVariable);
    }
    std::fill(defaultKey.begin(), defaultKey.end(), '\0');
  }
  return id;
}

}  // namespace hv::crypto
