// Byte classes of the XML parser, one 256-entry table each, indexed by the
// byte value.
#pragma once

#include <array>
#include <cstdint>

namespace xml_detail {

using ByteTable = std::array<std::uint8_t, 256>;

// Runs at compile time. f is called for every byte value 0 to 255, and its result is truncated to
// uint8_t.
template <class F>
constexpr ByteTable makeTable(F f) {
  ByteTable t{};
  for (unsigned c = 0; c < 256; ++c) t[c] = static_cast<std::uint8_t>(f(c));
  return t;
}

constexpr bool isSpace(unsigned c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Hex digits of either case give 0 to 15; 255 marks every other byte.
constexpr unsigned digitValue(unsigned c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 255;
}

}  // namespace xml_detail

struct lookup_tables {
  using Table = xml_detail::ByteTable;

  static constexpr Table lookup_whitespace = xml_detail::makeTable([](unsigned c) {
    return xml_detail::isSpace(c);
  });
  // Names stop at NUL, white space, '/', '>' or '?'; every other byte continues them.
  static constexpr Table lookup_node_name = xml_detail::makeTable([](unsigned c) {
    return c != 0 && !xml_detail::isSpace(c) && c != '/' && c != '>' && c != '?';
  });
  static constexpr Table lookup_attribute_name = xml_detail::makeTable([](unsigned c) {
    return c != 0 && !xml_detail::isSpace(c) && c != '!' && c != '/' && c != '<' && c != '=' &&
           c != '>' && c != '?';
  });
  static constexpr Table lookup_text = xml_detail::makeTable([](unsigned c) {
    return c != 0 && c != '<';
  });
  // _1 runs to a single quote and _2 to a double quote; both stop at NUL.
  static constexpr Table lookup_attribute_data_1 = xml_detail::makeTable([](unsigned c) {
    return c != 0 && c != '\'';
  });
  static constexpr Table lookup_attribute_data_2 = xml_detail::makeTable([](unsigned c) {
    return c != 0 && c != '"';
  });
  static constexpr Table lookup_digits = xml_detail::makeTable([](unsigned c) {
    return xml_detail::digitValue(c);
  });
  // Only ASCII a-z change; every other byte maps to itself.
  static constexpr Table lookup_upcase = xml_detail::makeTable([](unsigned c) {
    return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c;
  });
};
