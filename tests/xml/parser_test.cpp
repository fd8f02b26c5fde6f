/*
 * Checks xmlDocument::parse: which text becomes an element's value, which markup is skipped,
 * attribute quoting, character and entity references, where values point, and the message and
 * position of each parse_error. It also covers parsing again into the same document, very deep
 * nesting, and the shared configuration fixture. childNames turns a node's children into a vector
 * of names, so the shape of a tree can be compared in one expectation. Parsed names and values are
 * views into the source text, and only expanded text is copied, so each test keeps its text alive
 * while it reads the tree.
 */
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "xml/fixtures.h"

namespace {

using namespace std::literals;

// Names of the children of a node, in order.
std::vector<std::string_view> childNames(const xmlNode& node) {
  std::vector<std::string_view> names;
  // Walks the next links from firstChild, so a broken forward link shows up as a missing name.
  for (const xmlNode* c = node.firstChild; c; c = c->next) names.push_back(c->name);
  return names;
}

TEST(XmlParse, ValuesAndStructure) {
  // A value is the first text segment only: "x<b/>y" keeps "x", and a segment of whitespace alone
  // counts as none ("\n  <b/>\n" gives ""). CDATA and comments add no text. A leading UTF-8 byte
  // order mark is skipped, and a NUL byte ends the data, so zeros after the last element are
  // accepted.
  struct Case {
    std::string text;
    std::string_view value;  // of the first top-level element
    std::vector<std::string_view> children;
  } cases[] = {
      {"<a>  x  </a>", "  x  ", {}},
      {"<a>x<b/>y</a>", "x", {"b"}},
      {"<a>\n  <b/>\n</a>", "", {"b"}},
      {"<a><b/>  y </a>", "  y ", {"b"}},  // the first text segment, wherever it is
      {"<a></b>", "", {}},                 // end tag names are not compared
      {"<a><![CDATA[x<y>]]></a>", "", {}},
      {"<a>x<!-- c -->y</a>", "x", {}},
      {"<a/>", "", {}},
      {"<a >t</a >", "t", {}},
      {"<a\t/>", "", {}},
      {"\xEF\xBB\xBF<a>t</a>\0\0\0"s, "t", {}},
      {"<a>t</a>\0"s, "t", {}},
      {"<a\r\nb='1'\n/>", "", {}},
  };
  for (const Case& c : cases) {
    xmlDocument doc;
    // The s literals keep their embedded NULs, so parse gets the full length and must stop at the
    // NUL itself.
    ASSERT_NO_THROW(doc.parse(c.text)) << c.text;
    ASSERT_NE(doc.firstChild, nullptr) << c.text;
    EXPECT_EQ(doc.firstChild->value, c.value) << c.text;
    EXPECT_EQ(childNames(*doc.firstChild), c.children) << c.text;
  }
}

TEST(XmlParse, MarkupOtherThanElementsIsSkipped) {
  // Comments, processing instructions (the XML declaration among them, wherever it stands),
  // DOCTYPE with a nested internal subset, other "<!" declarations and top-level CDATA are all
  // stepped over. Only elements become children, and blank or empty input gives none.
  struct Case { std::string_view text; std::vector<std::string_view> top; } cases[] = {
      {"<!-- c --><?xml version='1.0'?><a/>", {"a"}},
      {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a/>\n", {"a"}},
      {"<?xmlfoo whatever ?><a/>", {"a"}},
      {"<?pi some data?><a/><?pi?>", {"a"}},
      {"<!DOCTYPE r [ <!ELEMENT r ANY> [<!-- x -->] ]><r/>", {"r"}},
      {"<!DOCTYPE\tr><r/>", {"r"}},
      {"<!ENTITY x 'y'><a/>", {"a"}},
      {"<!----><a/>", {"a"}},
      {"<![CDATA[<b/>]]><a/>", {"a"}},
      {"<a/><b/> <c/>", {"a", "b", "c"}},
      {" \r\n\t", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    xmlDocument doc;
    ASSERT_NO_THROW(doc.parse(c.text)) << c.text;
    EXPECT_EQ(childNames(doc), c.top) << c.text;
  }
}

TEST(XmlParse, Attributes) {
  xmlDocument doc;
  // Spaces around '=' are allowed, no space is needed after a closing quote (y="two"z=''), and
  // either kind of quote may hold the other.
  doc.parse("<a x = '1' y=\"two\"z='' q='a\"b' r=\"it's\"/>");
  std::vector<std::pair<std::string_view, std::string_view>> seen;
  for (const xmlAttribute* a = doc.firstChild->firstAttribute; a; a = a->nextAttr()) {
    EXPECT_EQ(a->parent, doc.firstChild);
    seen.emplace_back(a->name, a->value);
  }
  std::vector<std::pair<std::string_view, std::string_view>> expected = {
      {"x", "1"}, {"y", "two"}, {"z", ""}, {"q", "a\"b"}, {"r", "it's"}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(doc.firstChild->lastAttribute->name, "r");
  EXPECT_EQ(doc.firstChild->lastAttribute->previous->name, "q");
}

TEST(XmlParse, References) {
  // Numeric references become UTF-8 of one to four bytes, tested at the limits 0x7F/0x80,
  // 0x7FF/0x800 and 0xFFFF/0x10000, up to 0x10FFFF. Only the five predefined names in lower case
  // expand; an unknown name, a missing ';' or a bare '&' stays as written, and an empty number
  // gives one NUL character.
  struct Case { std::string_view raw; std::string_view expanded; } cases[] = {
      {"&#65;", "A"},
      {"&#x42;", "B"},
      {"&#x20AC;", "\xE2\x82\xAC"},
      {"&#x7F;&#x80;", "\x7F\xC2\x80"},
      {"&#x7FF;&#x800;", "\xDF\xBF\xE0\xA0\x80"},
      {"&#xFFFF;&#x10000;", "\xEF\xBF\xBF\xF0\x90\x80\x80"},
      {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
      {"&#xD800;", "\xED\xA0\x80"},  // surrogates pass
      {"&#6f;", "K"},                // letters count in the decimal form: 6*10+15
      {"&#;", "\0"sv},
      {"&#x;", "\0"sv},
      {"&amp;&lt;&gt;&quot;&apos;", "&<>\"'"},
      {"&foo; &amp &", "&foo; &amp &"},
      {"a&amp;b&amp;&amp;c", "a&b&&c"},
      {"&AMP;", "&AMP;"},
  };
  for (const Case& c : cases) {
    // The same raw text goes into an attribute and into element content, so both paths must expand
    // it alike.
    std::string text = "<a v='" + std::string(c.raw) + "'>" + std::string(c.raw) + "</a>";
    xmlDocument doc;
    ASSERT_NO_THROW(doc.parse(text)) << text;
    EXPECT_EQ(doc.firstChild->value, c.expanded) << text;
    EXPECT_EQ(doc.firstChild->firstAttr("v")->value, c.expanded) << text;
  }
}

// Only runs holding references are copied; everything else points into the text.
TEST(XmlParse, ValuesViewTheSourceUnlessExpanded) {
  std::string text = "<a n='plain' r='x&amp;y'>text<b>&lt;</b></a>";
  // Tells a view into text's buffer from a copy by whether its bytes lie inside that buffer.
  auto inSource = [&](std::string_view v) {
    return v.data() >= text.data() && v.data() + v.size() <= text.data() + text.size();
  };
  xmlDocument doc;
  doc.parse(text);
  const xmlNode* a = doc.firstChild;
  EXPECT_TRUE(inSource(a->name));
  EXPECT_TRUE(inSource(a->value));
  EXPECT_TRUE(inSource(a->firstAttr("n")->value));
  // "x&amp;y" holds a reference, so its value is a copy, and so is the "&lt;" in <b>.
  EXPECT_FALSE(inSource(a->firstAttr("r")->value));
  EXPECT_FALSE(inSource(a->firstChild->value));
  EXPECT_EQ(a->firstChild->value, "<");
}

TEST(XmlParse, Failures) {
  // at is where the error points, as an offset into text. For example, "<a b='1' c>" fails at 10,
  // the '>' where '=' should follow c. "&#X41;" fails at 5, because an uppercase X does not start
  // the hex form, so the number ends at 'X', which is not ';'. Out-of-range numbers are reported
  // at their '&'.
  struct Case { std::string text; std::string_view message; std::size_t at; } cases[] = {
      {"x", "expected <", 0},
      {" <a/> b", "expected <", 6},
      {"<", "unexpected end of data", 1},
      {"<a>x", "unexpected end of data", 4},
      {"<a>", "unexpected end of data", 3},
      {"<a>x\0y</a>"s, "unexpected end of data", 4},
      {"<a>\0</a>"s, "unexpected end of data", 3},
      {"<a><", "unexpected end of data", 4},
      {"<!-- x", "unexpected end of data", 6},
      {"<!-- x --", "unexpected end of data", 9},
      {"<!DOCTYPE r [>", "unexpected end of data", 14},
      {"<!x", "unexpected end of data", 3},
      {"<a><![CDATA[x</a>", "unexpected end of cdata", 17},
      {"<?xml version='1.0'", "expected ?>", 19},
      {"<?pi x", "unexpected end of data", 6},
      {"<?x>", "unexpected end of data", 4},
      {"<abc", "expected element name", 4},
      {"<a b", "expected attribute name", 4},
      {"<a b>", "expected =", 4},
      {"<a b='1' c>", "expected =", 10},
      {"<a b=", "expected =", 4},
      {"<a b=x>", "expected ' or \"", 5},
      {"<a b='x>", "expected ' or \"", 8},
      {"<a b='x\0'/>"s, "expected ' or \"", 7},
      {"<a /x>", "expected >", 3},
      {"<a/", "expected >", 2},
      {"<a>x</a", "expected >", 7},
      {"<a>x</a b>", "expected >", 8},
      {"<a>&#65</a>", "expected ;", 7},
      {"<a>&#X41;</a>", "expected ;", 5},
      {"<a v='&#x41'/>", "expected ;", 11},
      {"<a>&#x110000;</a>", "invalid numeric character entity", 3},
      // A number too long for 32 bits must not wrap around into range (2^32 + 65).
      {"<a>&#4294967361;</a>", "invalid numeric character entity", 3},
      {"<a>&#99999999999999999999999999;</a>", "invalid numeric character entity", 3},
  };
  for (const Case& c : cases) {
    xmlDocument doc;
    try {
      doc.parse(c.text);
      ADD_FAILURE() << "parsed: " << c.text;
    } catch (const parse_error& e) {
      EXPECT_EQ(std::string_view(e.what()), c.message) << c.text;
      // where() points into the buffer that was parsed, so subtracting text.data() gives the
      // offset.
      EXPECT_EQ(e.where() - c.text.data(), std::ptrdiff_t(c.at)) << c.text;
    }
  }
}

TEST(XmlParse, AgainDetachesThePreviousTree) {
  xmlDocument doc;
  doc.parse("<old1/><old2 x='1'/>");
  xmlNode* old1 = doc.firstChild;
  xmlAttribute* docAttr = doc.newAttr("d", "1");
  doc.appendAttr(docAttr);
  // Parsing again unlinks the old children and the attributes of the document, one added by hand
  // included. The old nodes can still be read, with a null parent.
  doc.parse("<new/>");
  EXPECT_EQ(old1->parent, nullptr);
  EXPECT_EQ(old1->next->parent, nullptr);
  EXPECT_EQ(docAttr->parent, nullptr);
  EXPECT_EQ(docAttr->nextAttr(), nullptr);
  EXPECT_EQ(doc.firstAttribute, nullptr);
  EXPECT_EQ(childNames(doc), std::vector<std::string_view>{"new"});
}

// Nesting follows parent links, so a very deep document neither parses nor
// prints on the stack.
TEST(XmlParse, DeepNestingNeedsNoStack) {
  constexpr int kDepth = 200000;
  std::string text;
  for (int i = 0; i < kDepth; ++i) text += "<a>";
  text += "x";
  for (int i = 0; i < kDepth; ++i) text += "</a>";
  xmlDocument doc;
  doc.parse(text);
  const xmlNode* n = doc.firstChild;
  // Starts at 1 for doc.firstChild and counts each level below it.
  int depth = 1;
  while (n->firstChild) n = n->firstChild, ++depth;
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(n->value, "x");
  std::string printed = toXml(doc);
  EXPECT_EQ(printed, text);
  // The printed text matches the input exactly, and xmlLen agrees with its size.
  EXPECT_EQ(xmlLen(doc), printed.size());
}

TEST(XmlParse, ConfigurationDocument) {
  xmlDocument doc;
  doc.parse(xml_fixtures::kConfigDocument);
  ASSERT_EQ(childNames(doc), std::vector<std::string_view>{"hDVR"});
  const xmlNode* root = doc.firstChild;
  // "&amp;" in an attribute and "&lt;" and "&gt;" in text come back expanded; the numeric
  // references in Notes become their UTF-8 bytes.
  EXPECT_EQ(root->firstAttr("product")->value, "Recorder & Viewer");
  EXPECT_EQ(root->findPath("Settings/Description")->value, "Main site <north gate> recorder");
  EXPECT_EQ(root->findPath("Notes")->value, "Schedules run Mon\xE2\x80\x93" "Fri; cameras rotate every 30\xC2\xA0s.");
  int modules = 0;
  // Counts by following nextSibling("Module") from the first Module found by path, which reaches
  // all six.
  for (const xmlNode* m = doc.findPath("hDVR/Modules/Module"); m; m = m->nextSibling("Module")) ++modules;
  EXPECT_EQ(modules, 6);
}

}  // namespace
