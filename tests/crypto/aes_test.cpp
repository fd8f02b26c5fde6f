/*
 * Checks the AES block functions against fixed key, plaintext and ciphertext rows for 128, 192 and
 * 256-bit keys. For each row, the key is scheduled for both directions and the round count is
 * checked. One 16-byte block is then run through encryption and decryption, first into separate
 * buffers and then in place. Another test places the key and blocks at odd offsets. A third sets
 * round counts outside 10, 12 and 14 and expects a refusal that leaves the output untouched.
 */
#include <hvcore/aes.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/crypto_test_util.h"

namespace {

using hvtest::fromHex;
using hvtest::toHex;

// One row: the key-schedule pair for the key's length, the round count both contexts must report,
// and hex text for key, plaintext and ciphertext.
struct Vector {
  const char* name;
  int (*encryptKey)(const unsigned char*, aes_context*);
  int (*decryptKey)(const unsigned char*, aes_context*);
  uint32_t rounds;
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS-197 appendix B and C.1-C.3.
const Vector kVectors[] = {
    {"B", aes_encrypt_key128, aes_decrypt_key128, 10, "2b3f4c92420bce57e3989dce43c2c7c5",
     "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32"},
    {"C.1", aes_encrypt_key128, aes_decrypt_key128, 10, "009e604a6e419cd6a010ed980eea3d8a",
     "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"C.2", aes_encrypt_key192, aes_decrypt_key192, 12, "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e",
     "00112233445566778899aabbccddeeff", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"C.3", aes_encrypt_key256, aes_decrypt_key256, 14,
     "00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e18191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
     "8ea2b7ca516745bfeafc49904b496089"},
};

TEST(Aes, PublishedVectorsBothDirectionsSeparateAndInPlace) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const auto key = fromHex(v.key), plain = fromHex(v.plain);
    aes_context enc, dec;
    ASSERT_EQ(v.encryptKey(key.data(), &enc), 0);
    ASSERT_EQ(v.decryptKey(key.data(), &dec), 0);
    EXPECT_EQ(enc.rounds, v.rounds);
    EXPECT_EQ(dec.rounds, v.rounds);

    unsigned char out[16];
    ASSERT_EQ(aes_encrypt(plain.data(), out, &enc), 0);
    EXPECT_EQ(toHex(out, 16), v.cipher);
    unsigned char back[16];
    ASSERT_EQ(aes_decrypt(out, back, &dec), 0);
    EXPECT_EQ(toHex(back, 16), v.plain);

    unsigned char block[16];
    std::memcpy(block, plain.data(), 16);
    ASSERT_EQ(aes_encrypt(block, block, &enc), 0);
    EXPECT_EQ(toHex(block, 16), v.cipher);
    ASSERT_EQ(aes_decrypt(block, block, &dec), 0);
    EXPECT_EQ(toHex(block, 16), v.plain);
  }
}

TEST(Aes, UnalignedKeyAndBlocks) {
  const auto& v = kVectors[3];
  const auto key = fromHex(v.key), plain = fromHex(v.plain);
  // Layout: 1 pad byte, 32 key bytes, 1 gap, 16 input bytes, 3 gaps, 16 output bytes. The key,
  // input and output start at offsets 1, 34 and 53, so none of them sits on a 4-byte boundary.
  std::vector<unsigned char> raw(1 + 32 + 1 + 16 + 3 + 16);
  unsigned char* k = raw.data() + 1;
  unsigned char* in = k + 32 + 1;
  unsigned char* out = in + 16 + 3;
  std::memcpy(k, key.data(), 32);
  std::memcpy(in, plain.data(), 16);
  aes_context enc, dec;
  aes_encrypt_key256(k, &enc);
  aes_decrypt_key256(k, &dec);
  ASSERT_EQ(aes_encrypt(in, out, &enc), 0);
  EXPECT_EQ(toHex(out, 16), v.cipher);
  // Decrypts in place at the unaligned offset.
  ASSERT_EQ(aes_decrypt(out, out, &dec), 0);
  EXPECT_EQ(toHex(out, 16), v.plain);
}

TEST(Aes, InvalidRoundCountIsRefusedWithoutTouchingOutput) {
  aes_context ctx;
  aes_encrypt_key128(fromHex(kVectors[0].key).data(), &ctx);
  const unsigned char in[16] = {1, 2, 3};
  // Neighbours of the valid counts plus both extremes; only the field is overwritten, and the key
  // schedule stays the 128-bit one from above.
  for (uint32_t rounds : {0u, 9u, 11u, 13u, 15u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(rounds);
    ctx.rounds = rounds;
    unsigned char out[16];
    // A known fill, so that any byte written before the refusal shows up in the check below.
    std::memset(out, 0xA5, sizeof out);
    EXPECT_EQ(aes_encrypt(in, out, &ctx), -1);
    EXPECT_EQ(aes_decrypt(in, out, &ctx), -1);
    for (unsigned char b : out) EXPECT_EQ(b, 0xA5);
  }
}

}  // namespace
