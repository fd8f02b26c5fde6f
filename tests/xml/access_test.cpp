/*
 * Checks the reading and building side of the XML tree: typed attribute reads with a default,
 * exact-name lookups among attributes and siblings, slash-separated path search, and the links set
 * when nodes and attributes are appended or removed. Each test makes its own xmlDocument, either
 * by parse or by newNode, newAttr and addNode, so no case sees another's state. Building below an
 * element goes up to the root for its memory, so a tree whose root is not the document ends the
 * process. toXml output is compared to check that the sibling links still read correctly after a
 * change.
 */
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <string_view>

namespace {

TEST(XmlAttr, Boolean) {
  // Only "0" or "false" in any letter case, with nothing around it, reads as false; any other
  // non-empty value reads as true, so "no", "off", "00" and "false " all give true. An empty value
  // gives the default, as a missing attribute does.
  struct Case { const char* value; bool whenDefaultFalse; bool whenDefaultTrue; } cases[] = {
      {"0", false, false},     {"false", false, false}, {"FALSE", false, false},
      {"fAlSe", false, false}, {"no", true, true},      {"1", true, true},
      {"off", true, true},     {"00", true, true},      {"f", true, true},
      {"falsy", true, true},   {"false ", true, true},  {"", false, true},
  };
  for (const Case& c : cases) {
    xmlDocument doc;
    doc.addAttr("flag", c.value);
    // Each value is read with both defaults, so a value that fell back to the default shows up as
    // a mismatch in one of the two columns.
    EXPECT_EQ(doc.attr("flag", false), c.whenDefaultFalse) << '"' << c.value << '"';
    EXPECT_EQ(doc.attr("flag", true), c.whenDefaultTrue) << '"' << c.value << '"';
  }
  xmlDocument doc;
  EXPECT_TRUE(doc.attr("missing", true));
  EXPECT_FALSE(doc.attr("missing", false));
}

TEST(XmlAttr, Integer) {
  constexpr int kDefault = 77;
  // The int and long long reads differ only in range: "2147483648" overflows int and gives
  // kDefault there but parses as long long, and "9223372036854775808" overflows both. Leading
  // digits are taken and the rest ignored ("12abc" is 12, "0x10" is 0, "007" is 7), while "+", a
  // leading space, a lone "-" or no digit at all gives the default.
  struct Case { const char* value; int asInt; long long asLong; } cases[] = {
      {"12abc", 12, 12},
      {"-2147483648", INT_MIN, INT_MIN},
      {"2147483647", INT_MAX, INT_MAX},
      {"2147483648", kDefault, 2147483648LL},
      {"-2147483649", kDefault, -2147483649LL},
      {"9223372036854775807", kDefault, LLONG_MAX},
      {"-9223372036854775808", kDefault, LLONG_MIN},
      {"9223372036854775808", kDefault, kDefault},
      {"+5", kDefault, kDefault},
      {" 5", kDefault, kDefault},
      {"-", kDefault, kDefault},
      {"abc", kDefault, kDefault},
      {"0x10", 0, 0},
      {"007", 7, 7},
      {"", kDefault, kDefault},
  };
  for (const Case& c : cases) {
    xmlDocument doc;
    doc.addAttr("n", c.value);
    EXPECT_EQ(doc.attr("n", kDefault), c.asInt) << '"' << c.value << '"';
    EXPECT_EQ(doc.attr<long long>("n", kDefault), c.asLong) << '"' << c.value << '"';
  }
  xmlDocument doc;
  EXPECT_EQ(doc.attr("missing", -1), -1);
}

TEST(XmlAttr, EmptyNameTakesTheFirstAttribute) {
  xmlDocument doc;
  doc.parse("<a first='0' second='1'/>");
  const xmlNode* a = doc.firstChild;
  EXPECT_EQ(a->firstAttr()->name, "first");
  // "first" holds "0", so the boolean read gives false despite the default true, and the integer
  // read gives 0 rather than 5: the empty name matched that attribute instead of counting as
  // missing.
  EXPECT_FALSE(a->attr("", true));
  EXPECT_EQ(a->attr("", 5), 0);
}

TEST(XmlLookup, NamesCompareExactly) {
  xmlDocument doc;
  doc.parse("<r Mod='1' Module='2'><Mod/><module/><Module i='1'/><Modules/><Module i='2'/></r>");
  const xmlNode* r = doc.firstChild;
  // "Mod" is a prefix of the name looked up and "Modul" a prefix of a real one; neither matches,
  // so names are compared in full.
  EXPECT_EQ(r->firstAttr("Module")->value, "2");
  EXPECT_EQ(r->firstAttr("Modul"), nullptr);
  // <Mod/>, <module/> and <Modules/> are passed over, so letter case counts too.
  const xmlNode* m = r->firstNode("Module");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->firstAttr("i")->value, "1");
  const xmlNode* m2 = m->nextSibling("Module");
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->firstAttr("i")->value, "2");
  EXPECT_EQ(m2->nextSibling("Module"), nullptr);
  // Without a name, nextSibling returns the adjacent node whatever its name.
  EXPECT_EQ(m->nextSibling()->name, "Modules");
  EXPECT_EQ(r->firstNode()->name, "Mod");
  EXPECT_EQ(r->firstNode("none"), nullptr);
}

TEST(XmlLookup, FindPath) {
  xmlDocument doc;
  doc.parse(
      "<hDVR><Modules><Module n='1'><Opt/></Module><Module n='2'/></Modules>"
      "<Memory limit='9'/></hDVR><Second/>");
  // Judging by the cases, one trailing slash is ignored, and every other empty segment, a leading
  // one included, picks the first child at its level: "//Module" goes to hDVR, then Modules, then
  // the first Module.
  struct Case { std::string_view path; const char* name; const char* n; } cases[] = {
      {"hDVR/Modules/Module", "Module", "1"},
      {"hDVR/Memory", "Memory", nullptr},
      {"hDVR/Memory/", "Memory", nullptr},
      {"Second", "Second", nullptr},
      {"", "hDVR", nullptr},
      {"/", "hDVR", nullptr},
      {"hDVR/", "hDVR", nullptr},
      {"hDVR//", "Modules", nullptr},          // empty segment: first node of its level
      {"//Module", "Module", "1"},
      {"hDVR//Module/Opt", "Opt", nullptr},
      {"/Memory", "Memory", nullptr},
      {"hDVR/Nope", nullptr, nullptr},
      {"hDVR/Memory/x", nullptr, nullptr},
      {"hDVR/Memory//", nullptr, nullptr},     // Memory has no children
      {"Modules", nullptr, nullptr},           // not a top-level name
      {"hdvr", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const xmlNode* found = doc.findPath(c.path);
    if (!c.name) {
      EXPECT_EQ(found, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.path;
    EXPECT_EQ(found->name, c.name) << c.path;
    if (c.n) {
      EXPECT_EQ(found->firstAttr("n")->value, c.n) << c.path;
    }
  }
  // Relative to an element, and on a node without children.
  EXPECT_EQ(doc.firstChild->findPath("Modules/Module/Opt")->name, "Opt");
  // Second has no children, so even the empty path, which picks a first child, gives null.
  EXPECT_EQ(doc.findPath("Second")->findPath(""), nullptr);
}

TEST(XmlBuild, LinksOfAppendedNodesAndAttributes) {
  xmlDocument doc;
  xmlNode* r = doc.newNode("r");
  doc.appendNode(r);
  xmlNode* a = doc.newNode("a");
  xmlNode* b = doc.newNode("b");
  r->appendNode(a);
  r->appendNode(b);
  // The document is itself the parent of a top-level node.
  EXPECT_EQ(r->parent, &doc);
  EXPECT_EQ(r->firstChild, a);
  EXPECT_EQ(r->lastChild, b);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->previous, a);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(b->parent, r);
  EXPECT_EQ(a->kind, NodeKind::element);
  EXPECT_TRUE(a->value.empty());

  xmlAttribute* x = doc.newAttr("x", "1");
  xmlAttribute* y = doc.newAttr("y", "");
  // A new attribute has no links until it is appended.
  EXPECT_EQ(x->nextAttr(), nullptr);
  a->appendAttr(x);
  a->appendAttr(y);
  EXPECT_EQ(x->parent, a);
  EXPECT_EQ(x->nextAttr(), y);
  EXPECT_EQ(y->previous, x);
  EXPECT_EQ(a->lastAttribute, y);
  EXPECT_TRUE(y->value.empty());
}

// Removing any child keeps the remaining links whole: printing walks them
// forwards, appending uses the last one.
TEST(XmlBuild, RemovedChildLeavesTheOthersLinked) {
  struct Case {
    const char* remove;
    const char* printed;
  };
  // The cases remove the first, a middle and the last child, and then append "d" through
  // lastChild.
  for (const Case c : {Case{"a", "<r><b/><c/><d/></r>"}, Case{"b", "<r><a/><c/><d/></r>"},
                       Case{"c", "<r><a/><b/><d/></r>"}}) {
    xmlDocument doc;
    xmlNode* r = doc.addNode("r");
    for (const char* name : {"a", "b", "c"}) r->addNode(name);
    xmlNode* gone = r->firstNode(c.remove);
    r->removeNode(gone);
    r->addNode("d");
    EXPECT_EQ(toXml(doc), c.printed) << c.remove;
    // The removed node is only unlinked, so it can still be read afterwards.
    EXPECT_EQ(gone->parent, nullptr);
    EXPECT_EQ(r->lastChild->previous->next, r->lastChild);
  }
  xmlDocument doc;
  xmlNode* r = doc.addNode("r");
  // Removing the only child leaves no children, and the element prints self-closed.
  r->removeNode(r->addNode("only"));
  EXPECT_EQ(r->firstChild, nullptr);
  EXPECT_EQ(toXml(doc), "<r/>");
}

TEST(XmlBuild, AttributeValueIsCopiedIntoThePool) {
  xmlDocument doc;
  std::string value = "original";
  xmlAttribute* attr = doc.newAttr("v", value);
  value.assign("changed!");
  // The caller's string changes after newAttr, but the attribute keeps the old text, so newAttr
  // copies the text into the document's pool.
  EXPECT_EQ(attr->value, "original");
}

TEST(XmlBuild, NodesBelowAnElementComeFromTheRootDocument) {
  xmlDocument doc;
  xmlNode* top = doc.addNode("top");
  xmlNode* deep = top->addNode("mid")->addNode("deep");
  deep->addAttr("k", "v");
  // Three levels down, pool() is the document itself, which is where addNode and addAttr below an
  // element allocate.
  EXPECT_EQ(&deep->pool(), static_cast<memory_pool*>(&doc));
  EXPECT_EQ(toXml(doc), "<top><mid><deep k=\"v\"/></mid></top>");
}

TEST(XmlBuildDeathTest, BuildingBelowATreeWithoutDocumentStops) {
  xmlDocument doc;
  xmlNode* detached = doc.newNode("detached");
  xmlNode* child = doc.newNode("child");
  detached->appendNode(child);
  // detached was made by newNode but never appended, so the root above child is not the document,
  // and both calls end the process with this message.
  EXPECT_DEATH(child->addNode("x"), "root is not a document");
  EXPECT_DEATH(detached->addAttr("k", "v"), "root is not a document");
}

}  // namespace
