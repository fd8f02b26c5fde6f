// Regular expressions for tests, in the ECMAScript syntax of std::regex. They
// are compiled in one file (text_match.cpp): a test file that instantiated
// <regex> itself paid seconds of compile time for it in every build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hv::test {

// Whether `pattern` matches somewhere in `text`.
bool containsMatch(std::string_view text, const std::string& pattern);
// Whether `pattern` matches all of `text`.
bool matchesWhole(std::string_view text, const std::string& pattern);
// The first match in `text`: the whole match, then each group (an unmatched
// group is empty); nothing when there is no match.
std::vector<std::string> firstMatch(std::string_view text, const std::string& pattern);
// Every match in `text`, in order, each as firstMatch gives it.
std::vector<std::vector<std::string>> allMatches(std::string_view text, const std::string& pattern);
// `text` with every character that has a meaning in a pattern escaped.
std::string escapedForPattern(std::string_view text);

}  // namespace hv::test
