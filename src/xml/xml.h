// The in-memory XML document layer: a tree of element nodes and attributes
// whose names and values are views into the parsed text, a bump-pointer pool
// that owns every node, attribute and rewritten text, a single-pass parser,
// lookups, typed attribute access, building and printing.
//
// A document and everything in it belong to one thread at a time.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

struct xmlNode;
struct xmlAttribute;
class memory_pool;
class xmlDocument;

// Raised by xmlDocument::parse; what() is one of the parser's fixed messages.
class parse_error : public std::exception {
public:
  parse_error(const char* message, const char* where) noexcept : message_(message), where_(where) {}
  const char* what() const noexcept override { return message_; }
  // The position in the source text where the problem was found.
  const char* where() const noexcept { return where_; }

private:
  const char* message_;
  const char* where_;
};

enum class NodeKind : int {
  document = 0,
  element = 1,
  declaration = 5,
};

struct xmlAttribute {
  std::string_view name;
  std::string_view value;
  xmlNode* parent = nullptr;  // null while detached
  xmlAttribute* previous = nullptr;
  xmlAttribute* next = nullptr;

  // The following attribute of the same node; none once detached.
  xmlAttribute* nextAttr() const noexcept { return parent ? next : nullptr; }
};

struct xmlNode {
  std::string_view name;   // empty for the document
  std::string_view value;  // first text segment of an element; empty when none
  xmlNode* parent = nullptr;
  NodeKind kind = NodeKind::element;
  // lastChild, lastAttribute and previous mean something only while the
  // matching first link is non-null.
  xmlNode* firstChild = nullptr;
  xmlNode* lastChild = nullptr;
  xmlAttribute* firstAttribute = nullptr;
  xmlAttribute* lastAttribute = nullptr;
  xmlNode* previous = nullptr;
  xmlNode* next = nullptr;

  void appendNode(xmlNode* child) noexcept {
    child->parent = this;
    child->next = nullptr;
    if (firstChild) {
      child->previous = lastChild;
      lastChild->next = child;
    } else {
      child->previous = nullptr;
      firstChild = child;
    }
    lastChild = child;
  }

  // Unlinks one of this node's children; it stays in the pool, detached.
  void removeNode(xmlNode* child) noexcept {
    if (child == firstChild) {
      firstChild = child->next;
    } else {
      child->previous->next = child->next;
    }
    if (child == lastChild) {
      lastChild = child->previous;
    } else {
      child->next->previous = child->previous;
    }
    child->parent = nullptr;
    child->previous = nullptr;
    child->next = nullptr;
  }

  // Unlinks one of this node's attributes; it stays in the pool, detached.
  void removeAttr(xmlAttribute* attr) noexcept {
    if (attr == firstAttribute) {
      firstAttribute = attr->next;
    } else {
      attr->previous->next = attr->next;
    }
    if (attr == lastAttribute) {
      lastAttribute = attr->previous;
    } else {
      attr->next->previous = attr->previous;
    }
    attr->parent = nullptr;
    attr->previous = nullptr;
    attr->next = nullptr;
  }

  void appendAttr(xmlAttribute* attr) noexcept {
    attr->parent = this;
    attr->next = nullptr;
    if (firstAttribute) {
      attr->previous = lastAttribute;
      lastAttribute->next = attr;
    } else {
      attr->previous = nullptr;
      firstAttribute = attr;
    }
    lastAttribute = attr;
  }

  // Name lookups compare bytes exactly; an empty name matches any node or
  // attribute.
  xmlNode* firstNode(std::string_view name = {}) const noexcept;
  xmlNode* nextSibling(std::string_view name = {}) const noexcept;
  xmlAttribute* firstAttr(std::string_view name = {}) const noexcept;

  // Children by a '/'-separated path of names, starting at the first child.
  // An empty segment takes the first node of its level; a trailing '/' is
  // ignored; an empty path gives the first child.
  xmlNode* findPath(std::string_view path) const noexcept;

  // A missing or empty attribute gives the default. A one-byte value is false
  // only when "0", a five-byte value only when "false" in any case.
  bool attr(std::string_view name, bool defaultValue) const noexcept;
  // Base-10 with an optional '-'; trailing bytes are ignored. No digits, or a
  // value out of range, gives the default.
  template <class T>
    requires std::same_as<T, int> || std::same_as<T, long long>
  T attr(std::string_view name, T defaultValue) const noexcept;
  // Any other default type (unsigned, long, double...) would quietly convert
  // to the bool overload; refuse it instead.
  template <class T>
  T attr(std::string_view name, T defaultValue) const = delete;

  // The pool of the document at the root of this node's tree. A tree whose
  // root is not a document has no pool: that is a programming error and
  // stops the process.
  memory_pool& pool() const noexcept;
  // New element / attribute from the root document's pool, appended here.
  xmlNode* addNode(std::string_view name);
  xmlAttribute* addAttr(std::string_view name, std::string value);
};

// Bump allocator: a 16 KiB area inside the object, then heap blocks of at
// least 64 KiB linked newest-first. Nothing is freed individually.
class memory_pool {
public:
  static constexpr unsigned kInlineSize = 16384;
  static constexpr unsigned kBlockSize = 65536;
  static constexpr unsigned kBlockSlack = 10;

  memory_pool() noexcept : next_(inline_), end_(inline_ + kInlineSize) {}
  memory_pool(const memory_pool&) = delete;
  memory_pool& operator=(const memory_pool&) = delete;
  ~memory_pool() { clear(); }

  // Raw pool memory, 4-aligned; the size is rounded up to a multiple of 4.
  void* alloc_aligned(unsigned size) { return allocate(size, 4); }
  // Frees every heap block, newest first, and returns to the inline area.
  void clear() noexcept;

  // A detached element; the name view is stored, not copied.
  xmlNode* newNode(std::string_view name);
  // A detached "<?xml ...?>" node (kind declaration) for documents to print.
  xmlNode* newDeclaration();
  // A detached attribute. The name view is stored as is (it must outlive the
  // document); a non-empty value is copied into the pool.
  xmlAttribute* newAttr(std::string_view name, std::string value);

  // Pool memory for `size` bytes at `align` (4 or a larger power of two).
  void* allocate(std::size_t size, std::size_t align) {
    // Invariant: next_ is always 4-aligned, so 4-aligned requests never pad.
    std::size_t rounded = (size + 3) & ~std::size_t(3);
    std::size_t pad = (0 - reinterpret_cast<std::uintptr_t>(next_)) & (align - 1);
    if (rounded >= size && rounded + pad <= std::size_t(end_ - next_)) {
      char* p = next_ + pad;
      next_ = p + rounded;
      return p;
    }
    return allocateBlock(size, align);
  }

private:
  void* allocateBlock(std::size_t size, std::size_t align);

  char* next_;
  char* end_;
  char* newestBlock_ = nullptr;  // its first word links to the block before it
  alignas(std::max_align_t) char inline_[kInlineSize];
};

// The document node together with the pool that holds its tree. The text
// given to parse must outlive the document: names and values point into it.
class xmlDocument : public xmlNode, public memory_pool {
public:
  xmlDocument() noexcept { kind = NodeKind::document; }
  xmlDocument(const xmlDocument&) = delete;
  xmlDocument& operator=(const xmlDocument&) = delete;

  // Replaces the contents with the elements parsed from the text; raises
  // parse_error on malformed input. The old tree is detached, not reclaimed.
  void parse(std::string_view text);
  // Drops the whole tree and frees every heap block of the pool.
  void clear() noexcept;
};

// Printing: flags 1 is the compact layout (no line breaks, no indentation),
// flags 0 the indented one (one tab per level, one line per element). Level 0
// is the level of a document's children.
void printNode(std::string& out, const xmlNode& node, unsigned flags, int level);
// Compact text of the node (a document prints all its children).
std::string toXml(const xmlNode& node, unsigned reserve, bool shrink);
std::string toXml(const xmlNode& node, bool shrink = false);
// Exact length of toXml(node).
unsigned xmlLen(const xmlNode& node);
