// Parses arbitrary bytes. When they parse, the tree is printed compactly and
// indented, each text is parsed again, and the new tree must equal the first;
// xmlLen must match the compact text. Any difference aborts.
#include "xml/lookup_tables.h"
#include "xml/xml.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void mismatch(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "xml_fuzz: %s: %.*s\n", what, int(detail.size()), detail.data());
  std::abort();
}

// The next node of a depth-first walk below root, or null at the end.
const xmlNode* nextInTree(const xmlNode* node, const xmlNode* root) {
  if (node->firstChild) return node->firstChild;
  while (node != root && !node->next) node = node->parent;
  return node == root ? nullptr : node->next;
}

bool blank(std::string_view text) {
  for (char c : text)
    if (!lookup_tables::lookup_whitespace[static_cast<unsigned char>(c)]) return false;
  return true;
}

// Trees the printer cannot reproduce by design: an element without a name
// prints as "</>", which inside another element reads as its end tag; and
// NUL bytes (from "&#0;") are printed as they are, where the parser stops.
bool printable(const xmlNode& doc) {
  for (const xmlNode* n = doc.firstChild; n; n = nextInTree(n, &doc)) {
    if (n->name.empty() || n->value.find('\0') != std::string_view::npos) return false;
    for (const xmlAttribute* a = n->firstAttribute; a; a = a->next)
      if (a->value.find('\0') != std::string_view::npos) return false;
  }
  return true;
}

// The value as printing and parsing again must give it back: an element with
// children does not print its value, and white space alone is not text.
std::string_view printedValue(const xmlNode& n) {
  if (n.firstChild || blank(n.value)) return {};
  return n.value;
}

void compareTrees(const xmlNode& a, const xmlNode& b) {
  const xmlNode* x = a.firstChild;
  const xmlNode* y = b.firstChild;
  while (x && y) {
    if (x->name != y->name) mismatch("name", x->name);
    if (printedValue(*x) != y->value) mismatch("value", x->value);
    if (!x->firstChild != !y->firstChild) mismatch("children", x->name);
    if (!x->next != !y->next) mismatch("siblings", x->name);
    const xmlAttribute* p = x->firstAttribute;
    const xmlAttribute* q = y->firstAttribute;
    for (; p && q; p = p->next, q = q->next) {
      if (p->name != q->name) mismatch("attribute name", p->name);
      if (p->value != q->value) mismatch("attribute value", p->value);
    }
    if (p || q) mismatch("attribute count", x->name);
    x = nextInTree(x, &a);
    y = nextInTree(y, &b);
  }
  if (x || y) mismatch("node count");
}

void reparse(const xmlNode& original, const std::string& printed) {
  xmlDocument again;
  try {
    again.parse(printed);
  } catch (const parse_error& e) {
    mismatch(e.what(), printed);
  }
  compareTrees(original, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  xmlDocument doc;
  try {
    doc.parse(text);
  } catch (const parse_error& e) {
    if (e.where() < text.data() || e.where() > text.data() + text.size()) mismatch("error position", e.what());
    return 0;
  }

  // Lookups and typed reads on whatever came out.
  if (const xmlNode* first = doc.findPath("/")) {
    (void)first->attr("", false);
    (void)first->attr<long long>("", 0);
    (void)doc.findPath("//a/");
  }

  std::string compact = toXml(doc);
  if (xmlLen(doc) != compact.size()) mismatch("xmlLen", compact);
  std::string indented;
  printNode(indented, doc, 0, 0);
  if (!printable(doc)) return 0;
  reparse(doc, compact);
  reparse(doc, indented);
  return 0;
}
