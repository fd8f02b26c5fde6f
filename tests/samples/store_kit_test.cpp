// StorePI under the test kit: it keeps live frames up to KeepBytes, answers a
// search for a time span with the kept frames in it, oldest first, and an end
// marker, shows alarms, and gives every kept frame back at Close.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <hvcore/testkit.h>

#include "sample.h"

using namespace hv::core;
using hv::testkit::Event;
using hv::testkit::Kit;
using hv::testkit::Record;

namespace {

constexpr uint32_t kFrameBytes = 1024;

// A camera frame as CamSimPI makes it: the header, then picture bytes.
Record frame(uint32_t number, uint64_t timeMs, unsigned camera = 0x31) {
  const sample::FrameHeader h{sample::kFrameMagic, number, timeMs};
  std::string bytes(kFrameBytes, 'p');
  std::memcpy(bytes.data(), &h, sizeof h);
  return Record::video(std::move(bytes), camera);
}

Record span(uint64_t fromMs, uint64_t toMs, uint32_t deviceId = 0) {
  const sample::SpanRequest s{sample::kSpanMagic, deviceId, fromMs, toMs};
  Record r;
  r.type = kVideo;
  r.flags = 0;
  r.payload.assign(reinterpret_cast<const char*>(&s), sizeof s);
  return r;
}

uint32_t numberOf(const Event& e) {
  sample::FrameHeader h{};
  std::memcpy(&h, e.payload.data(), std::min(e.payload.size(), sizeof h));
  return h.number;
}

class StorePI : public ::testing::Test {
protected:
  void SetUp() override {
    hv::testkit::Options o;
    o.plugin = LIB_STOREPI;
    // Room for three frames; no periodic report in the way.
    o.settings = "<StorePI KeepBytes=\"" + std::to_string(3 * kFrameBytes) + "\" ReportSeconds=\"3600\"/>";
    kit = std::make_unique<Kit>(o);
    ASSERT_TRUE(kit->start());
  }
  // The frames of the search, each given back before the next comes, and the
  // end marker's count.
  std::vector<uint32_t> searchFor(uint64_t fromMs, uint64_t toMs, int32_t* endCount, uint32_t deviceId = 0) {
    auto results = kit->search(span(fromMs, toMs, deviceId)).collect([](const Event& e) { return e.payload.empty(); });
    std::vector<uint32_t> numbers;
    for (const auto& e : results) {
      EXPECT_EQ(e.type, kVideo);
      EXPECT_EQ(e.flags, kStored);
      EXPECT_EQ(e.from(), 0x32u);
      if (!e.payload.empty()) numbers.push_back(numberOf(e));
    }
    EXPECT_TRUE(!results.empty() && results.back().payload.empty()) << "no end marker";
    *endCount = results.empty() ? -1 : results.back().param;
    return numbers;
  }
  std::unique_ptr<Kit> kit;
};

TEST_F(StorePI, AnswersASpanWithTheKeptFramesInItOldestFirstThenAnEndMarker) {
  for (uint32_t n = 1; n <= 5; ++n) ASSERT_EQ(kit->send(frame(n, 1000 * n)), 0);
  ASSERT_TRUE(kit->settle());

  // Frames 1 and 2 aged out; 5 lies outside the span.
  int32_t end = 0;
  EXPECT_EQ(searchFor(1000, 4000, &end), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(end, 2);
  EXPECT_EQ(searchFor(9000, 9999, &end), std::vector<uint32_t>{});
  EXPECT_EQ(end, 0);

  EXPECT_TRUE(kit->stop().clean());
  EXPECT_TRUE(kit->waitForLog("answered 2 searches with 2 frames; gave back 3 kept frames"));
}

// A request that names a camera (the deviceId of its video) gets its frames alone.
TEST_F(StorePI, AnswersARequestNamingACameraWithThatCamerasFramesAlone) {
  for (uint32_t n = 1; n <= 3; ++n) ASSERT_EQ(kit->send(frame(n, 1000 * n, n == 2 ? 0x35 : 0x31)), 0);
  ASSERT_TRUE(kit->settle());
  int32_t end = 0;
  EXPECT_EQ(searchFor(0, 9999, &end, 0x350000), std::vector<uint32_t>{2});
  EXPECT_EQ(searchFor(0, 9999, &end, 0x310000), (std::vector<uint32_t>{1, 3}));
  EXPECT_EQ(searchFor(0, 9999, &end), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_TRUE(kit->stop().clean());
}

// Two alarms: the core's memory alarm at start-up, and the camera's.
TEST_F(StorePI, ShowsAlarmsAndIgnoresWhatIsNotAFrameOrASpan) {
  ASSERT_EQ(kit->send(Record::alarm("<Alarm Type=\"Motion\"/>", 0x31)), 0);
  ASSERT_EQ(kit->send(Record::video("not a frame", 0x31)), 0);
  ASSERT_TRUE(kit->waitForLog("StorePI: alarm from 31: <Alarm Type=\"Motion\"/>"));
  ASSERT_TRUE(kit->settle());

  // A request that is not a span is not counted as a search.
  Record notSpan = span(0, ~0ull);
  notSpan.payload[0] ^= 1;
  kit->search(notSpan);

  EXPECT_TRUE(kit->stop().clean());
  EXPECT_TRUE(kit->waitForLog("received 0 frames (0 KiB), 2 alarms; answered 0 searches"));
}

}  // namespace
