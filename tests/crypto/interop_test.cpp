// Our primitives and transformed buffers against an independent implementation.
#include <hvcore/aes.h>
#include <hvcore/sha2.h>
#include <hvcore/transform.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypto/crypto_test_util.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Each byte is the low eight bits of one generator draw, so a fixed seed gives the same bytes on
// every run.
Bytes randomBytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<unsigned char>(rng());
  return b;
}

// One OpenSSL cipher call over whole blocks, without padding.
Bytes openssl(const EVP_CIPHER* cipher, bool encrypt, const Bytes& key, const unsigned char* iv, const Bytes& in) {
  // Padding is off, so the input must be whole 16-byte blocks and the output has the same length.
  // The 16 spare bytes cover what Update and Final may write, and the resize keeps only len +
  // tail.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  EXPECT_EQ(EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  Bytes out(in.size() + 16);
  int len = 0, tail = 0;
  EXPECT_EQ(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &tail), 1);
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

// Fifty random key and block pairs per key size must match OpenSSL's ECB result. The decrypt side
// feeds the random block in as ciphertext, so aes_decrypt is checked on its own, not as the
// inverse of aes_encrypt.
TEST(Interop, AesBlocksMatchOpenSsl) {
  std::mt19937 rng(1);
  struct Variant {
    size_t keyBytes;
    const EVP_CIPHER* cipher;
    int (*encryptKey)(const unsigned char*, aes_context*);
    int (*decryptKey)(const unsigned char*, aes_context*);
  } variants[] = {{16, EVP_aes_128_ecb(), aes_encrypt_key128, aes_decrypt_key128},
                  {24, EVP_aes_192_ecb(), aes_encrypt_key192, aes_decrypt_key192},
                  {32, EVP_aes_256_ecb(), aes_encrypt_key256, aes_decrypt_key256}};
  for (const auto& v : variants) {
    for (int round = 0; round < 50; ++round) {
      // The key is drawn before the block from the shared generator, so the values depend on this
      // order and on the variant order.
      const Bytes key = randomBytes(rng, v.keyBytes), block = randomBytes(rng, 16);
      aes_context enc, dec;
      v.encryptKey(key.data(), &enc);
      v.decryptKey(key.data(), &dec);
      Bytes ours(16), back(16);
      aes_encrypt(block.data(), ours.data(), &enc);
      ASSERT_EQ(ours, openssl(v.cipher, true, key, nullptr, block)) << v.keyBytes;
      aes_decrypt(block.data(), back.data(), &dec);
      ASSERT_EQ(back, openssl(v.cipher, false, key, nullptr, block)) << v.keyBytes;
    }
  }
}

// Lengths 0 to 300 end the message at every offset of the first two 128-byte blocks, so each
// padding case of both block sizes is hit. The larger lengths add unaligned sizes such as 4095 and
// 100003.
TEST(Interop, Sha2MatchesOpenSslOnRandomInputs) {
  std::mt19937 rng(2);
  struct Variant {
    uint32_t bits;
    const EVP_MD* md;
  } variants[] = {{224, EVP_sha224()}, {256, EVP_sha256()}, {384, EVP_sha384()}, {512, EVP_sha512()}};
  std::vector<size_t> lengths;
  for (size_t n = 0; n <= 300; ++n) lengths.push_back(n);
  for (size_t n : {1000u, 4095u, 65536u, 100003u}) lengths.push_back(n);
  for (size_t n : lengths) {
    const Bytes data = randomBytes(rng, n);
    for (const auto& v : variants) {
      unsigned char expected[EVP_MAX_MD_SIZE];
      unsigned expectedLen = 0;
      // The reported length is 28, 32, 48 or 64 bytes. It must equal ctx.sha2_len, and it bounds
      // the hex comparison.
      ASSERT_EQ(EVP_Digest(data.data(), data.size(), expected, &expectedLen, v.md, nullptr), 1);
      sha2_context ctx;
      sha2_begin(v.bits, &ctx);
      sha2_hash(data.data(), static_cast<uint32_t>(n), &ctx);
      unsigned char ours[64];
      sha2_end(ours, &ctx);
      ASSERT_EQ(ctx.sha2_len, expectedLen);
      ASSERT_EQ(hvtest::toHex(ours, expectedLen), hvtest::toHex(expected, expectedLen)) << v.bits << " bits, " << n;
    }
    unsigned char oneShot[32], expected[32];
    unsigned expectedLen = 0;
    sha256(oneShot, data.data(), static_cast<uint32_t>(n));
    EVP_Digest(data.data(), data.size(), expected, &expectedLen, EVP_sha256(), nullptr);
    ASSERT_EQ(hvtest::toHex(oneShot, 32), hvtest::toHex(expected, 32)) << n;
  }
}

class TransformInterop : public testing::Test {
protected:
  // Each test gets a new fixture, so key_ is always the first 16 bytes drawn from seed 3.
  TransformInterop() : key_(randomBytes(rng_, 16)) {}

  // Transforms `plain` and decrypts the result with OpenSSL as AES-128-CBC,
  // the first block being the IV; returns the padded plaintext.
  Bytes transformAndDecrypt(bool compress, const std::string& plain, size_t* transformedSize) {
    // The encryptor writes into the storage set here, which must be in place before
    // TransformBuffer. The 4096 spare bytes leave room for the IV and padding, and len comes back
    // as the transformed size.
    CHalvoEncryptor e(compress, true);
    e.SetKey(std::string(key_.begin(), key_.end()), CHalvoEncryptor::Key16);
    std::vector<char> storage(plain.size() + 4096);
    e.buffer = storage.data();
    e.bufferSize = static_cast<uint32_t>(storage.size());
    unsigned len = static_cast<unsigned>(plain.size());
    int err = 0, zerr = 0;
    const char* out = e.TransformBuffer(plain.data(), &len, &err, &zerr);
    EXPECT_NE(out, nullptr) << err;
    // An empty result makes the caller's size check fail instead of reading through a null
    // pointer.
    if (!out) return {};
    *transformedSize = len;
    const Bytes iv(out, out + 16);
    return openssl(EVP_aes_128_cbc(), false, key_, iv.data(), Bytes(out + 16, out + len));
  }

  // rng_ is declared before key_, so it is constructed first and the constructor can draw key_
  // from it.
  std::mt19937 rng_{3};
  Bytes key_;
};

TEST_F(TransformInterop, EncryptedBuffersDecryptAsAes128Cbc) {
  // Lengths sit on both sides of the 16 and 32-byte block edges. The text is letters only, since
  // encrypt-only text stops at a NUL.
  for (size_t n : {1u, 5u, 15u, 16u, 17u, 32u, 33u, 500u}) {
    std::string plain;
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>('A' + rng_() % 26);
    size_t size = 0;
    const Bytes padded = transformAndDecrypt(false, plain, &size);
    ASSERT_EQ(padded.size(), CHalvoEncryptor::PaddedLength(static_cast<uint32_t>(n))) << n;
    EXPECT_EQ(std::string(padded.begin(), padded.begin() + static_cast<long>(n)), plain);
    for (size_t i = n; i < padded.size(); ++i) ASSERT_EQ(padded[i], 0) << "pad byte " << i;
  }
}

TEST_F(TransformInterop, CompressedEncryptedBuffersDecryptToAZlibStream) {
  for (size_t n : {1u, 40u, 1000u, 3000u}) {
    std::string plain;
    // The literal holds a NUL at index 2, so NUL bytes mix with letters on the compressed path.
    for (size_t i = 0; i < n; ++i) plain += static_cast<char>("ab\0c"[rng_() % 4]);
    size_t size = 0;
    const Bytes stream = transformAndDecrypt(true, plain, &size);
    ASSERT_FALSE(stream.empty());
    // One spare byte lets a result that is a byte too long still decompress and then fail the
    // comparison.
    std::vector<char> restored(n + 1);
    uLongf restoredLen = restored.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(restored.data()), &restoredLen, stream.data(), stream.size()), Z_OK);
    EXPECT_EQ(std::string(restored.data(), restoredLen), plain);
  }
}

// OpenSSL encrypts the zero-padded 41-byte text under a random IV, which is placed in front as the
// first block. DetransformBuffer must return just the text, with the padding stripped.
TEST_F(TransformInterop, OpenSslCiphertextDetransforms) {
  const std::string text = "recorded by an independent implementation";
  Bytes padded(text.begin(), text.end());
  padded.resize(CHalvoEncryptor::PaddedLength(static_cast<uint32_t>(text.size())), 0);
  const Bytes iv = randomBytes(rng_, 16);
  Bytes message = iv;
  const Bytes cipher = openssl(EVP_aes_128_cbc(), true, key_, iv.data(), padded);
  message.insert(message.end(), cipher.begin(), cipher.end());

  CHalvoEncryptor e(false, true);
  e.SetKey(std::string(key_.begin(), key_.end()), CHalvoEncryptor::Key16);
  std::vector<char> storage(256);
  e.buffer = storage.data();
  e.bufferSize = static_cast<uint32_t>(storage.size());
  unsigned len = static_cast<unsigned>(message.size());
  int err = 0, zerr = 0;
  const char* out = e.DetransformBuffer(reinterpret_cast<const char*>(message.data()), &len, &err, &zerr);
  ASSERT_NE(out, nullptr) << err;
  EXPECT_EQ(std::string(out, len), text);
}

}  // namespace
