// Lookups by name and path, and typed attribute access.
#include "xml/lookup_tables.h"
#include "xml/xml.h"

#include <charconv>

namespace {

// The first node from `node` on (itself and its following siblings) with the
// name; an empty name takes the first.
xmlNode* sameLevel(xmlNode* node, std::string_view name) noexcept {
  // An empty name returns node itself, even when it is null, so a missing child or sibling still
  // yields null.
  if (name.empty()) return node;
  while (node && node->name != name) node = node->next;
  return node;
}

// Each byte of text is upper-cased through lookup_upcase and compared with upper, which must
// already be upper case; only ASCII a-z are folded, so "False" matches "FALSE".
bool equalsNoCase(std::string_view text, std::string_view upper) noexcept {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (lookup_tables::lookup_upcase[static_cast<unsigned char>(text[i])] != static_cast<unsigned char>(upper[i]))
      return false;
  return true;
}

}  // namespace

xmlNode* xmlNode::firstNode(std::string_view name) const noexcept { return sameLevel(firstChild, name); }

xmlNode* xmlNode::nextSibling(std::string_view name) const noexcept { return sameLevel(next, name); }

xmlAttribute* xmlNode::firstAttr(std::string_view name) const noexcept {
  xmlAttribute* a = firstAttribute;
  if (name.empty()) return a;
  while (a && a->name != name) a = a->next;
  return a;
}

// Each '/'-separated segment is matched among the children of the previous match; "a/b" finds the
// first child named a, then its first child named b. An empty segment takes the first child, and
// an empty path gives this node's first child.
xmlNode* xmlNode::findPath(std::string_view path) const noexcept {
  xmlNode* node = firstChild;
  if (path.empty()) return node;
  if (path.back() == '/') path.remove_suffix(1);
  for (;;) {
    std::size_t slash = path.find('/');
    node = sameLevel(node, path.substr(0, slash));
    if (!node || slash == std::string_view::npos) return node;
    path.remove_prefix(slash + 1);
    node = node->firstChild;
  }
}

// Missing or empty gives the default. One character is false only for "0". Five characters are
// false only for "false" in any case. Every other value is true, "no" included.
bool xmlNode::attr(std::string_view name, bool defaultValue) const noexcept {
  const xmlAttribute* a = firstAttr(name);
  if (!a || a->value.empty()) return defaultValue;
  if (a->value.size() == 1) return a->value != "0";
  if (a->value.size() == 5) return !equalsNoCase(a->value, "FALSE");
  return true;
}

template <class T>
  requires std::same_as<T, int> || std::same_as<T, long long>
T xmlNode::attr(std::string_view name, T defaultValue) const noexcept {
  const xmlAttribute* a = firstAttr(name);
  if (!a || a->value.empty()) return defaultValue;
  T value{};
  const char* begin = a->value.data();
  // from_chars reads decimal only, so a leading '+' or white space fails and gives the default, as
  // does a value out of range for T. Trailing bytes are ignored, so "12px" gives 12.
  auto [end, ec] = std::from_chars(begin, begin + a->value.size(), value);
  return ec == std::errc{} ? value : defaultValue;
}

// The template is defined only here, so only these two types can be used from other files.
template int xmlNode::attr<int>(std::string_view, int) const noexcept;
template long long xmlNode::attr<long long>(std::string_view, long long) const noexcept;
