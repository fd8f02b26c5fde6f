// hvcore plugin SDK: a small XML reader for the documents plugins receive (the
// core's configuration document, alarm documents such as the memory alarm)
// and for a plugin's own settings file.
//
//   if (auto doc = hv::core::readXml(event->xml())) {
//     for (const auto* module : doc->all("Module")) ...
//     const std::string throttling = doc->attr("Throttling", "1");
//   }
//
// It reads elements, attributes and text, decodes the five named entities and
// numeric character references, and skips the declaration, comments,
// processing instructions and a DOCTYPE. CDATA sections count as text. It
// validates no more than that and that no element repeats an attribute (in
// n log n time, so that an element with tens of thousands of attributes costs
// no more than its size); anything else malformed fails the whole document.
// Header-only, no state: any thread; the tree is the caller's.
// This header depends on the C++ standard library only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hv::core {

struct XmlElement {
  struct Attribute {
    std::string name;
    std::string value;  // entities decoded
  };
  std::string name;
  std::vector<Attribute> attributes;  // in document order
  std::vector<XmlElement> children;   // in document order
  std::string text;                   // the element's own text, all segments joined, decoded

  // The value of an attribute, or null when it has none.
  const std::string* find(std::string_view attribute) const noexcept {
    for (const auto& a : attributes)
      if (a.name == attribute) return &a.value;
    return nullptr;
  }
  // The value of an attribute, or `fallback`.
  std::string attr(std::string_view attribute, std::string_view fallback = {}) const {
    const std::string* v = find(attribute);
    return v != nullptr ? *v : std::string(fallback);
  }
  // The first child element of this name, or null.
  const XmlElement* child(std::string_view element) const noexcept {
    for (const auto& c : children)
      if (c.name == element) return &c;
    return nullptr;
  }
  // Every element of this name below this one, at any depth, in document order.
  std::vector<const XmlElement*> all(std::string_view element) const {
    std::vector<const XmlElement*> found;
    collect(element, found);
    return found;
  }

private:
  void collect(std::string_view element, std::vector<const XmlElement*>& found) const {
    for (const auto& c : children) {
      if (c.name == element) found.push_back(&c);
      c.collect(element, found);
    }
  }
};

namespace xml_detail {

class Reader {
public:
  explicit Reader(std::string_view text) : s_(text) {}

  std::optional<XmlElement> document(std::string* error) {
    XmlElement root;
    skipMisc();
    if (!element(root, 0)) return fail(error);
    skipMisc();
    if (pos_ != s_.size()) return fail(error, "content after the root element");
    return root;
  }

private:
  static constexpr int kMaxDepth = 256;  // a hostile document must not exhaust the stack

  std::optional<XmlElement> fail(std::string* error, const char* why = nullptr) {
    if (why != nullptr && why_ == nullptr) why_ = why;
    if (error != nullptr) *error = std::string(why_ ? why_ : "malformed XML") + " at offset " + std::to_string(pos_);
    return std::nullopt;
  }
  bool bad(const char* why) {
    if (why_ == nullptr) why_ = why;
    return false;
  }
  bool starts(std::string_view t) const { return s_.substr(pos_, t.size()) == t; }
  static bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
  void skipSpace() {
    while (pos_ < s_.size() && space(s_[pos_])) ++pos_;
  }
  bool skipPast(std::string_view end) {
    const auto at = s_.find(end, pos_);
    if (at == std::string_view::npos) return false;
    pos_ = at + end.size();
    return true;
  }
  // Declaration, comments, processing instructions, DOCTYPE, white space.
  void skipMisc() {
    for (;;) {
      skipSpace();
      if (starts("<?")) {
        if (!skipPast("?>")) return;
      } else if (starts("<!--")) {
        if (!skipPast("-->")) return;
      } else if (starts("<!DOCTYPE")) {
        if (!skipPast(">")) return;
      } else {
        return;
      }
    }
  }
  static bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.' || static_cast<unsigned char>(c) >= 0x80;
  }
  bool name(std::string& out) {
    const size_t begin = pos_;
    while (pos_ < s_.size() && nameChar(s_[pos_])) ++pos_;
    if (pos_ == begin) return bad("expected a name");
    out.assign(s_.substr(begin, pos_ - begin));
    return true;
  }
  static void utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  // Decodes `raw` (text or an attribute value) onto `out`.
  bool decode(std::string_view raw, std::string& out) {
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '&') {
        out.push_back(raw[i]);
        continue;
      }
      const size_t end = raw.find(';', i);
      if (end == std::string_view::npos) return bad("unterminated entity");
      const std::string_view ref = raw.substr(i + 1, end - i - 1);
      if (ref == "lt") out.push_back('<');
      else if (ref == "gt") out.push_back('>');
      else if (ref == "amp") out.push_back('&');
      else if (ref == "quot") out.push_back('"');
      else if (ref == "apos") out.push_back('\'');
      else if (ref.size() > 1 && ref[0] == '#') {
        const bool hex = ref[1] == 'x' || ref[1] == 'X';
        const std::string_view digits = ref.substr(hex ? 2 : 1);
        uint32_t cp = 0;
        if (digits.empty() || digits.size() > 8) return bad("bad character reference");
        for (char c : digits) {
          int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                  : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
          if (d < 0) return bad("bad character reference");
          cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        }
        if (cp == 0 || cp > 0x10FFFF) return bad("bad character reference");
        utf8(out, cp);
      } else {
        return bad("unknown entity");
      }
      i = end;
    }
    return true;
  }
  bool attributes(XmlElement& e) {
    names_.clear();
    for (;;) {
      const size_t before = pos_;
      skipSpace();
      if (pos_ >= s_.size()) return bad("unterminated tag");
      if (s_[pos_] == '>' || s_[pos_] == '/') return distinct();
      if (pos_ == before) return bad("expected white space before an attribute");
      XmlElement::Attribute a;
      if (!name(a.name)) return false;
      names_.push_back(s_.substr(pos_ - a.name.size(), a.name.size()));
      skipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '=') return bad("expected '='");
      ++pos_;
      skipSpace();
      if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) return bad("expected a quoted value");
      const char quote = s_[pos_++];
      const size_t end = s_.find(quote, pos_);
      if (end == std::string_view::npos) return bad("unterminated attribute value");
      const std::string_view raw = s_.substr(pos_, end - pos_);
      if (raw.find('<') != std::string_view::npos) return bad("'<' in an attribute value");
      if (!decode(raw, a.value)) return false;
      pos_ = end + 1;
      e.attributes.push_back(std::move(a));
    }
  }
  // False when names_ (one element's attribute names, views of the text)
  // holds a name twice; the error is then at the earliest repetition, where a
  // reader going through the tag would first see it. Sorted, not compared
  // pairwise: that took seconds for 40,000 attributes.
  bool distinct() {
    std::sort(names_.begin(), names_.end(), [](std::string_view a, std::string_view b) {
      const int order = a.compare(b);
      return order != 0 ? order < 0 : a.data() < b.data();  // equal names in document order
    });
    const char* repeated = nullptr;
    for (size_t i = 1; i < names_.size(); ++i) {
      if (names_[i] == names_[i - 1] && (repeated == nullptr || names_[i].data() < repeated))
        repeated = names_[i].data();
    }
    if (repeated == nullptr) return true;
    pos_ = static_cast<size_t>(repeated - s_.data());
    return bad("duplicate attribute");
  }
  bool element(XmlElement& e, int depth) {
    if (depth > kMaxDepth) return bad("elements nested too deeply");
    if (!starts("<")) return bad("expected an element");
    ++pos_;
    if (!name(e.name) || !attributes(e)) return false;
    if (starts("/>")) {
      pos_ += 2;
      return true;
    }
    if (!starts(">")) return bad("expected '>'");
    ++pos_;
    for (;;) {
      const size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) return bad("unterminated element");
      if (!decode(s_.substr(pos_, lt - pos_), e.text)) return false;
      pos_ = lt;
      if (starts("</")) {
        pos_ += 2;
        std::string closing;
        if (!name(closing)) return false;
        if (closing != e.name) return bad("mismatched end tag");
        skipSpace();
        if (!starts(">")) return bad("expected '>'");
        ++pos_;
        return true;
      }
      if (starts("<!--")) {
        if (!skipPast("-->")) return bad("unterminated comment");
      } else if (starts("<![CDATA[")) {
        pos_ += 9;
        const size_t end = s_.find("]]>", pos_);
        if (end == std::string_view::npos) return bad("unterminated CDATA section");
        e.text.append(s_.substr(pos_, end - pos_));
        pos_ = end + 3;
      } else if (starts("<?")) {
        if (!skipPast("?>")) return bad("unterminated processing instruction");
      } else {
        e.children.emplace_back();
        if (!element(e.children.back(), depth + 1)) return false;
      }
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  const char* why_ = nullptr;
  std::vector<std::string_view> names_;  // the current tag's; reused, as tags do not overlap
};

}  // namespace xml_detail

// The root element of an XML document, or nothing when it is malformed (then
// `error`, when given, says what and where).
inline std::optional<XmlElement> readXml(std::string_view text, std::string* error = nullptr) {
  return xml_detail::Reader(text).document(error);
}

// `text` with the five characters XML reserves written as entities, for
// attribute values and text a plugin writes.
inline std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace hv::core
