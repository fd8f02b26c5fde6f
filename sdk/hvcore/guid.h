// hvcore plugin SDK: random 128-bit identifiers and initialisation vectors.
//
// The bytes come from the operating system's random source ("/dev/urandom");
// every call opens its own descriptor, so the functions may be called from any
// thread. Failing to obtain random bytes is fatal: the process exits with
// status 74 after a message on standard error.
//
// This header depends on the C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

// The usual GUID layout; the three numbers are in host byte order.
struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
static_assert(offsetof(_GUID, Data1) == 0);
static_assert(offsetof(_GUID, Data2) == 4);
static_assert(offsetof(_GUID, Data3) == 6);
static_assert(offsetof(_GUID, Data4) == 8);
static_assert(sizeof(_GUID) == 16);

// Fills all 128 bits with random bytes (no version or variant bits) and
// returns 0.
int CoCreateGuid(_GUID* guid);

// Text of at least this many bytes holds an identifier: 36 characters and a NUL.
inline constexpr unsigned kGuidTextSize = 37;

// Writes "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" (lower-case) and a NUL to
// `text`. Returns 1, or 0 without writing anything when `size` < 37.
int GuidToText(const _GUID& guid, char* text, unsigned size);

// Writes 16 fresh random bytes to `out` (any alignment).
void GenerateIV16(char* out);
