// Printing a tree as XML text, and measuring that text without writing it.
// One walk serves three sinks: appending to a string, writing into a buffer of
// known size, and counting. The walk follows parent and sibling links rather
// than recursing, so a deep tree cannot exhaust the stack.
#include "xml/lookup_tables.h"
#include "xml/xml.h"

#include <cstring>

namespace {

using xml_detail::ByteTable;
using xml_detail::makeTable;

// Bytes written escaped; the entry is the length of the escape, 0 for bytes
// copied as they are.
constexpr unsigned escapeLength(unsigned c) {
  switch (c) {
    case '&': return 5;   // &amp;
    case '<': return 4;   // &lt;
    case '>': return 4;   // &gt;
    case '"': return 6;   // &quot;
    case '\'': return 6;  // &apos;
    default: return 0;
  }
}
// Element values escape all five; an attribute value leaves alone the quote
// that cannot end it.
constexpr ByteTable kEscapeText = makeTable([](unsigned c) { return escapeLength(c); });
constexpr ByteTable kEscapeInDoubleQuotes =
    makeTable([](unsigned c) { return c == '\'' ? 0 : escapeLength(c); });
constexpr ByteTable kEscapeInApostrophes =
    makeTable([](unsigned c) { return c == '"' ? 0 : escapeLength(c); });

// What a value holds that may need escaping: one bit per kind of byte.
constexpr unsigned kQuot = 1, kApos = 2, kMarkup = 4;  // markup: & < >
constexpr ByteTable kClass = makeTable([](unsigned c) -> unsigned {
  return c == '"' ? kQuot : c == '\'' ? kApos : (c == '&' || c == '<' || c == '>') ? kMarkup : 0;
});

// The kinds of special bytes in the text, in one branch-free pass.
inline unsigned classify(std::string_view text) {
  unsigned bits = 0;
  for (char c : text) bits |= kClass[static_cast<unsigned char>(c)];
  return bits;
}

std::string_view escapeOf(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    default: return "&apos;";
  }
}

// Writes escaped text through put(string_view).
template <class Sink>
void putEscaped(Sink& sink, std::string_view text, const ByteTable& escapes) {
  const char* p = text.data();
  const char* end = p + text.size();
  const char* plain = p;
  for (; p != end; ++p) {
    if (!escapes[static_cast<unsigned char>(*p)]) continue;
    sink.put({plain, std::size_t(p - plain)});
    sink.put(escapeOf(*p));
    plain = p + 1;
  }
  sink.put({plain, std::size_t(end - plain)});
}

struct StringSink {
  std::string& out;
  void put(std::string_view s) { out.append(s); }
  void put(char c) { out.push_back(c); }
  void escaped(std::string_view s, const ByteTable& t) { putEscaped(*this, s, t); }
};

// Writes into memory already sized to the exact length.
struct BufferSink {
  char* out;
  void put(std::string_view s) {
    if (s.empty()) return;  // an empty view may carry a null pointer, which memcpy must not get
    std::memcpy(out, s.data(), s.size());
    out += s.size();
  }
  void put(char c) { *out++ = c; }
  void escaped(std::string_view s, const ByteTable& t) { putEscaped(*this, s, t); }
};

struct CountSink {
  std::size_t length = 0;
  void put(std::string_view s) { length += s.size(); }
  void put(char) { ++length; }
  void escaped(std::string_view s, const ByteTable& t) {
    length += s.size();
    for (char c : s) {
      unsigned extra = t[static_cast<unsigned char>(c)];
      if (extra) length += extra - 1;
    }
  }
};

template <class Sink>
class Printer {
public:
  Printer(Sink& sink, bool indent) : sink_(sink), indent_(indent) {}

  void print(const xmlNode& root, int level) {
    const xmlNode* node = &root;
    for (;;) {
      if (open(*node, level)) {
        if (node->kind != NodeKind::document) ++level;
        node = node->firstChild;
        continue;
      }
      // node is complete: go on with its next sibling, closing every parent
      // whose last child it was.
      for (;;) {
        if (node == &root) return;
        if (node->next) {
          node = node->next;
          break;
        }
        node = node->parent;
        if (node->kind != NodeKind::document) --level;
        close(*node, level);
      }
    }
  }

private:
  // Prints what comes before a node's children; true when children follow,
  // false when the node is complete.
  bool open(const xmlNode& node, int level) {
    if (node.kind == NodeKind::document) {
      if (node.firstChild) return true;
      close(node, level);
      return false;
    }
    indentTo(level);
    if (node.kind == NodeKind::declaration) {
      sink_.put("<?xml");
      attributes(node);
      sink_.put("?>");
      lineEnd();
      return false;
    }
    sink_.put('<');
    sink_.put(node.name);
    attributes(node);
    if (node.firstChild) {
      sink_.put('>');
      lineEnd();
      return true;
    }
    if (node.value.empty()) {
      sink_.put("/>");
    } else {
      sink_.put('>');
      if (classify(node.value))
        sink_.escaped(node.value, kEscapeText);
      else
        sink_.put(node.value);
      endTag(node);
    }
    lineEnd();
    return false;
  }

  // Prints what follows a node's children.
  void close(const xmlNode& node, int level) {
    if (node.kind == NodeKind::document) {
      lineEnd();
      return;
    }
    indentTo(level);
    endTag(node);
    lineEnd();
  }

  void attributes(const xmlNode& node) {
    for (const xmlAttribute* a = node.firstAttribute; a; a = a->next) {
      if (a->name.empty()) continue;
      unsigned bits = classify(a->value);
      bool apostrophes = bits & kQuot;
      char quote = apostrophes ? '\'' : '"';
      sink_.put(' ');
      sink_.put(a->name);
      sink_.put('=');
      sink_.put(quote);
      if (bits & (apostrophes ? kApos | kMarkup : kMarkup))
        sink_.escaped(a->value, apostrophes ? kEscapeInApostrophes : kEscapeInDoubleQuotes);
      else
        sink_.put(a->value);
      sink_.put(quote);
    }
  }

  void endTag(const xmlNode& node) {
    sink_.put("</");
    sink_.put(node.name);
    sink_.put('>');
  }

  void indentTo(int level) {
    if (indent_)
      for (int i = 0; i < level; ++i) sink_.put('\t');
  }

  void lineEnd() {
    if (indent_) sink_.put('\n');
  }

  Sink& sink_;
  bool indent_;
};

}  // namespace

void printNode(std::string& out, const xmlNode& node, unsigned flags, int level) {
  StringSink sink{out};
  Printer<StringSink>(sink, (flags & 1) == 0).print(node, level);
}

std::string toXml(const xmlNode& node, unsigned reserve, bool shrink) {
  std::string out;
  out.reserve(reserve);
  printNode(out, node, 1, 0);
  if (shrink) out.shrink_to_fit();
  return out;
}

namespace {

std::size_t printedLength(const xmlNode& node) {
  CountSink sink;
  Printer<CountSink>(sink, false).print(node, 0);
  return sink.length;
}

}  // namespace

std::string toXml(const xmlNode& node, bool /*shrink: the text is sized exactly*/) {
  std::string out(printedLength(node), '\0');
  BufferSink sink{out.data()};
  Printer<BufferSink>(sink, false).print(node, 0);
  return out;
}

unsigned xmlLen(const xmlNode& node) { return static_cast<unsigned>(printedLength(node)); }
