/*
 * Tests the identifier helpers: GuidToText formatting, and random bytes from CoCreateGuid and
 * GenerateIV16. The scripted tests swap the random source's open, read and close through
 * setRandomSourceOps and restore the previous ops in TearDown. Those replacements read the global
 * gScript, which SetUp resets, so each test describes its source by filling the script first. The
 * scripts cover retried interruptions and short reads, a close failure that only warns, and exit
 * status 74 with a message when 16 bytes cannot be had.
 */
#include <hvcore/guid.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "crypto/random_source.h"

namespace {

TEST(GuidToText, FormatsLowerCaseGroupsWithTerminator) {
  // 43981 is 0xabcd; the first group is printed as 8 zero-padded digits. The 36 characters plus
  // the terminator need exactly 37 bytes, and text[37] shows nothing beyond is written.
  const _GUID guid{43981, 0x1234, 0x00ef, {0x01, 0x02, 0xa3, 0x04, 0x05, 0x06, 0xf7, 0x08}};
  char text[40];
  std::memset(text, '#', sizeof text);
  ASSERT_EQ(GuidToText(guid, text, 37), 1);
  EXPECT_STREQ(text, "0000abcd-1234-00ef-0102-a3040506f708");
  EXPECT_EQ(text[37], '#');
}

TEST(GuidToText, RefusesShortBuffersWithoutWriting) {
  const _GUID guid{0xffffffffu, 0xffff, 0xffff, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}};
  // 36 is one short of room for the terminator; every refused size must leave all 40 fill bytes as
  // they were.
  for (unsigned size : {0u, 1u, 36u}) {
    char text[40];
    std::memset(text, '#', sizeof text);
    EXPECT_EQ(GuidToText(guid, text, size), 0) << size;
    for (char c : text) ASSERT_EQ(c, '#');
  }
  char text[37];
  ASSERT_EQ(GuidToText(guid, text, sizeof text), 1);
  EXPECT_EQ(std::string(text), "ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(RandomIdentifiers, AreFreshOnEveryCall) {
  _GUID a{}, b{};
  EXPECT_EQ(CoCreateGuid(&a), 0);
  EXPECT_EQ(CoCreateGuid(&b), 0);
  EXPECT_NE(std::memcmp(&a, &b, sizeof a), 0);
}

TEST(RandomIdentifiers, GenerateIV16WritesSixteenBytesAtAnyAlignment) {
  // Guard bytes at 0, 17 and 34 surround two odd-offset 16-byte targets; both calls must stay
  // inside them and give different bytes.
  char raw[1 + 16 + 1 + 16 + 1];
  std::memset(raw, '#', sizeof raw);
  GenerateIV16(raw + 1);
  GenerateIV16(raw + 18);
  EXPECT_EQ(raw[0], '#');
  EXPECT_EQ(raw[17], '#');
  EXPECT_EQ(raw[34], '#');
  EXPECT_NE(std::memcmp(raw + 1, raw + 18, 16), 0);
}

// A scripted random source: each entry of the script answers one call.
struct Script {
  int openErrno = 0;       // errno of a failing open, 0: succeed
  int openInterrupts = 0;  // EINTR answers before the open succeeds
  const char* reads = "";  // per read: 'i' EINTR, 'e' EIO, '0' end of file, digit n: n bytes
  int closeErrno = 0;
  // Counts every read call. It is both the index into reads and, once incremented, the fill byte's
  // offset from 0x40.
  unsigned readCalls = 0;
};
// Global, because the plain function pointers in the ops table can reach no other state.
Script gScript;

// Answers EINTR openInterrupts times, then fails with openErrno if one is set, else returns a
// fixed descriptor.
int scriptedOpen(const char*, int) {
  if (gScript.openInterrupts > 0) {
    --gScript.openInterrupts;
    errno = EINTR;
    return -1;
  }
  if (gScript.openErrno) {
    errno = gScript.openErrno;
    return -1;
  }
  return 1000;
}

ssize_t scriptedRead(int, void* buffer, size_t count) {
  // Past the end of the script, reads succeed in full.
  const std::string_view reads = gScript.reads;
  // Past the end of the script, '9' stands in for a read of up to 9 bytes.
  const char step = gScript.readCalls < reads.size() ? reads[gScript.readCalls] : '9';
  ++gScript.readCalls;
  switch (step) {
    case 'i': errno = EINTR; return -1;
    case 'e': errno = EIO; return -1;
    default: {
      // A digit is capped at count, and '0' returns 0, which the caller sees as end of file. The
      // first read fills with 0x41, the sixth with 0x46.
      size_t n = std::min<size_t>(count, static_cast<size_t>(step - '0'));
      std::memset(buffer, 0x40 + static_cast<int>(gScript.readCalls), n);
      return static_cast<ssize_t>(n);
    }
  }
}

int scriptedClose(int) {
  if (gScript.closeErrno) {
    errno = gScript.closeErrno;
    return -1;
  }
  return 0;
}

class ScriptedRandomSource : public testing::Test {
protected:
  void SetUp() override {
    gScript = Script{};
    previous_ = hv::crypto::setRandomSourceOps(&kOps);
  }
  void TearDown() override { hv::crypto::setRandomSourceOps(previous_); }

  static constexpr hv::crypto::RandomSourceOps kOps{scriptedOpen, scriptedRead, scriptedClose};
  const hv::crypto::RandomSourceOps* previous_ = nullptr;
};

// Open is interrupted three times before succeeding. The reads go 5 bytes, EINTR, 3 bytes, EINTR,
// EINTR, 8 bytes, so the 16 bytes arrive in exactly 6 calls, each asking only for the rest.
TEST_F(ScriptedRandomSource, InterruptedCallsAndShortReadsAreRetried) {
  gScript.openInterrupts = 3;
  gScript.reads = "5i3ii8";
  _GUID guid;
  ASSERT_EQ(CoCreateGuid(&guid), 0);
  EXPECT_EQ(gScript.readCalls, 6u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&guid);
  // 5 bytes from read 1, 3 from read 3, the last 8 from read 6.
  EXPECT_EQ(bytes[0], 0x41);
  EXPECT_EQ(bytes[4], 0x41);
  EXPECT_EQ(bytes[5], 0x43);
  EXPECT_EQ(bytes[7], 0x43);
  EXPECT_EQ(bytes[8], 0x46);
  EXPECT_EQ(bytes[15], 0x46);
}

// A failing close only prints a warning; the identifier is still made and 0 returned.
TEST_F(ScriptedRandomSource, FailedCloseWarnsAndCarriesOn) {
  gScript.closeErrno = EIO;
  testing::internal::CaptureStderr();
  _GUID guid;
  EXPECT_EQ(CoCreateGuid(&guid), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("CoCreateGuid(): close: /dev/urandom: Input/output error"), std::string::npos) << err;
}

TEST_F(ScriptedRandomSource, NoRandomBytesEndsTheProcessWithStatus74) {
  // The script is set inside the exit statement, so it is in force in the child process that runs
  // it. Each case needs its stderr to match the regex and the exit code to be 74.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    int openErrno;
    const char* reads;
    const char* message;
  } cases[] = {
      {ENOENT, "", R"(CoCreateGuid\(\): open: /dev/urandom: No such file or directory)"},
      {EACCES, "", R"(CoCreateGuid\(\): open: /dev/urandom: Permission denied)"},
      {0, "4e", R"(CoCreateGuid\(\): read: /dev/urandom: Input/output error)"},
      {0, "0", R"(CoCreateGuid\(\): read: /dev/urandom: EOF, got 0 of 16 bytes requested)"},
      {0, "5i0", R"(CoCreateGuid\(\): read: /dev/urandom: EOF, got 5 of 16 bytes requested)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EXIT(
        {
          gScript.openErrno = c.openErrno;
          gScript.reads = c.reads;
          _GUID guid;
          CoCreateGuid(&guid);
        },
        testing::ExitedWithCode(74), c.message);
  }
}

}  // namespace
