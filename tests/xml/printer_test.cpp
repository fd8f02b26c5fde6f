/*
 * Checks the printer against exact text: toXml gives the compact form with no line breaks,
 * printNode the indented form with one tab per level, and xmlLen must equal the length toXml
 * produces. The cases cover documents that are built by hand or parsed, the choice of attribute
 * quotes, escaping, and values that are dropped. Indenting a whole document adds one more "\n"
 * after the last line, so an empty document prints as "\n".
 */
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "xml/fixtures.h"

namespace {

// A document whose root r holds one element a with the attribute x="1".
void buildExample(xmlDocument& doc) {
  xmlNode* r = doc.newNode("r");
  doc.appendNode(r);
  xmlNode* a = doc.newNode("a");
  r->appendNode(a);
  a->appendAttr(doc.newAttr("x", "1"));
}

// `level` sets the starting depth, so level 2 puts two tabs before the element's first line.
std::string indented(const xmlNode& node, int level = 0) {
  std::string out;
  printNode(out, node, 0, level);
  return out;
}

TEST(XmlPrint, ExampleInBothLayouts) {
  xmlDocument doc;
  buildExample(doc);
  EXPECT_EQ(toXml(doc), "<r><a x=\"1\"/></r>");
  // The final "\n\n" is the closing tag's own line break followed by the extra one the document
  // adds.
  EXPECT_EQ(indented(doc), "<r>\n\t<a x=\"1\"/>\n</r>\n\n");
}

TEST(XmlPrint, IndentedLayout) {
  xmlDocument doc;
  doc.parse("<hDVR><Memory limit='5'/><Modules><Module>x&amp;y</Module><Module><O/></Module></Modules></hDVR>");
  // A declaration in front of the parsed root.
  xmlNode* root = doc.firstChild;
  xmlNode* decl = doc.newDeclaration();
  decl->appendAttr(doc.newAttr("version", "1.0"));
  // Emptying the child list before appending again puts the declaration in front of the root.
  // Without it, the declaration would be added after the root.
  doc.firstChild = nullptr;
  doc.appendNode(decl);
  doc.appendNode(root);
  EXPECT_EQ(indented(doc),
            "<?xml version=\"1.0\"?>\n"
            "<hDVR>\n"
            "\t<Memory limit=\"5\"/>\n"
            "\t<Modules>\n"
            "\t\t<Module>x&amp;y</Module>\n"
            "\t\t<Module>\n"
            "\t\t\t<O/>\n"
            "\t\t</Module>\n"
            "\t</Modules>\n"
            "</hDVR>\n"
            "\n");
  EXPECT_EQ(toXml(doc),
            "<?xml version=\"1.0\"?><hDVR><Memory limit=\"5\"/><Modules><Module>x&amp;y</Module>"
            "<Module><O/></Module></Modules></hDVR>");
  // An element alone, at a given level.
  EXPECT_EQ(indented(*root->firstNode("Modules")->lastChild, 2), "\t\t<Module>\n\t\t\t<O/>\n\t\t</Module>\n");
  xmlDocument empty;
  EXPECT_EQ(indented(empty), "\n");
  EXPECT_EQ(toXml(empty), "");
}

TEST(XmlPrint, DeclarationWithoutAttributes) {
  xmlDocument doc;
  doc.appendNode(doc.newDeclaration());
  doc.addNode("r");
  // A declaration with no attributes still prints, as "<?xml?>".
  EXPECT_EQ(toXml(doc), "<?xml?><r/>");
}

TEST(XmlPrint, AttributeQuotingAndEscapes) {
  // Values are double-quoted by default and single-quoted when they contain '"' but no "'". When
  // they contain both, they are single-quoted and each "'" becomes &apos;.
  struct Case { const char* value; const char* printed; } cases[] = {
      {"a\"b", "'a\"b'"},
      {"it's", "\"it's\""},
      {"a\"b'c", "'a\"b&apos;c'"},
      {"<&>", "\"&lt;&amp;&gt;\""},
      {"", "\"\""},
  };
  for (const Case& c : cases) {
    xmlDocument doc;
    doc.addNode("e")->addAttr("v", c.value);
    EXPECT_EQ(toXml(doc), std::string("<e v=") + c.printed + "/>") << c.value;
  }
}

TEST(XmlPrint, ElementValues) {
  xmlDocument doc;
  xmlNode* e = doc.addNode("e");
  e->value = "<>&\"'";
  // An attribute with an empty name is skipped when printing.
  e->addAttr("", "unnamed attributes are not printed");
  EXPECT_EQ(toXml(doc), "<e>&lt;&gt;&amp;&quot;&apos;</e>");
  // With children, the value is not printed.
  e->addNode("c");
  EXPECT_EQ(toXml(doc), "<e><c/></e>");
  xmlDocument parsed;
  parsed.parse("<a>x<b/>y</a>");
  // The text around <b> is dropped because <a> has a child element.
  EXPECT_EQ(toXml(parsed), "<a><b/></a>");
}

TEST(XmlPrint, ReserveAndShrinkNeverChangeTheText) {
  xmlDocument doc;
  doc.parse(xml_fixtures::kConfigDocument);
  std::string exact = toXml(doc);
  // The reserve values cover zero, a size smaller than the output, and a size far larger than it.
  for (unsigned reserve : {0u, 7u, 100000u})
    for (bool shrink : {false, true}) EXPECT_EQ(toXml(doc, reserve, shrink), exact);
  EXPECT_EQ(toXml(doc, true), exact);
}

// Printing compactly and parsing again gives the same text, and xmlLen
// measures it exactly.
TEST(XmlPrint, LengthAndRoundTripOverFixtures) {
  std::vector<std::string_view> texts(std::begin(xml_fixtures::kSmallDocuments),
                                      std::end(xml_fixtures::kSmallDocuments));
  texts.push_back(xml_fixtures::kConfigDocument);
  for (std::string_view text : texts) {
    xmlDocument doc;
    doc.parse(text);
    std::string printed = toXml(doc);
    EXPECT_EQ(xmlLen(doc), printed.size()) << text;
    // Each top-level node is also measured on its own.
    for (const xmlNode* n = doc.firstChild; n; n = n->next) EXPECT_EQ(xmlLen(*n), toXml(*n).size()) << text;
    xmlDocument again;
    again.parse(printed);
    EXPECT_EQ(toXml(again), printed) << text;
  }
  xmlDocument built;
  buildExample(built);
  // The quotes, the escaped attribute and the trailing declaration make xmlLen count escapes and a
  // declaration placed after the root.
  built.firstChild->firstChild->value = "v'\"";
  built.firstChild->firstChild->addAttr("q", "'\"&");
  built.appendNode(built.newDeclaration());
  EXPECT_EQ(xmlLen(built), toXml(built).size());
}

}  // namespace
