// The pool's use of the heap, observed through replaced global allocation
// functions (this binary only).
#include "xml/xml.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "xml/fixtures.h"

namespace {

// What the replaced functions saw while `recording` was set.
struct HeapLog {
  bool recording = false;
  int allocations = 0;
  int arrayNews = 0;
  std::size_t arraySizes[16] = {};
  void* arrayBlocks[16] = {};
  int arrayDeletes = 0;
  void* deletedBlocks[16] = {};
};
HeapLog heap;

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

struct Recording {
  Recording() { heap = HeapLog{}; heap.recording = true; }
  ~Recording() { heap.recording = false; }
};

}  // namespace

// These replacements pair malloc with free by design.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (heap.recording) ++heap.allocations;
  return allocate(size);
}
void* operator new[](std::size_t size) {
  if (heap.recording) {
    ++heap.allocations;
    void* p = allocate(size);
    if (heap.arrayNews < 16) {
      heap.arraySizes[heap.arrayNews] = size;
      heap.arrayBlocks[heap.arrayNews] = p;
    }
    ++heap.arrayNews;
    return p;
  }
  return allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept {
  if (heap.recording && heap.arrayDeletes < 16) heap.deletedBlocks[heap.arrayDeletes++] = p;
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept { operator delete[](p); }

namespace {

TEST(XmlPoolHeap, ConfigurationDocumentParsesWithoutHeapAllocation) {
  {
    Recording r;
    xmlDocument doc;
    doc.parse(xml_fixtures::kConfigDocument);
    // Lookups and typed reads allocate nothing either.
    const xmlNode* module = doc.findPath("hDVR/Modules/Module");
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(module->attr("enabled", false));
    EXPECT_EQ(module->attr("level", 0), 25);
    doc.clear();
    doc.parse(xml_fixtures::kConfigDocument);  // and again after clearing
  }
  EXPECT_EQ(heap.allocations, 0);
}

TEST(XmlPoolHeap, CountingSeesTheBlocksOfALargeDocument) {
  std::string text = "<r>";
  for (int i = 0; i < 2000; ++i) text += "<e a='1' b='2'/>";
  text += "</r>";
  {
    Recording r;
    xmlDocument doc;
    doc.parse(text);
  }
  EXPECT_GT(heap.arrayNews, 0);
  EXPECT_EQ(heap.arrayDeletes, heap.arrayNews);
}

TEST(XmlPoolHeap, InlineAreaThenBlocksFreedNewestFirst) {
  Recording r;
  auto pool = std::make_unique<memory_pool>();  // before recording matters: counted, not an array
  heap.allocations = 0;
  auto* base = reinterpret_cast<char*>(pool.get());
  auto inside = [&](void* p) {
    return static_cast<char*>(p) >= base && static_cast<char*>(p) < base + sizeof(memory_pool);
  };

  // Sizes are rounded up to multiples of 4 and served from the inline area.
  char* a = static_cast<char*>(pool->alloc_aligned(1));
  char* b = static_cast<char*>(pool->alloc_aligned(5));
  char* c = static_cast<char*>(pool->alloc_aligned(4));
  EXPECT_TRUE(inside(a) && inside(b) && inside(c));
  EXPECT_EQ(b - a, 4);
  EXPECT_EQ(c - b, 8);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 4, 0u);
  // The rest of the 16 KiB fits exactly.
  EXPECT_TRUE(inside(pool->alloc_aligned(memory_pool::kInlineSize - 16)));
  EXPECT_EQ(heap.arrayNews, 0);

  // Then one 64 KiB (+10) block, and a block of its own for a larger request.
  void* d = pool->alloc_aligned(1);
  EXPECT_FALSE(inside(d));
  pool->alloc_aligned(100000);
  ASSERT_EQ(heap.arrayNews, 2);
  EXPECT_EQ(heap.arraySizes[0], 65536u + 10u);
  EXPECT_EQ(heap.arraySizes[1], 100000u + 10u);
  EXPECT_EQ(static_cast<char*>(d) - static_cast<char*>(heap.arrayBlocks[0]), std::ptrdiff_t((sizeof(void*) + 3) & ~3u));
  // The request that did not fit in the big block's remainder opened a third.
  pool->alloc_aligned(65536);
  EXPECT_EQ(heap.arrayNews, 3);

  pool->clear();
  ASSERT_EQ(heap.arrayDeletes, 3);
  EXPECT_EQ(heap.deletedBlocks[0], heap.arrayBlocks[2]);
  EXPECT_EQ(heap.deletedBlocks[1], heap.arrayBlocks[1]);
  EXPECT_EQ(heap.deletedBlocks[2], heap.arrayBlocks[0]);
  // Back on the inline area.
  EXPECT_EQ(pool->alloc_aligned(8), a);
  EXPECT_EQ(heap.allocations, 3);
}

TEST(XmlPoolHeap, ImpossibleRequestRaisesBadAlloc) {
  memory_pool pool;
  EXPECT_THROW(pool.allocate(std::size_t(-1) - 2, 4), std::bad_alloc);
  // Rounding must not wrap a 32-bit size into a tiny request.
  if (sizeof(std::size_t) == sizeof(unsigned)) {
    EXPECT_THROW(pool.alloc_aligned(~0u), std::bad_alloc);
  }
}

}  // namespace
