// Run scanners of the parser. Each returns the first byte at or after p that
// ends the run, or end. Runs in configuration documents are short (names,
// indentation, small values), and on the machines measured four table lookups
// per bound check beat word-at-a-time tricks on them.
#pragma once

#include "xml/lookup_tables.h"

namespace xml_detail {

constexpr unsigned char u(char c) { return static_cast<unsigned char>(c); }

// First byte that is not a member of the table.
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

// Runs that may hold references: lookup_text, lookup_attribute_data_1 and _2
// without '&', so that a run stops at NUL, at Stop and at every '&'.
template <char Stop>
constexpr ByteTable kRunTable = makeTable([](unsigned c) { return c != 0 && c != u(Stop) && c != '&'; });

template <char Stop>
inline const char* scanRun(const char* p, const char* end) {
  return scanTable(p, end, kRunTable<Stop>);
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
