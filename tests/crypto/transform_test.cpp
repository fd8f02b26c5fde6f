/*
 * Tests a buffer transform that can zlib-compress and encrypt data into a working buffer the
 * caller supplies, and then undo both steps. The Transformer helper owns that buffer and sends
 * each call through TransformBuffer or DetransformBuffer, keeping the main and zlib error codes.
 * Each test in the Transform fixture first sets HVCORE_DEFAULT_KEY, so new objects start with a
 * known key. The tests cover padded sizes, round trips in every kModes mode, argument and capacity
 * checks, how zlib failures map to codes, Decrypt's length detection, key handling and the error
 * display texts.
 */
#include <hvcore/transform.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_test_util.h"

namespace {

using hvtest::kModes;

using hvtest::ScopedEnv;

// Eight characters long; the default-key tests show that such a setting is repeated to fill the
// key, so a new object's 16-byte key is this pattern twice.
constexpr const char* kPattern = "Tst-K3y!";

// Builds n bytes that cycle through the lowercase alphabet, so text(28) is a to z followed by
// "ab"; it contains no NUL, so encrypt-only round trips are not cut short.
std::string text(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

// One object with a working buffer of its own.
struct Transformer {
  // The object takes the buffer pointer and size as plain fields, so storage must outlive every
  // call and capacity must fit in uint32_t.
  Transformer(bool compress, bool encrypt, size_t capacity = 4096) : object(compress, encrypt), storage(capacity) {
    object.buffer = storage.data();
    object.bufferSize = static_cast<uint32_t>(capacity);
  }
  std::string transform(const std::string& in) {
    // len goes in as the input length and comes back as the output length; a null result becomes
    // an empty string, and err tells why.
    unsigned len = static_cast<unsigned>(in.size());
    const char* out = object.TransformBuffer(in.data(), &len, &err, &zerr);
    return out ? std::string(out, len) : std::string();
  }
  std::string detransform(const std::string& in) {
    unsigned len = static_cast<unsigned>(in.size());
    const char* out = object.DetransformBuffer(in.data(), &len, &err, &zerr);
    return out ? std::string(out, len) : std::string();
  }
  CHalvoEncryptor object;
  std::vector<char> storage;
  // Set to 99, a value not among the listed codes, so a test can tell whether a call wrote its
  // error outputs.
  int err = 99;
  int zerr = 99;
};

class Transform : public testing::Test {
protected:
  // Set for the lifetime of each test and before any object in the body is built, since a new
  // object's key comes from this setting.
  ScopedEnv key_{"HVCORE_DEFAULT_KEY", kPattern};
};

TEST_F(Transform, NewObjectState) {
  CHalvoEncryptor e(true, false);
  EXPECT_EQ(e.buffer, nullptr);
  EXPECT_EQ(e.bufferSize, 0u);
  EXPECT_EQ(e.key, "Tst-K3y!Tst-K3y!");
  EXPECT_EQ(e.padMode, 1);
  EXPECT_EQ(e.mode, CHalvoEncryptor::Key16);
  EXPECT_TRUE(e.compress);
  EXPECT_FALSE(e.encrypt);
  // Init puts mode back to Key16 but keeps the 32-byte key that SetKey stored.
  e.SetKey("0123456789abcdef0123456789abcdef", CHalvoEncryptor::Key32);
  e.Init();
  EXPECT_EQ(e.mode, CHalvoEncryptor::Key16);
  EXPECT_EQ(e.key.size(), 32u) << "Init leaves the key alone";
}

TEST_F(Transform, PaddedLengths) {
  // Past 16, an exact multiple gains a whole extra block (32 gives 48, 48 gives 64), while 0 and
  // 16 both give one block.
  const std::pair<uint32_t, uint32_t> cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 16}, {17, 32},
                                                 {31, 32}, {32, 48}, {33, 48}, {48, 64}};
  for (auto [n, padded] : cases) EXPECT_EQ(CHalvoEncryptor::PaddedLength(n), padded) << n;
}

TEST_F(Transform, EncryptedSizesAndRoundTrip) {
  // Every size here equals PaddedLength(n) plus one 16-byte block; for example, 1000 pads to 1008
  // and its output is 1024.
  const std::pair<size_t, unsigned> cases[] = {{1, 32}, {5, 32}, {15, 32}, {16, 32}, {17, 48},
                                               {31, 48}, {32, 64}, {33, 64}, {1000, 1024}};
  for (auto [n, size] : cases) {
    SCOPED_TRACE(n);
    Transformer t(false, true);
    const std::string plain = text(n);
    const std::string protectedBytes = t.transform(plain);
    ASSERT_EQ(t.err, 0);
    EXPECT_EQ(protectedBytes.size(), size);
    // Only inputs of at least four bytes are searched for, since a shorter string may turn up in
    // ciphertext by chance.
    if (n >= 4) {
      EXPECT_EQ(protectedBytes.find(plain), std::string::npos) << "plaintext visible";
    }
    EXPECT_EQ(t.detransform(protectedBytes), plain);
    EXPECT_EQ(t.err, 0);
  }
}

TEST_F(Transform, EveryModeRoundTripsText) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    for (size_t n : {1u, 5u, 16u, 17u, 32u, 100u, 2000u}) {
      Transformer t(m.compress, m.encrypt);
      const std::string plain = text(n);
      const std::string transformed = t.transform(plain);
      ASSERT_EQ(t.err, 0) << n;
      // The output equals the input only in the mode that neither compresses nor encrypts.
      EXPECT_EQ(transformed == plain, !m.compress && !m.encrypt) << n;
      EXPECT_EQ(t.detransform(transformed), plain) << n;
      EXPECT_EQ(t.err, 0);
    }
  }
}

// With both steps on, the inflated text lands transformed.size() bytes into the working buffer,
// and resultOffset and resultSize report that position and the 300-byte length.
TEST_F(Transform, CompressAndEncryptReportsWhereTheResultIs) {
  Transformer t(true, true);
  const std::string plain = text(300);
  const std::string transformed = t.transform(plain);
  unsigned len = static_cast<unsigned>(transformed.size());
  const char* out = t.object.DetransformBuffer(transformed.data(), &len, &t.err, &t.zerr);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out, t.storage.data() + transformed.size());
  EXPECT_EQ(t.object.resultOffset, transformed.size());
  EXPECT_EQ(t.object.resultSize, plain.size());
  EXPECT_EQ(std::string(out, len), plain);
}

TEST_F(Transform, EmbeddedNulCutsEncryptOnlyButNotCompressed) {
  const std::string plain("ab\0cd", 5);
  Transformer encryptOnly(false, true);
  // In encrypt-only mode the text length is found by a NUL scan (see DecryptLengthDetection), so
  // "ab\0cd" comes back as "ab"; with compression all five bytes return.
  EXPECT_EQ(encryptOnly.detransform(encryptOnly.transform(plain)), "ab");
  Transformer both(true, true);
  EXPECT_EQ(both.detransform(both.transform(plain)), plain);
}

TEST_F(Transform, BufferCapacityIsCheckedAgainstTheUncompressedLength) {
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    for (size_t n : {5u, 16u, 17u, 32u}) {
      const std::string plain(n, 'a');  // compresses: the stream fits where the plaintext does
      // In every mode the capacity check uses the uncompressed length: 17 bytes need 32 + 32 = 64,
      // and one byte less gives BufferTooSmall with len set to 0.
      const size_t needed = CHalvoEncryptor::PaddedLength(static_cast<uint32_t>(n)) + 32;
      Transformer exact(m.compress, m.encrypt, needed);
      EXPECT_FALSE(exact.transform(plain).empty()) << n;
      EXPECT_EQ(exact.err, 0);

      Transformer short1(m.compress, m.encrypt, needed - 1);
      unsigned len = static_cast<unsigned>(n);
      EXPECT_EQ(short1.object.TransformBuffer(plain.data(), &len, &short1.err, &short1.zerr), nullptr);
      EXPECT_EQ(short1.err, CHalvoEncryptor::BufferTooSmall);
      EXPECT_EQ(len, 0u);
    }
  }
  // A stream longer than its plaintext can still miss the room left for it.
  Transformer t(true, true, CHalvoEncryptor::PaddedLength(16) + 32);
  // A capacity of 16 + 32 = 48 passes the size check, but the deflated 16 distinct letters still
  // miss the room, so zlib's Z_BUF_ERROR becomes CompressBufferError.
  EXPECT_EQ(t.transform(text(16)), "");
  EXPECT_EQ(t.err, CHalvoEncryptor::CompressBufferError);
  EXPECT_EQ(t.zerr, Z_BUF_ERROR);
}

TEST_F(Transform, InvalidArguments) {
  char byte = 'x';
  struct Case {
    const char* name;
    char* buffer;
    uint32_t bufferSize;
    const char* in;
    unsigned len;
    int transformErr;
    int detransformErr;
  } cases[] = {
      {"no buffer", nullptr, 100, "abc", 3, -20, -20},
      {"empty buffer", &byte, 0, "abc", 3, -20, -20},
      {"no input", &byte, 1, nullptr, 3, -22, -22},
      {"empty input", &byte, 1, "abc", 0, -22, -22},
      {"small buffer", &byte, 1, "abc", 3, -21, -21},
  };
  // The codes match DisplayTexts: -20 for an invalid buffer, -21 for one that is too small, -22
  // for invalid input. Both input cases use a 1-byte buffer yet get -22, so input is checked
  // before capacity. len is zeroed on every failure.
  for (const auto& m : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << m.name << ": " << c.name);
      CHalvoEncryptor e(m.compress, m.encrypt);
      e.buffer = c.buffer;
      e.bufferSize = c.bufferSize;
      int err = 0, zerr = 0;
      unsigned len = c.len;
      EXPECT_EQ(e.TransformBuffer(c.in, &len, &err, &zerr), nullptr);
      EXPECT_EQ(err, c.transformErr);
      EXPECT_EQ(len, 0u);
      // Reset because the failed transform set len to 0.
      len = c.len;
      EXPECT_EQ(e.DetransformBuffer(c.in, &len, &err, &zerr), nullptr);
      EXPECT_EQ(err, c.detransformErr);
      EXPECT_EQ(len, 0u);
    }
  }
}

TEST_F(Transform, CorruptedCompressedDataIsADataError) {
  Transformer t(true, false);
  std::string stream = t.transform(text(200));
  stream[0] ^= 0x55;  // the zlib header no longer checks
  EXPECT_EQ(t.detransform(stream), "");
  // A broken header yields Z_DATA_ERROR, which maps to DecompressDataError, and the helper returns
  // an empty string.
  EXPECT_EQ(t.err, CHalvoEncryptor::DecompressDataError);
  EXPECT_EQ(t.zerr, Z_DATA_ERROR);
}

TEST_F(Transform, DecompressIgnoresBytesAfterTheStream) {
  Transformer t(true, false);
  const std::string plain = text(100);
  // Inflation stops at the end of the zlib stream, so bytes appended after it are ignored rather
  // than reported.
  const std::string stream = t.transform(plain) + "trailing bytes";
  EXPECT_EQ(t.detransform(stream), plain);
}

TEST_F(Transform, ZlibFailuresMapToCodes) {
  CHalvoEncryptor e(true, false);
  const std::string plain = text(200);
  char out[400];
  // Four bytes cannot hold the deflated form of 200 bytes, so Compress maps Z_BUF_ERROR to
  // CompressBufferError and zeroes outLen.
  unsigned outLen = 4;
  int zerr = 0;
  EXPECT_EQ(e.Compress(plain.data(), 200, out, &outLen, &zerr), CHalvoEncryptor::CompressBufferError);
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(zerr, Z_BUF_ERROR);

  outLen = sizeof out;
  ASSERT_EQ(e.Compress(plain.data(), 200, out, &outLen, &zerr), 0);
  char back[400];
  // Room for 100 of the 200 inflated bytes gives DecompressBufferError; with enough room, dropping
  // the last three stream bytes gives DecompressDataError instead.
  unsigned backLen = 100;
  EXPECT_EQ(e.Decompress(out, outLen, back, &backLen, &zerr), CHalvoEncryptor::DecompressBufferError);
  EXPECT_EQ(backLen, 0u);
  EXPECT_EQ(zerr, Z_BUF_ERROR);
  backLen = sizeof back;
  EXPECT_EQ(e.Decompress(out, outLen - 3, back, &backLen, &zerr), CHalvoEncryptor::DecompressDataError)
      << "a truncated stream";
}

// The length that Decrypt reports and what it returns, for plaintexts that
// fill their blocks exactly (so the last two bytes are the caller's).
TEST_F(Transform, DecryptLengthDetection) {
  struct Case {
    std::string plain;
    unsigned len;
    int result;
  } cases[] = {
      {"hello", 5, 5},                                      // zero padding: NUL scan
      {std::string("abcdefghijklmn\0\x03", 16), 13, 3},    // 0 then 3: a pad count
      {std::string("abcdefghijklmn\0\x20", 16), 16, 0x20}, // a count too large trims nothing
      {std::string("abcdefghijklmnop"), 16, 16},            // no NUL at all
      {std::string("\0bcdefghijklmnop", 16), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hvtest::toHex(c.plain.data(), c.plain.size()));
    CHalvoEncryptor e(false, true);
    // Zero-filling to 64 bytes lets Encrypt read NULs after the plaintext up to its padded length.
    std::vector<char> data(c.plain.begin(), c.plain.end());
    data.resize(64);
    char encrypted[80];
    unsigned len = static_cast<unsigned>(c.plain.size());
    e.Encrypt(data.data(), encrypted, &len);
    char out[80];
    // Filling with '#' shows that Decrypt writes a NUL right after the length it detected.
    std::memset(out, '#', sizeof out);
    // The result is separate from the length: NUL-scan cases return the length; a trailing 0 then
    // 3 trims three bytes (16 becomes 13) and returns 3; a count too large keeps 16 and returns
    // it; a leading NUL gives 0.
    EXPECT_EQ(e.Decrypt(encrypted, out, &len), c.result);
    EXPECT_EQ(len, c.len);
    EXPECT_EQ(out[len], '\0');
    EXPECT_EQ(std::string(out, len), c.plain.substr(0, len));
  }
}

TEST_F(Transform, MalformedCiphertextLengthsAreRejected) {
  const std::vector<char> input(80, 'x');
  // None of these lengths is a multiple of 16. Each is refused with InputMalformed, len is set to
  // 0 and out is left untouched, and both detransform paths pass the same code up.
  for (unsigned m : {1u, 15u, 17u, 31u, 33u, 47u, 79u}) {
    SCOPED_TRACE(m);
    // The input lives in a block of exactly m bytes, so a read past it shows under a checker.
    const std::vector<char> exact(input.begin(), input.begin() + m);
    CHalvoEncryptor e(false, true);
    char out[96];
    std::memset(out, '#', sizeof out);
    unsigned len = m;
    EXPECT_EQ(e.Decrypt(exact.data(), out, &len), CHalvoEncryptor::InputMalformed);
    EXPECT_EQ(len, 0u);
    for (char c : out) ASSERT_EQ(c, '#');

    for (bool compress : {false, true}) {
      Transformer t(compress, true);
      EXPECT_EQ(t.detransform(std::string(exact.begin(), exact.end())), "");
      EXPECT_EQ(t.err, CHalvoEncryptor::InputMalformed);
    }
  }
}

TEST_F(Transform, FirstBlockAloneHoldsNothing) {
  CHalvoEncryptor e(false, true);
  char in[16] = {};
  char out[16];
  unsigned len = 16;
  // Output is always one block longer than the padded text, so a single block decrypts to length 0
  // with result 1; with compression on, that empty result then fails to inflate.
  EXPECT_EQ(e.Decrypt(in, out, &len), 1);
  EXPECT_EQ(len, 0u);
  Transformer t(true, true);
  EXPECT_EQ(t.detransform(std::string(16, '\0')), "");
  EXPECT_EQ(t.err, CHalvoEncryptor::DecompressDataError);
}

// A zlib stream that fills exactly one block has no zero padding after it;
// when its checksum ends in 0 and a small number, the text-length detection
// of Decrypt takes that for a pad count and would put its terminator inside
// the stream.
TEST_F(Transform, CompressedStreamFillingItsLastBlockComesBack) {
  const std::string plain("\0\0\0\0\x01\0\x01\x03", 8);
  CHalvoEncryptor probe(true, false);
  unsigned char stream[64];
  unsigned len = sizeof stream;
  int zerr = 0;
  ASSERT_EQ(probe.Compress(plain.data(), 8, reinterpret_cast<char*>(stream), &len, &zerr), 0);
  // Checks that the fixture deflates to exactly one block whose last two bytes are 0 and a count
  // below 16 pointing at a nonzero byte, the shape that Decrypt reads as a pad count.
  ASSERT_TRUE(len == 16 && stream[14] == 0 && stream[15] > 0 && stream[15] < 16 && stream[16 - stream[15]] != 0)
      << "this zlib compresses the fixture differently: " << hvtest::toHex(stream, len);

  Transformer t(true, true);
  const std::string transformed = t.transform(plain);
  // The 16 stream bytes plus one extra block give 32.
  EXPECT_EQ(transformed.size(), 32u);
  EXPECT_EQ(t.detransform(transformed), plain);
  EXPECT_EQ(t.err, 0);
}

TEST_F(Transform, SetKeyTakesAFixedLength) {
  struct Case {
    std::string given;
    CHalvoEncryptor::EncryptionMode mode;
    std::string stored;
  } cases[] = {
      {"short", CHalvoEncryptor::Key16, std::string("short") + std::string(11, '\0')},
      {text(40), CHalvoEncryptor::Key16, text(16)},
      {text(40), CHalvoEncryptor::Key32, text(32)},
      {"", CHalvoEncryptor::Key32, std::string(32, '\0')},
      {text(40), static_cast<CHalvoEncryptor::EncryptionMode>(7), text(32)},
  };
  // SetKey stores exactly 16 bytes for Key16 and 32 for Key32 and for the value 7, cutting longer
  // keys and padding shorter ones with NULs; the given mode is stored unchanged.
  for (const auto& c : cases) {
    CHalvoEncryptor e(false, true);
    e.SetKey(c.given, c.mode);
    EXPECT_EQ(e.key, c.stored) << c.given << " mode " << c.mode;
    EXPECT_EQ(e.mode, c.mode);
  }
}

TEST_F(Transform, OnlyTheFirstSixteenKeyBytesEncrypt) {
  hvtest::FixedRandomSource sameFirstBlock;
  const std::string plain = text(40);
  std::string outputs[3];
  const std::string keys[3] = {"0123456789abcdefAAAAAAAAAAAAAAAA", "0123456789abcdefBBBBBBBBBBBBBBBB",
                               "0123456789abcdeX"};
  // Keys 0 and 1 share their first 16 bytes and differ after them, yet give equal output under
  // Key32; key 2 differs in its 16th byte and gives different output.
  for (int i = 0; i < 3; ++i) {
    Transformer t(false, true);
    t.object.SetKey(keys[i], i < 2 ? CHalvoEncryptor::Key32 : CHalvoEncryptor::Key16);
    outputs[i] = t.transform(plain);
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_NE(outputs[0], outputs[2]);
}

TEST_F(Transform, EqualInputsGiveDifferentOutputs) {
  Transformer t(false, true);
  const std::string first = t.transform("secret");
  // Encrypting the same text twice in one object gives different bytes.
  EXPECT_NE(t.transform("secret"), first);
}

TEST(TransformKey, DefaultKeyComesFromTheEnvironment) {
  struct Case {
    std::optional<std::string> setting;
    unsigned length;
    std::string key;
  } cases[] = {
      {"abcdefgh", 16, "abcdefghabcdefgh"},
      {"abcdefgh", 32, "abcdefghabcdefghabcdefghabcdefgh"},
      {"a b~c!d ", 16, "a b~c!d a b~c!d "},
      {"abcdefgh", 24, "abcdefghabcdefgh" + std::string(8, '\0')},
      {std::nullopt, 16, ""},
      {"", 16, ""},
      {"abcdefg", 16, ""},
      {"abcdefghi", 16, ""},
      {"abcdefg\x7f", 16, ""},
      {"abcdefg\t", 16, ""},
      {"abcdefg\xc3", 16, ""},
  };
  // Only exactly eight printable ASCII characters are accepted, including spaces and symbols. For
  // 24 the pattern fills 16 bytes and 8 NULs follow. An unset, empty, wrong-length or tab, DEL or
  // high-byte setting empties the key, overwriting "previous".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting ? *c.setting : "(unset)");
    ScopedEnv env("HVCORE_DEFAULT_KEY", c.setting);
    std::string key = "previous";
    CHalvoEncryptor::MakeDefaultKey(key, c.length);
    EXPECT_EQ(key, c.key);
    // A new object's key must equal the 16-byte default computed here.
    if (c.length == 16) {
      EXPECT_EQ(CHalvoEncryptor(false, true).key, c.key);
    }
  }
}

TEST(TransformKey, WithoutAKeyEncryptionFailsUntilOneIsSet) {
  ScopedEnv env("HVCORE_DEFAULT_KEY", std::nullopt);
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    Transformer t(m.compress, m.encrypt);
    const std::string plain = text(50);
    // Modes that encrypt fail with NoKey in both directions. The detransform check uses 48 bytes,
    // a valid ciphertext length, so the missing key is what fails it. Any SetKey then restores
    // round trips.
    const std::string transformed = t.transform(plain);
    if (!m.encrypt) {
      EXPECT_EQ(t.err, 0);
      EXPECT_EQ(t.detransform(transformed), plain);
      continue;
    }
    EXPECT_EQ(transformed, "");
    EXPECT_EQ(t.err, CHalvoEncryptor::NoKey);
    EXPECT_EQ(t.detransform(std::string(48, 'x')), "");
    EXPECT_EQ(t.err, CHalvoEncryptor::NoKey);

    t.object.SetKey("any key at all", CHalvoEncryptor::Key16);
    EXPECT_EQ(t.detransform(t.transform(plain)), plain);
  }

  CHalvoEncryptor e(false, true);
  char data[32] = "abc";
  char out[48];
  unsigned len = 3;
  // Called directly, Encrypt shows the missing key only by zeroing len, while Decrypt returns
  // NoKey and also zeroes len.
  e.Encrypt(data, out, &len);
  EXPECT_EQ(len, 0u);
  len = 32;
  EXPECT_EQ(e.Decrypt(out, data, &len), CHalvoEncryptor::NoKey);
  EXPECT_EQ(len, 0u);
}

TEST(TransformErrors, DisplayTexts) {
  struct Case {
    int code;
    int secondary;
    const char* text;
  } cases[] = {
      {-1, 0, "memory error in compression"},
      {-2, 0, "invalid compression buffer"},
      {-3, 2, "compression failed (err 2)"},
      {-10, 0, "memory error in decompression"},
      {-11, 0, "invalid decompression buffer"},
      {-12, -3, "decompressing an invalid compressed image"},
      {-13, -6, "decompression failed (err -6)"},
      {-20, 0, "transform buffer invalid for operation"},
      {-21, 0, "transform buffer too small for operation"},
      {-22, 0, "input buffer invalid for operation"},
      {-23, 0, "no encryption key configured"},
      {-24, 0, "encrypted input has an invalid length"},
      {-30, 0, "memory error in verifying saving transformed file"},
      {-31, 0, "size mismatch in verifying saving transformed file"},
      {-32, 0, "data mismatch in verifying saving transformed file"},
      {-33, 0, "failed to create file when saving transformed file"},
      {-34, 0, "failed to write file when saving transformed file"},
      {-40, 2, "failed to locate file (err 2)"},
      {-41, 13, "failed to open file for reading"},
      {-42, 0, "failed to determine size of file to read"},
      {-43, 0, "failed to allocate memory for reading file"},
      {-44, 0, "failed to read file"},
      {-99, 5, "[-99,5]"},
      {0, 0, "[0,0]"},
      {7, -1, "[7,-1]"},
  };
  // Each known code maps to fixed text, and -3, -13 and -40 append the secondary value as "(err
  // n)". Unknown codes, including 0 and positive ones, print as [code,secondary].
  for (const auto& c : cases) EXPECT_EQ(CHalvoEncryptor::ErrorText(c.code, c.secondary), c.text) << c.code;
}

}  // namespace
