// Helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "crypto/random_source.h"

namespace hvtest {

inline std::string toHex(const void* data, size_t size) {
  static const char digits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string s;
  for (size_t i = 0; i < size; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

inline std::vector<unsigned char> fromHex(const std::string& hex) {
  std::vector<unsigned char> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Sets (or with nullopt unsets) an environment variable for one scope.
class ScopedEnv {
public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
  const char* name_;
  std::optional<std::string> old_;
};

// Makes the random source return the bytes 0, 1, 2, ... on every read, so
// outputs that include a random block become comparable.
class FixedRandomSource {
public:
  FixedRandomSource() { previous_ = hv::crypto::setRandomSourceOps(&kOps); }
  ~FixedRandomSource() { hv::crypto::setRandomSourceOps(previous_); }
  FixedRandomSource(const FixedRandomSource&) = delete;
  FixedRandomSource& operator=(const FixedRandomSource&) = delete;

private:
  static int open(const char*, int) { return 1000; }
  static ssize_t read(int, void* buffer, size_t count) {
    auto* p = static_cast<unsigned char*>(buffer);
    for (size_t i = 0; i < count; ++i) p[i] = static_cast<unsigned char>(i);
    return static_cast<ssize_t>(count);
  }
  static int close(int) { return 0; }
  static constexpr hv::crypto::RandomSourceOps kOps{open, read, close};
  const hv::crypto::RandomSourceOps* previous_;
};

// The four transform modes, for tables over all of them.
struct Mode {
  const char* name;
  bool compress;
  bool encrypt;
};
inline const Mode kModes[] = {{"plain", false, false}, {"compress", true, false}, {"encrypt", false, true},
                              {"compress+encrypt", true, true}};

}  // namespace hvtest
