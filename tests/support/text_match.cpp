/*
 * Implements the pattern helpers with std::regex in its default ECMAScript grammar, compiling the
 * pattern anew on every call, so a malformed pattern throws std::regex_error from that call.
 * firstMatch and allMatches share groups, which turns one match into the whole match followed by
 * each group, an unmatched group giving an empty string.
 */
#include "support/text_match.h"

#include <regex>

namespace hv::test {
namespace {

std::vector<std::string> groups(const std::cmatch& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  for (const auto& group : m) out.emplace_back(group.str());
  return out;
}

}  // namespace

bool containsMatch(std::string_view text, const std::string& pattern) {
  return std::regex_search(text.begin(), text.end(), std::regex(pattern));
}

bool matchesWhole(std::string_view text, const std::string& pattern) {
  return std::regex_match(text.begin(), text.end(), std::regex(pattern));
}

std::vector<std::string> firstMatch(std::string_view text, const std::string& pattern) {
  std::cmatch m;
  if (!std::regex_search(text.data(), text.data() + text.size(), m, std::regex(pattern))) return {};
  return groups(m);
}

std::vector<std::vector<std::string>> allMatches(std::string_view text, const std::string& pattern) {
  const std::regex re(pattern);
  std::vector<std::vector<std::string>> out;
  for (std::cregex_iterator it(text.data(), text.data() + text.size(), re), end; it != end; ++it) {
    out.push_back(groups(*it));
  }
  return out;
}

std::string escapedForPattern(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Each of these fourteen characters gets a backslash before it, so "a.b(1)" becomes
    // "a\.b\(1\)"; every other character passes unchanged.
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace hv::test
