// A core object of the test's own, published for GetCore(), with helpers that
// play the dispatcher's part: take queued records out and give back the
// core's reference.
#pragma once

#include <gtest/gtest.h>
#include <hvcore/event.h>
#include <hvcore/memstats.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "support/core_access.h"
#include "support/record.h"

namespace hv::test {

struct MemCounts {
  uint32_t blocks, bytes, refs0, refs5;
  static MemCounts now() {
    return {hvmem::stats.blocks.load(), hvmem::stats.bytes.load(), hvmem::stats.refs[0].load(),
            hvmem::stats.refs[5].load()};
  }
  bool operator==(const MemCounts&) const = default;
};

inline void PrintTo(const MemCounts& c, std::ostream* os) {
  *os << "blocks " << c.blocks << " bytes " << c.bytes << " refs[0] " << c.refs0 << " refs[5] "
      << c.refs5;
}

class CoreTest : public ::testing::Test {
protected:
  CoreTest() { hv::core::setCore(&core); }
  ~CoreTest() override {
    giveBackQueued(core);
    hv::core::setCore(nullptr);
  }

  int send(hv::core::EventParms e) { return DvrCore::eventReceiver(&e, nullptr); }

  std::size_t queued() { return hv::test::queued(core); }

  // Removes every queued record; the caller now holds their core references.
  std::vector<hv::core::EventParms> takeQueued() { return hv::test::takeQueued(core); }

  void releaseAll(const std::vector<hv::core::EventParms>& records) { giveBack(core, records); }

  DvrCore core{"/nonexistent/hvcore"};
};

}  // namespace hv::test
