#include "xml/scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace xml_detail;

// The word-at-a-time search must agree with a byte walk for a stop byte at
// every offset of a word, behind fillers that upset borrow tricks (0x01,
// 0x80, 0xFF, the stop bytes' neighbours), and at every run length.
TEST(XmlScan, WordSearchAgreesWithByteWalk) {
  const unsigned char fillers[] = {'a', 0x01, 0x7F, 0x80, 0xFF, '<' - 1, '<' + 1, '&' ^ 0x80, 0x27};
  const char stops[] = {'<', '&', '\0'};
  for (unsigned char filler : fillers) {
    for (std::size_t length = 0; length <= 20; ++length) {
      for (std::size_t at = 0; at <= length; ++at) {
        for (char stop : stops) {
          std::string text(length, char(filler));
          if (at < length) text[at] = stop;
          // A second stop later must never be found first.
          if (at + 2 < length) text[at + 2] = '<';
          const char* begin = text.data();
          const char* end = begin + text.size();
          const char* expected = begin;
          while (expected != end && lookup_tables::lookup_text[u(*expected)] && *expected != '&') ++expected;
          EXPECT_EQ((findStop<'<', '&'>(begin, end) - begin), expected - begin)
              << "filler " << int(filler) << " length " << length << " at " << at << " stop " << int(stop);
        }
      }
    }
  }
}

}  // namespace
