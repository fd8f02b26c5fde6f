// ViewPI under the test kit, with the kit as the storage: a search for the last
// SpanMs every SearchSeconds, the results it got logged when the end marker
// comes (in order or not), the crypto round trip at Open, and the size of
// every configuration document.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <hvcore/testkit.h>

#include "sample.h"

using namespace hv::core;
using hv::testkit::Kit;
using hv::testkit::Record;

namespace {

Record frame(uint32_t number) {
  const sample::FrameHeader h{sample::kFrameMagic, number, 0};
  std::string bytes(2048, 'p');
  std::memcpy(bytes.data(), &h, sizeof h);
  return Record::video(std::move(bytes));
}

// The end marker: no payload, the count in param.
Record end(int32_t count) {
  Record r = Record::video({});
  r.param = count;
  return r;
}

class ViewPI : public ::testing::Test {
protected:
  void SetUp() override {
    hv::testkit::Options o;
    o.plugin = LIB_VIEWPI;
    o.settings = "<ViewPI SearchSeconds=\"1\" SpanMs=\"1500\"/>";
    o.answersSearches = true;
    kit = std::make_unique<Kit>(o);
    ASSERT_TRUE(kit->start());
  }
  // Answers the next search with these frames and the end marker.
  uint32_t answer(const std::vector<uint32_t>& numbers) {
    auto asked = kit->nextSearchRequest();
    EXPECT_TRUE(asked);
    if (!asked) return 0;
    for (uint32_t n : numbers) EXPECT_EQ(asked->send(frame(n)), 0);
    EXPECT_EQ(asked->send(end(static_cast<int32_t>(numbers.size()))), 0);
    asked->finish();
    return asked->id();
  }
  std::unique_ptr<Kit> kit;
};

TEST_F(ViewPI, AsksForTheLastSpanAndLogsWhatCameBackInOrderOrNot) {
  auto asked = kit->nextSearchRequest();
  ASSERT_TRUE(asked);
  const auto& request = asked->request();
  EXPECT_EQ(request.type, kVideo);
  EXPECT_EQ(request.requestId, 0x330001u);
  ASSERT_EQ(request.payload.size(), sizeof(sample::SpanRequest));
  sample::SpanRequest span;
  std::memcpy(&span, request.payload.data(), sizeof span);
  EXPECT_EQ(span.magic, sample::kSpanMagic);
  EXPECT_EQ(span.toMs - span.fromMs, 1500u);
  for (uint32_t n : {7u, 8u, 9u}) ASSERT_EQ(asked->send(frame(n)), 0);
  ASSERT_EQ(asked->send(end(3)), 0);
  asked->finish();
  ASSERT_TRUE(kit->waitForLog("ViewPI: search 330001: 3 frames, 6 KiB, frames 7..9 in order, "));

  EXPECT_EQ(answer({4, 3}), 0x330002u);
  EXPECT_TRUE(kit->waitForLog("ViewPI: search 330002: 2 frames, 4 KiB, frames 4..3 OUT OF ORDER, "));
  EXPECT_EQ(answer({}), 0x330003u);
  EXPECT_TRUE(kit->waitForLog("ViewPI: search 330003: 0 frames, 0 KiB, frames 0..0 in order, "));
}

TEST_F(ViewPI, RoundTripsASecretThroughTheCoreAndLogsEveryConfigurationDocument) {
  EXPECT_TRUE(kit->waitForLog("ViewPI: crypto round trip ok (13 bytes protected as 32)"));
  EXPECT_TRUE(kit->waitForLog("ViewPI: configuration document from 00: "));
  ASSERT_EQ(kit->send(Record::config("<Settings/>", 0x40)), 0);
  EXPECT_TRUE(kit->waitForLog("ViewPI: configuration document from 40: 11 bytes"));
}

}  // namespace
