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
  struct Named { std::string_view text; char byte; };
  static constexpr Named kNamed[] = {
      {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}, {"lt;", '<'}, {"gt;", '>'},
  };
  for (const Named& n : kNamed) {
    if (startsWith(q, end, n.text)) {
      *out++ = n.byte;
      return q + n.text.size();
    }
  }
  *out++ = '&';  // not a reference: kept as it is
  return q;
}

class Parser {
public:
  Parser(memory_pool& pool, const char* begin, const char* end) : p_(begin), end_(end), pool_(pool) {}

  void document(xmlNode& doc) {
    for (;;) {
      skipSpace();
      if (p_ == end_) return;
      if (*p_ != '<') fail("expected <", p_);
      bool open = false;
      if (xmlNode* node = markup(open)) {
        doc.appendNode(node);
        if (open) contents(node);
      }
    }
  }

private:
  void skipSpace() {
    if (p_ != end_ && lt::lookup_whitespace[u(*p_)]) p_ = skipWhitespace(p_ + 1, end_);
  }

  // At '<': skips a comment, declaration, DOCTYPE, CDATA section or
  // processing instruction (null result), or reads an element's start tag.
  // `open` tells whether contents and an end tag follow.
  xmlNode* markup(bool& open) {
    if (end_ - p_ < 2) fail("unexpected end of data", end_);
    if (p_[1] == '!') {
      skipBang(p_ + 2);
      return nullptr;
    }
    if (p_[1] == '?') {
      skipQuestion(p_ + 2);
      return nullptr;
    }
    ++p_;
    return element(open);
  }

  // q is just after "<!".
  void skipBang(const char* q) {
    if (startsWith(q, end_, "DOCTYPE") && end_ - q > 7 && lt::lookup_whitespace[u(q[7])]) {
      int depth = 0;
      for (const char* c = q + 8; c != end_; ++c) {
        if (*c == '[') {
          ++depth;
        } else if (*c == ']') {
          --depth;
        } else if (*c == '>' && depth <= 0) {
          p_ = c + 1;
          return;
        }
      }
      fail("unexpected end of data", end_);
    }
    if (startsWith(q, end_, "--")) {
      const char* close = find(q + 2, end_, "-->");
      if (!close) fail("unexpected end of data", end_);
      p_ = close + 3;
      return;
    }
    if (startsWith(q, end_, "[CDATA[")) {
      const char* close = find(q + 7, end_, "]]>");
      if (!close) fail("unexpected end of cdata", end_);
      p_ = close + 3;
      return;
    }
    const char* close = static_cast<const char*>(std::memchr(q, '>', std::size_t(end_ - q)));
    if (!close) fail("unexpected end of data", end_);
    p_ = close + 1;
  }

  // q is just after "<?". Anything starting "<?xml" is the declaration.
  void skipQuestion(const char* q) {
    if (end_ - q < 3) fail("unexpected end of data", end_);
    bool declaration = std::memcmp(q, "xml", 3) == 0;
    const char* close = find(declaration ? q + 3 : q, end_, "?>");
    if (!close) fail(declaration ? "expected ?>" : "unexpected end of data", end_);
    p_ = close + 2;
  }

  // p_ is just after '<'.
  xmlNode* element(bool& open) {
    const char* name = p_;
    p_ = scanNodeName(p_, end_);
    if (p_ == end_) fail("expected element name", p_);
    auto* node = new (pool_.allocate(sizeof(xmlNode), alignof(xmlNode))) xmlNode;
    node->name = {name, std::size_t(p_ - name)};
    skipSpace();
    if (p_ != end_ && lt::lookup_attribute_name[u(*p_)]) attributes(node);
    if (p_ != end_ && *p_ == '>') {
      ++p_;
      open = true;
    } else if (end_ - p_ >= 2 && p_[0] == '/' && p_[1] == '>') {
      p_ += 2;
      open = false;
    } else {
      fail("expected >", p_);
    }
    return node;
  }

  void attributes(xmlNode* node) {
    while (p_ != end_ && lt::lookup_attribute_name[u(*p_)]) {
      const char* name = p_;
      p_ = scanAttributeName(p_ + 1, end_);
      if (p_ == end_) fail("expected attribute name", p_);
      // Attached at once, so it belongs to the element even if the rest fails.
      auto* attr = new (pool_.allocate(sizeof(xmlAttribute), alignof(xmlAttribute))) xmlAttribute;
      attr->name = {name, std::size_t(p_ - name)};
      node->appendAttr(attr);
      if (*p_ != '=') skipSpace();
      if (end_ - p_ < 2 || *p_ != '=') fail("expected =", p_);
      ++p_;
      if (lt::lookup_whitespace[u(*p_)]) skipSpace();
      if (p_ == end_ || (*p_ != '\'' && *p_ != '"')) fail("expected ' or \"", p_);
      char quote = *p_++;
      // lookup_attribute_data_2 / _1: up to the matching quote or NUL.
      attr->value = quote == '"' ? expand_refs<'"'>(p_) : expand_refs<'\''>(p_);
      if (p_ == end_ || *p_ != quote) fail("expected ' or \"", p_);
      ++p_;
      skipSpace();
    }
  }

  // Reads the contents of an open element and of every element opened inside
  // it, up to and including its end tag. End tag names are not compared.
  void contents(xmlNode* element) {
    xmlNode* current = element;
    for (;;) {
      const char* segment = p_;
      skipSpace();
      if (p_ == end_ || *p_ == '\0') fail("unexpected end of data", p_);
      if (*p_ != '<') {
        // Text keeps its leading white space; only the first segment is kept.
        std::string_view text = expand_refs<'<'>(segment);  // lookup_text
        if (current->value.empty()) current->value = text;
        continue;
      }
      if (end_ - p_ < 2) fail("unexpected end of data", end_);
      if (p_[1] == '/') {
        p_ = scanNodeName(p_ + 2, end_);
        skipSpace();
        if (p_ == end_ || *p_ != '>') fail("expected >", p_);
        ++p_;
        if (current == element) return;
        current = current->parent;
        continue;
      }
      bool open = false;
      if (xmlNode* child = markup(open)) {
        current->appendNode(child);
        if (open) current = child;
      }
    }
  }

  // The run from `start` up to the first Stop or NUL byte, with references
  // expanded; p_ ends on that byte. Scanning resumes at p_ (start may lie
  // before it, on white space the run keeps).
  template <char Stop>
  std::string_view expand_refs(const char* start) {
    const char* firstRef = nullptr;
    const char* p = findStop<Stop, '&'>(p_, end_);
    while (p != end_ && *p == '&') {
      if (!firstRef) firstRef = p;
      p = findStop<Stop, '&'>(p + 1, end_);
    }
    p_ = p;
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
      const char* amp = static_cast<const char*>(std::memchr(in, '&', std::size_t(end - in)));
      const char* stop = amp ? amp : end;
      std::memcpy(out, in, std::size_t(stop - in));
      out += stop - in;
      in = stop;
    }
    return {buffer, std::size_t(out - buffer)};
  }

  const char* p_;
  const char* end_;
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
  Parser(*this, text.data(), text.data() + text.size()).document(*this);
}
