// The document pool and the building operations that allocate from it.
#include "xml/xml.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

void* memory_pool::allocateBlock(std::size_t size, std::size_t align) {
  // A request near the top of the address range would wrap the block size.
  if (size > std::numeric_limits<std::size_t>::max() - kBlockSize - kBlockSlack - align)
    throw std::bad_alloc();
  std::size_t rounded = (size + 3) & ~std::size_t(3);
  std::size_t total = std::max<std::size_t>(rounded, kBlockSize) + kBlockSlack;
  char* block = new char[total];
  std::memcpy(block, &newestBlock_, sizeof newestBlock_);
  newestBlock_ = block;
  // Usable area: the next 4-byte boundary after the link word. The slack
  // covers that word, so the request always fits.
  next_ = block + ((sizeof(char*) + 3) & ~std::size_t(3));
  end_ = block + total;
  // Objects wider than 4 bytes (on 64-bit hosts) may need padding at the start;
  // new[] memory is aligned for them after the pointer-sized link word.
  std::size_t pad = (0 - reinterpret_cast<std::uintptr_t>(next_)) & (align - 1);
  char* p = next_ + pad;
  next_ = p + rounded;
  return p;
}

void memory_pool::clear() noexcept {
  while (newestBlock_) {
    char* block = newestBlock_;
    std::memcpy(&newestBlock_, block, sizeof newestBlock_);
    delete[] block;
  }
  next_ = inline_;
  end_ = inline_ + kInlineSize;
}

xmlNode* memory_pool::newNode(std::string_view name) {
  auto* node = new (allocate(sizeof(xmlNode), alignof(xmlNode))) xmlNode;
  node->name = name;
  return node;
}

xmlNode* memory_pool::newDeclaration() {
  auto* node = new (allocate(sizeof(xmlNode), alignof(xmlNode))) xmlNode;
  node->kind = NodeKind::declaration;
  return node;
}

xmlAttribute* memory_pool::newAttr(std::string_view name, std::string value) {
  auto* attr = new (allocate(sizeof(xmlAttribute), alignof(xmlAttribute))) xmlAttribute;
  attr->name = name;
  if (!value.empty()) {
    char* copy = static_cast<char*>(allocate(value.size(), 4));
    std::memcpy(copy, value.data(), value.size());
    attr->value = {copy, value.size()};
  }
  return attr;
}

void xmlDocument::clear() noexcept {
  firstChild = lastChild = nullptr;
  firstAttribute = lastAttribute = nullptr;
  memory_pool::clear();
}

memory_pool& xmlNode::pool() const noexcept {
  const xmlNode* root = this;
  while (root->parent) root = root->parent;
  if (root->kind != NodeKind::document) {
    std::fputs("xml: cannot add to a tree whose root is not a document (no pool to allocate from)\n",
               stderr);
    std::abort();
  }
  return *static_cast<xmlDocument*>(const_cast<xmlNode*>(root));
}

xmlNode* xmlNode::addNode(std::string_view name) {
  xmlNode* child = pool().newNode(name);
  appendNode(child);
  return child;
}

xmlAttribute* xmlNode::addAttr(std::string_view name, std::string value) {
  xmlAttribute* attr = pool().newAttr(name, std::move(value));
  appendAttr(attr);
  return attr;
}
