// The single-pass parser. It never writes to the source text: names and
// values are views into it, and only runs holding references are rewritten,
// into pool memory. Nesting is followed through parent links rather than
// recursion, so depth is bounded by the pool, not by the stack.
#include "xml/lookup_tables.h"
#include "xml/scan.h"
#include "xml/xml.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

namespace {

using lt = lookup_tables;
using namespace xml_detail;

inline bool startsWith(const char* p, const char* end, std::string_view prefix) {
  return std::size_t(end - p) >= prefix.size() && std::memcmp(p, prefix.data(), prefix.size()) == 0;
}

// Start of the first occurrence of needle in [p, end), or null.
inline const char* find(const char* p, const char* end, std::string_view needle) {
  std::string_view hay(p, std::size_t(end - p));
  std::size_t at = hay.find(needle);
  return at == std::string_view::npos ? nullptr : p + at;
}

[[noreturn]] void fail(const char* message, const char* where) { throw parse_error(message, where); }

// Writes a code point below 0x110000 as UTF-8.
char* insert_coded_character(char* out, std::uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// Expands the reference at p ('&') within a run ending at end, writing to
// out; returns the position after what it consumed.
const char* expandOne(const char* p, const char* end, char*& out) {
  const char* q = p + 1;
  if (q != end && *q == '#') {
    ++q;
    std::uint32_t base = 10;
    if (q != end && *q == 'x') {
      base = 16;
      ++q;
    }
    // Saturate rather than wrap, so an overlong number stays out of range.
    std::uint32_t code = 0;
    for (; q != end; ++q) {
      std::uint32_t digit = lt::lookup_digits[u(*q)];
      if (digit == 255) break;
      code = std::min<std::uint32_t>(code * base + digit, 0x110000);
    }
    if (q == end || *q != ';') fail("expected ;", q);
    if (code >= 0x110000) fail("invalid numeric character entity", p);
    out = insert_coded_character(out, code);
    return q + 1;
  }
  // &amp; &apos; &quot; &lt; &gt;
  std::size_t left = std::size_t(end - q);
  auto is = [&](const char* name, std::size_t n) { return left >= n && std::memcmp(q, name, n) == 0; };
  char byte = 0;
  std::size_t length = 0;
  if (left >= 3) {
    switch (*q) {
      case 'a':
        if (is("amp;", 4)) byte = '&', length = 4;
        else if (is("apos;", 5)) byte = '\'', length = 5;
        break;
      case 'q':
        if (is("quot;", 5)) byte = '"', length = 5;
        break;
      case 'l':
        if (q[1] == 't' && q[2] == ';') byte = '<', length = 3;
        break;
      case 'g':
        if (q[1] == 't' && q[2] == ';') byte = '>', length = 3;
        break;
    }
  }
  if (length) {
    *out++ = byte;
    return q + length;
  }
  *out++ = '&';  // not a reference: kept as it is
  return q;
}

// Positions travel as arguments and results rather than as a member: stores
// into nodes (whose views hold const char* too) could alias a member and force
// it to be reloaded after every one.
class Parser {
public:
  Parser(memory_pool& pool, const char* end) : end_(end), pool_(pool) {}

  void document(xmlNode& doc, const char* p) {
    const char* const end = end_;
    for (;;) {
      p = skipWhitespace(p, end);
      if (p == end) return;
      if (*p != '<') fail("expected <", p);
      Markup m = markup(p);
      p = m.next;
      if (m.element) {
        doc.appendNode(m.element);
        if (m.open) p = contents(p, m.element);
      }
    }
  }

private:
  struct Markup {
    const char* next;  // just after the markup
    xmlNode* element;  // null for everything but an element
    bool open;         // the element has contents and an end tag to come
  };

  const char* skipSpace(const char* p) const {
    if (p != end_ && lt::lookup_whitespace[u(*p)]) p = skipWhitespace(p + 1, end_);
    return p;
  }

  // At '<': skips a comment, declaration, DOCTYPE, CDATA section or
  // processing instruction, or reads an element's start tag.
  Markup markup(const char* p) {
    if (end_ - p < 2) fail("unexpected end of data", end_);
    if (p[1] == '!') return {skipBang(p + 2), nullptr, false};
    if (p[1] == '?') return {skipQuestion(p + 2), nullptr, false};
    return element(p + 1);
  }

  // q is just after "<!".
  const char* skipBang(const char* q) const {
    const char* const end = end_;
    if (startsWith(q, end, "DOCTYPE") && end - q > 7 && lt::lookup_whitespace[u(q[7])]) {
      int depth = 0;
      for (const char* c = q + 8; c != end; ++c) {
        if (*c == '[') {
          ++depth;
        } else if (*c == ']') {
          --depth;
        } else if (*c == '>' && depth <= 0) {
          return c + 1;
        }
      }
      fail("unexpected end of data", end);
    }
    if (startsWith(q, end, "--")) {
      const char* close = find(q + 2, end, "-->");
      if (!close) fail("unexpected end of data", end);
      return close + 3;
    }
    if (startsWith(q, end, "[CDATA[")) {
      const char* close = find(q + 7, end, "]]>");
      if (!close) fail("unexpected end of cdata", end);
      return close + 3;
    }
    const char* close = static_cast<const char*>(std::memchr(q, '>', std::size_t(end - q)));
    if (!close) fail("unexpected end of data", end);
    return close + 1;
  }

  // q is just after "<?". Anything starting "<?xml" is the declaration.
  const char* skipQuestion(const char* q) const {
    if (end_ - q < 3) fail("unexpected end of data", end_);
    bool declaration = std::memcmp(q, "xml", 3) == 0;
    const char* close = find(declaration ? q + 3 : q, end_, "?>");
    if (!close) fail(declaration ? "expected ?>" : "unexpected end of data", end_);
    return close + 2;
  }

  // p is just after '<'.
  [[gnu::always_inline]] Markup element(const char* p) {
    const char* const end = end_;
    const char* name = p;
    p = scanNodeName(p, end);
    if (p == end) fail("expected element name", p);
    auto* node = new (pool_.allocate(sizeof(xmlNode), alignof(xmlNode))) xmlNode;
    node->name = {name, std::size_t(p - name)};
    p = skipSpace(p);
    if (p != end && lt::lookup_attribute_name[u(*p)]) p = attributes(p, node);
    if (p != end && *p == '>') return {p + 1, node, true};
    if (end - p >= 2 && p[0] == '/' && p[1] == '>') return {p + 2, node, false};
    fail("expected >", p);
  }

  [[gnu::always_inline]] const char* attributes(const char* p, xmlNode* node) {
    const char* const end = end_;
    while (p != end && lt::lookup_attribute_name[u(*p)]) {
      const char* name = p;
      p = scanAttributeName(p + 1, end);
      if (p == end) fail("expected attribute name", p);
      // Attached at once, so it belongs to the element even if the rest fails.
      auto* attr = new (pool_.allocate(sizeof(xmlAttribute), alignof(xmlAttribute))) xmlAttribute;
      attr->name = {name, std::size_t(p - name)};
      node->appendAttr(attr);
      if (*p != '=') p = skipWhitespace(p, end);
      if (end - p < 2 || *p != '=') fail("expected =", p);
      ++p;
      if (lt::lookup_whitespace[u(*p)]) p = skipWhitespace(p, end);
      if (p == end || (*p != '\'' && *p != '"')) fail("expected ' or \"", p);
      char quote = *p++;
      // lookup_attribute_data_2 / _1: up to the matching quote or NUL.
      attr->value = quote == '"' ? expand_refs<'"'>(p, p) : expand_refs<'\''>(p, p);
      if (p == end || *p != quote) fail("expected ' or \"", p);
      p = skipSpace(p + 1);
    }
    return p;
  }

  // Reads the contents of an open element and of every element opened inside
  // it, up to and including its end tag. End tag names are not compared.
  const char* contents(const char* p, xmlNode* element) {
    const char* const end = end_;
    xmlNode* current = element;
    for (;;) {
      const char* segment = p;
      p = skipSpace(p);
      if (p == end || *p == '\0') fail("unexpected end of data", p);
      if (*p != '<') {
        // Text keeps its leading white space; only the first segment is kept.
        std::string_view text = expand_refs<'<'>(segment, p);  // lookup_text
        if (current->value.empty()) current->value = text;
        continue;
      }
      if (end - p < 2) fail("unexpected end of data", end);
      switch (p[1]) {
        case '/':
          p = skipSpace(scanNodeName(p + 2, end));
          if (p == end || *p != '>') fail("expected >", p);
          ++p;
          if (current == element) return p;
          current = current->parent;
          break;
        case '!':
          p = skipBang(p + 2);
          break;
        case '?':
          p = skipQuestion(p + 2);
          break;
        default: {
          Markup m = this->element(p + 1);
          p = m.next;
          current->appendNode(m.element);
          if (m.open) current = m.element;
        }
      }
    }
  }

  // The run from `start` up to the first Stop or NUL byte, with references
  // expanded; `at` (where scanning resumes: start may lie before it, on white
  // space the run keeps) ends on that byte.
  template <char Stop>
  std::string_view expand_refs(const char* start, const char*& at) {
    const char* const end = end_;
    const char* firstRef = nullptr;
    const char* p = scanRun<Stop>(at, end);
    while (p != end && *p == '&') {
      if (!firstRef) firstRef = p;
      p = scanRun<Stop>(p + 1, end);
    }
    at = p;
    if (!firstRef) return {start, std::size_t(p - start)};
    return expandRun(start, firstRef, p);
  }

  // The run [start, end) rewritten into pool memory, its first reference at
  // firstRef. Expansion never lengthens text, so the run's length is enough.
  [[gnu::noinline]] std::string_view expandRun(const char* start, const char* firstRef, const char* end) {
    char* buffer = static_cast<char*>(pool_.allocate(std::size_t(end - start), 4));
    std::size_t prefix = std::size_t(firstRef - start);
    std::memcpy(buffer, start, prefix);
    char* out = buffer + prefix;
    const char* in = firstRef;
    while (in != end) {
      if (*in == '&') {
        in = expandOne(in, end, out);
        continue;
      }
      *out++ = *in++;
    }
    return {buffer, std::size_t(out - buffer)};
  }

  const char* const end_;
  memory_pool& pool_;
};

}  // namespace

void xmlDocument::parse(std::string_view text) {
  for (xmlNode* child = firstChild; child; child = child->next) child->parent = nullptr;
  for (xmlAttribute* a = firstAttribute; a; a = a->next) a->parent = nullptr;
  firstChild = lastChild = nullptr;
  firstAttribute = lastAttribute = nullptr;

  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  if (text.size() >= 3 && std::memcmp(text.data(), "\xEF\xBB\xBF", 3) == 0) text.remove_prefix(3);
  Parser(*this, text.data() + text.size()).document(*this, text.data());
}
