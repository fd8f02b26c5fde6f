// Run scanners of the parser. Each returns the first byte at or after p that
// ends the run, or end, exactly as a byte-by-byte walk over the matching
// class of lookup_tables would. Names and white space are short runs and go
// through the tables; values and text, often longer, a machine word at a time.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "xml/lookup_tables.h"

namespace xml_detail {

using Word = std::uintptr_t;  // 4 bytes on the 32-bit target, 8 on 64-bit hosts
constexpr Word kOnes = Word(-1) / 255;
constexpr Word kLow7 = kOnes * 0x7F;
constexpr Word kHigh = kOnes * 0x80;

inline unsigned char u(char c) { return static_cast<unsigned char>(c); }

inline Word load(const char* p) {
  Word x;
  std::memcpy(&x, p, sizeof x);
  return x;
}

// Each helper marks (sets the high bit of) the first byte of x, in text order,
// that has the property; bytes after it may be marked too, so only the first
// mark of a mask (or of an OR of masks) is meaningful. On little-endian
// machines the cheap borrow form does this; big-endian ones need the exact form.
constexpr bool kLittle = std::endian::native == std::endian::little;

inline Word zeroBytes(Word x) {
  if constexpr (kLittle)
    return (x - kOnes) & ~x & kHigh;
  else
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}
inline Word bytesEqual(Word x, unsigned char c) { return zeroBytes(x ^ (kOnes * c)); }
// Index of the first marked byte in text order.
inline unsigned firstMarked(Word mask) {
  if constexpr (kLittle)
    return unsigned(std::countr_zero(mask)) / 8;
  else
    return unsigned(std::countl_zero(mask)) / 8;
}

// First byte that is not a member of the table, four bytes per bound check.
inline const char* scanTable(const char* p, const char* end, const ByteTable& t) {
  while (end - p >= 4) {
    if (!t[u(p[0])]) return p;
    if (!t[u(p[1])]) return p + 1;
    if (!t[u(p[2])]) return p + 2;
    if (!t[u(p[3])]) return p + 3;
    p += 4;
  }
  while (p != end && t[u(*p)]) ++p;
  return p;
}

// First byte equal to A, to B or to NUL (runs of text and attribute values).
template <char A, char B>
inline const char* findStop(const char* p, const char* end) {
  while (std::size_t(end - p) >= sizeof(Word)) {
    Word x = load(p);
    Word mask = zeroBytes(x) | bytesEqual(x, u(A)) | bytesEqual(x, u(B));
    if (mask) return p + firstMarked(mask);
    p += sizeof(Word);
  }
  while (p != end && *p != A && *p != B && *p != '\0') ++p;
  return p;
}

inline const char* skipWhitespace(const char* p, const char* end) {
  return scanTable(p, end, lookup_tables::lookup_whitespace);
}
inline const char* scanNodeName(const char* p, const char* end) {
  return scanTable(p, end, lookup_tables::lookup_node_name);
}
inline const char* scanAttributeName(const char* p, const char* end) {
  return scanTable(p, end, lookup_tables::lookup_attribute_name);
}

}  // namespace xml_detail
