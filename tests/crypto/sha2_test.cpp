/*
 * Checks the SHA-2 context API and the one-shot sha256 against known digests, a million 'a' bytes,
 * input split at every offset, refused sizes and a byte counter that wraps. A context is used as
 * sha2_begin, then any number of sha2_hash calls, then sha2_end, which writes ctx.sha2_len digest
 * bytes. digestOf runs that sequence once and returns the digest as hex.
 */
#include <hvcore/sha2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_test_util.h"

namespace {

using hvtest::toHex;

// This message is 56 bytes. With the 0x80 byte and the 8-byte length it becomes 65 bytes, so
// SHA-224/256 padding runs into a second 64-byte block.
const std::string k448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// This message is 112 bytes. With the 0x80 byte and the 16-byte length it becomes 129 bytes, so
// SHA-384/512 needs a second 128-byte block.
const std::string k896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrst"
    "nopqrstu";

std::string digestOf(uint32_t size, const std::string& message) {
  sha2_context ctx;
  // sha2_begin returns 0 for a supported size. The hex covers sha2_len bytes, from 28 to 64.
  EXPECT_EQ(sha2_begin(size, &ctx), 0);
  sha2_hash(reinterpret_cast<const unsigned char*>(message.data()), static_cast<uint32_t>(message.size()), &ctx);
  unsigned char digest[64];
  sha2_end(digest, &ctx);
  return toHex(digest, ctx.sha2_len);
}

struct Vector {
  uint32_t bits;
  const std::string* message;
  const char* digest;
};

const std::string kEmpty, kAbc = "abc";

// FIPS 180-4 examples: the empty message, "abc", and the two-block messages.
const Vector kVectors[] = {
    {224, &kEmpty, "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {224, &kAbc, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {224, &k448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {256, &kEmpty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {256, &kAbc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {256, &k448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {384, &kEmpty,
     "38b060a751ac96384cd9327eb1b1e36a21fdb71114be07434c0cc7bf63f6e1da274edebfe76f65fbd51ad2f14898b95b"},
    {384, &kAbc,
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {384, &k896,
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {512, &kEmpty,
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47"
     "417a81a538327af927da3e"},
    {512, &kAbc,
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d442364"
     "3ce80e2a9ac94fa54ca49f"},
    {512, &k896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6"
     "dd26545e96e55b874be909"},
};

TEST(Sha2, PublishedVectorsWithSizeInBitsOrBytes) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(testing::Message() << v.bits << " bits, " << v.message->size() << " bytes");
    EXPECT_EQ(digestOf(v.bits, *v.message), v.digest);
    // The size may be given in bits or in bytes: 224/8 is 28, and so on.
    EXPECT_EQ(digestOf(v.bits / 8, *v.message), v.digest);
  }
}

TEST(Sha2, OneShotSha256) {
  unsigned char digest[32];
  sha256(digest, nullptr, 0);
  // Indexes 3 and 4 are the 256-bit empty and "abc" rows, so reordering kVectors breaks this test.
  // A null pointer with length 0 hashes as the empty message.
  EXPECT_EQ(toHex(digest, 32), kVectors[3].digest);
  sha256(digest, reinterpret_cast<const unsigned char*>("abc"), 3);
  EXPECT_EQ(toHex(digest, 32), kVectors[4].digest);
}

TEST(Sha2, OneMillionA) {
  const std::string million(1000000, 'a');
  unsigned char digest[32];
  sha256(digest, reinterpret_cast<const unsigned char*>(million.data()), static_cast<uint32_t>(million.size()));
  EXPECT_EQ(toHex(digest, 32), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(digestOf(512, million),
            "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb00"
            "9c5c2c49aa2e4eadb217ad8cc09b");
}

TEST(Sha2, SplitFeedingAtEveryBoundaryGivesTheSameDigest) {
  // Longer than two SHA-512 blocks, so splits cross every block position.
  std::string message;
  for (int i = 0; i < 300; ++i) message += static_cast<char>(i * 7 + 3);
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const auto size = static_cast<uint32_t>(message.size());
  for (uint32_t bits : {224u, 256u, 384u, 512u}) {
    SCOPED_TRACE(bits);
    const std::string whole = digestOf(bits, message);
    for (uint32_t cut = 0; cut <= size; ++cut) {
      // Each digest takes three calls. The first ends at cut. The second covers 0, 1, 63 or 129
      // bytes, capped at the end. The third takes the rest, so there are empty calls and a middle
      // piece longer than one SHA-512 block.
      for (uint32_t second : {cut, std::min(size, cut + 1), std::min(size, cut + 63), std::min(size, cut + 129)}) {
        sha2_context ctx;
        sha2_begin(bits, &ctx);
        sha2_hash(bytes, cut, &ctx);
        sha2_hash(bytes + cut, second - cut, &ctx);
        sha2_hash(bytes + second, size - second, &ctx);
        unsigned char digest[64];
        sha2_end(digest, &ctx);
        ASSERT_EQ(toHex(digest, ctx.sha2_len), whole) << "cuts at " << cut << " and " << second;
      }
    }
  }
}

// Sizes other than 224, 256, 384, 512 and their byte counts make sha2_begin return 1. sha2_end
// then leaves the digest untouched, which the 0x5A fill shows.
TEST(Sha2, UnsupportedSizeIsRefusedAndTheContextIgnored) {
  for (uint32_t size : {0u, 1u, 20u, 160u, 255u, 257u, 1024u}) {
    SCOPED_TRACE(size);
    sha2_context ctx;
    EXPECT_EQ(sha2_begin(size, &ctx), 1);
    sha2_hash(reinterpret_cast<const unsigned char*>("abc"), 3, &ctx);
    unsigned char digest[64];
    std::memset(digest, 0x5A, sizeof digest);
    sha2_end(digest, &ctx);
    for (unsigned char b : digest) ASSERT_EQ(b, 0x5A);
  }
}

TEST(Sha2, ByteCounterCarriesIntoItsHighWord) {
  const unsigned char bytes[20] = {};
  sha256_context c256;
  sha256_begin(&c256);
  // 0xFFFFFFF6 + 20 = 2^32 + 10, so the low word wraps to 10 and the high word takes the carry of
  // 1.
  c256.count[0] = 0xFFFFFFF6u;  // a block boundary minus 10
  sha256_hash(bytes, 20, &c256);
  EXPECT_EQ(c256.count[0], 10u);
  EXPECT_EQ(c256.count[1], 1u);

  sha512_context c512;
  sha512_begin(&c512);
  // The 64-bit counter wraps the same way: 2^64 - 10 plus 20 leaves 10 and carries 1.
  c512.count[0] = 0xFFFFFFFFFFFFFFF6ull;
  sha512_hash(bytes, 20, &c512);
  EXPECT_EQ(c512.count[0], 10u);
  EXPECT_EQ(c512.count[1], 1u);
}

}  // namespace
