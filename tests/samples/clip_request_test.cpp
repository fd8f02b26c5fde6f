// ClipPI's request text: every form of camera and time it takes, and a clear
// reason for each it does not; and the documents ClipPI and the status page
// exchange (still pictures, clip request alarms).
#include <gtest/gtest.h>

#include <string>

#include "ClipPI/clip_request.h"
#include "sample.h"

namespace {

constexpr uint64_t kNow = 1797561000000;  // 2026-12-18T02:30:00Z
// Used to resolve camera indices. In the cases below, index 0 becomes 0x00350000 and index 1
// becomes 0x00350001. The text 00360002, with eight hex digits, is taken as a deviceId as it
// stands.
constexpr unsigned kCameras = 0x35;

TEST(ClipRequest, TakesIndicesDeviceIdsAndEveryTimeForm) {
  struct Case {
    const char* text;
    uint32_t deviceId;
    // Both ends are milliseconds since 1970, and relative forms count back from kNow: -5m is kNow
    // - 300000 and -500ms is kNow - 500.
    uint64_t fromMs, toMs;
  } cases[] = {
      {"0 -30s now", 0x00350000, kNow - 30000, kNow},
      {"  1\t-5m   -500ms ", 0x00350001, kNow - 300000, kNow - 500},
      {"00360002 -1h -1h", 0x00360002, kNow - 3600000, kNow - 3600000},
      {"0x350001 1000 2000", 0x00350001, 1000, 2000},
      {"65536 0 1", 0x00065536, 0, 1},  // too large for an index: hex
      {"0 2026-12-18T02:29:50Z 2026-12-18T02:30:00.250Z", 0x00350000, kNow - 10000, kNow + 250},
      {"0 2026-12-18T02:29:50 2026-12-18T02:29:50.5", 0x00350000, kNow - 10000, kNow - 9500},
  };
  for (const auto& c : cases) {
    sample::ClipRequest r;
    // An empty answer means the text was taken and r was filled; any other answer is the reason
    // for refusing it.
    EXPECT_EQ(sample::parseClipRequest(c.text, kNow, kCameras, r), "") << c.text;
    EXPECT_EQ(r.deviceId, c.deviceId) << c.text;
    EXPECT_EQ(r.fromMs, c.fromMs) << c.text;
    EXPECT_EQ(r.toMs, c.toMs) << c.text;
  }
}

TEST(ClipRequest, SaysWhyARequestIsRefused) {
  struct Case {
    const char* text;
    const char* why;
  } cases[] = {
      {"", "expected CAMERA FROM TO"},
      {"0 -30s", "expected CAMERA FROM TO"},
      {"0 -30s now extra", "expected CAMERA FROM TO"},
      {"cam0 -30s now", "\"cam0\" is neither a camera index nor a deviceId in hex"},
      {"123456789 -30s now", "neither a camera index"},
      {"0000ffff -30s now", "deviceId 0000ffff names no plugin"},
      {"0 -30x now", "a relative time is -N followed by ms, s, m or h"},
      {"0 -s now", "a relative time is"},
      {"0 yesterday now", "\"yesterday\" is not a time"},
      {"0 2026-13-01T00:00:00Z now", "is not a time"},
      {"0 2026-12-18T02:30:00+01:00 now", "is not a time"},
      {"0 now -1s", "FROM is after TO"},
      {"0 -999999h now", "is before 1970"},
  };
  // Each reason is matched as a substring, so a case pins only its key words. For example,
  // -999999h is 3,599,996,400,000 ms back, which is more than kNow, so the result lands before
  // 1970.
  for (const auto& c : cases) {
    sample::ClipRequest r;
    const std::string why = sample::parseClipRequest(c.text, kNow, kCameras, r);
    EXPECT_NE(why.find(c.why), std::string::npos) << c.text << ": " << why;
  }
}

// The name is the deviceId in eight hex digits, then FROM and TO in compact UTC form with
// milliseconds, joined by underscores; kNow + 250 ends in .250Z.
TEST(ClipRequest, NamesTheFileByCameraAndSpan) {
  const sample::ClipRequest r{0x00350001, kNow - 10000, kNow + 250};
  EXPECT_EQ(sample::clipSpanName(r), "00350001_20261218T022950.000Z_20261218T023000.250Z");
  EXPECT_EQ(sample::isoTime(kNow), "2026-12-18T02:30:00.000Z");
}

TEST(StillDocument, CarriesAnyBytesAndRefusesWhatIsNotWhole) {
  // Every length around the padding, and every byte value.
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  // Lengths 1, 2, 3, 4, 5 and 256 leave remainders 1, 2, 0, 1, 2 and 1 modulo 3, so base64 with
  // two, one and no padding characters is each checked.
  for (const std::string& bytes : {std::string("\xff"), std::string("\xff\xd8"), std::string("\xff\xd8\x00"),
                                   std::string("abcd"), std::string("abcde"), all}) {
    const sample::Still still{0x00350001, kNow, 320, 180, bytes};
    const std::string document = sample::stillDocument(still);
    // rfind at position 0 is a starts-with test that pins the attribute order, with Camera as
    // eight hex digits and Time as decimal milliseconds.
    EXPECT_EQ(document.rfind("<Still Camera=\"00350001\" Time=\"1797561000000\" Width=\"320\" Height=\"180\">", 0), 0u)
        << document;
    const auto back = sample::parseStill(document);
    ASSERT_TRUE(back.has_value()) << document;
    EXPECT_EQ(back->camera, still.camera);
    EXPECT_EQ(back->timeMs, still.timeMs);
    EXPECT_EQ(back->width, 320u);
    EXPECT_EQ(back->height, 180u);
    EXPECT_EQ(back->jpeg, bytes);
  }
  // Five bytes make one full group of three with two left over, giving eight characters that end
  // in one '='.
  EXPECT_EQ(sample::base64("abcde"), "YWJjZGU=");
  // Each broken document must give nullopt rather than a partly filled Still.
  for (const char* bad : {
           "<Still Camera=\"00350001\" Time=\"1\" Width=\"2\" Height=\"3\">YWJj</Stil>",   // cut short
           "<Still Camera=\"0035000x\" Time=\"1\" Width=\"2\" Height=\"3\">YWJj</Still>",  // not hex
           "<Still Camera=\"00350001\" Width=\"2\" Height=\"3\">YWJj</Still>",               // no time
           "<Still Camera=\"00350001\" Time=\"1\" Width=\"2\" Height=\"3\">YWJ</Still>",    // not whole base64
           "<Still Camera=\"00350001\" Time=\"1\" Width=\"2\" Height=\"3\">YW=j</Still>",   // padding inside
           "<Still Camera=\"00350001\" Time=\"1\" Width=\"2\" Height=\"3\">YW*j</Still>",   // not base64
           "<Still Camera=\"00350001\" Time=\"1\" Width=\"2\" Height=\"3\"></Still>",       // no picture
           "<Still XCamera=\"00350001\" Time=\"1\" Width=\"2\" Height=\"3\">YWJj</Still>", // another name
           "<Alarm Type=\"Motion\"/>",
       }) {
    EXPECT_FALSE(sample::parseStill(bad).has_value()) << bad;
  }
}

TEST(ClipRequestAlarm, BecomesARequestTextOnlyWhenItIsOne) {
  // Builds a clip request alarm with From and To as decimal milliseconds. clipRequestText turns it
  // back into CAMERA FROM TO text, so alarms and typed requests share parseClipRequest.
  const std::string alarm = sample::clipRequestAlarm("StatusPI", 0x00350001, kNow - 30000, kNow);
  EXPECT_EQ(alarm, "<Alarm Type=\"ClipRequest\" Source=\"StatusPI\" Camera=\"00350001\" From=\"1797560970000\" "
                   "To=\"1797561000000\"/>");
  const auto text = sample::clipRequestText(alarm);
  ASSERT_TRUE(text.has_value());
  sample::ClipRequest r;
  ASSERT_EQ(sample::parseClipRequest(*text, kNow, kCameras, r), "") << *text;
  EXPECT_EQ(r.deviceId, 0x00350001u);
  EXPECT_EQ(r.fromMs, kNow - 30000);
  EXPECT_EQ(r.toMs, kNow);

  // Other alarms and the core's memory document give nullopt because they are not clip requests at
  // all.
  EXPECT_FALSE(sample::clipRequestText("<Alarm Type=\"Motion\" Source=\"CamSimPI\" Frame=\"25\"/>").has_value());
  EXPECT_FALSE(sample::clipRequestText("<hDVR><Memory ID=\"-2147483648\" Throttling=\"1\"/></hDVR>").has_value());
  // A ClipRequest alarm without To gives an empty text rather than nullopt. parseClipRequest then
  // refuses that empty text with expected CAMERA FROM TO, as the refusal cases show.
  EXPECT_EQ(sample::clipRequestText("<Alarm Type=\"ClipRequest\" Camera=\"00350001\" From=\"1\"/>"), "")
      << "a clip request without its span: said, not made";
}

}  // namespace
