// The crypto event as a plugin sends it through the callback.
#include <hvcore/event.h>
#include <hvcore/sha2.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/dvrcore.h"
#include "crypto/crypto_test_util.h"
#include "support/core_access.h"

namespace {

using namespace hv::core;

// The identifier the fixture gives every core; its bytes matter only as the digest input checked
// near the end.
constexpr const char* kMachineId = "5f0c2a9e7d61b4c3a8e2f0d9c7b6a5e4f3d2c1b0a9f8e7d6c5b4a3f2e1d0c9b8\n";
constexpr const char* kSecret = "s3cr!t";

// Each test owns a core with the identifier set and registered through setCore, so eventReceiver
// reaches it; the destructor unregisters it.
class CryptoService : public ::testing::Test {
protected:
  CryptoService() {
    hv::test::set(core, {.machineId = kMachineId});
    setCore(&core);
  }
  ~CryptoService() override { setCore(nullptr); }

  // A plugin's buffer of `capacity` bytes holding `payload`, the rest 'x' so
  // that what the core writes or wipes beyond the payload shows.
  static std::vector<char> bufferWith(const std::string& payload, size_t capacity) {
    std::vector<char> b(capacity, 'x');
    if (!payload.empty()) std::memcpy(b.data(), payload.data(), payload.size());
    return b;
  }
  // Fills a crypto record: operation in flags, the buffer with its whole capacity as length, and
  // the payload byte count in param.
  static EventParms request(std::vector<char>& buffer, int32_t param, uint32_t operation) {
    EventParms e = makeEvent();
    e.type = kCrypto;
    e.deviceId = 0x00050000;
    e.flags = operation;
    e.data = buffer.data();
    e.length = static_cast<uint32_t>(buffer.size());
    e.param = param;
    return e;
  }
  // Goes through the same static entry point a plugin calls, with a null second argument; the
  // return value is the result code.
  static int send(EventParms& e) { return DvrCore::eventReceiver(&e, nullptr); }

  DvrCore core{"/nonexistent/hvcore"};
};

// 5 bytes give 32: a 16-byte leading block plus one zero-padded block. The flags flip to the
// opposite operation, so the same record can be sent straight back. Unprotecting zeroes everything
// past the restored payload instead of leaving the 'x' fill.
TEST_F(CryptoService, ProtectThenUnprotectRestoresThePayloadAndWipesTheRest) {
  auto buffer = bufferWith("hello", 64);
  EventParms e = request(buffer, 5, kCryptoProtect);
  ASSERT_EQ(send(e), kCryptoDone);
  EXPECT_EQ(e.param, 32);
  EXPECT_EQ(e.flags, kCryptoUnprotect);
  EXPECT_NE(std::string(buffer.data(), 5), "hello");

  ASSERT_EQ(send(e), kCryptoDone);
  EXPECT_EQ(e.param, 5);
  EXPECT_EQ(e.flags, kCryptoProtect);
  EXPECT_EQ(std::string(buffer.data(), 5), "hello");
  EXPECT_EQ(std::vector<char>(buffer.begin() + 5, buffer.end()), std::vector<char>(59, '\0'));
}

TEST_F(CryptoService, RefusedRequestsLeaveTheRecordUnchanged) {
  // Each refusal must leave the buffer, param and flags as sent. A buffer that is too small
  // returns the size needed: 5 bytes need 32, and 17 bytes need 16 + 32 = 48, one more than the 47
  // on offer. Without a buffer, NoInput wins even over a bad operation, so input is checked first.
  // An unprotect of 16 bytes (the leading block only) or of 33 bytes (not whole blocks) fails.
  struct Case {
    const char* name;
    std::string payload;
    size_t capacity;
    int32_t param;
    uint32_t flags;
    int expected;
  } cases[] = {
      {"result larger than the buffer", "hello", 20, 5, kCryptoProtect, 32},
      {"one byte short", std::string(17, 'p'), 47, 17, kCryptoProtect, 48},
      {"unknown operation", "hello", 64, 5, 3, kCryptoBadOperation},
      {"both operations", "hello", 64, 5, kCryptoProtect | kCryptoUnprotect, kCryptoBadOperation},
      {"no buffer, protect", "", 0, 0, kCryptoProtect, kCryptoNoInput},
      {"no buffer, unprotect", "", 0, 0, kCryptoUnprotect, kCryptoNoInput},
      {"no buffer, bad operation", "", 0, 0, 3, kCryptoNoInput},
      {"unprotect of nothing", "hello", 64, 0, kCryptoUnprotect, kCryptoNoInput},
      {"count beyond the buffer", "hello", 8, 9, kCryptoProtect, kCryptoNoInput},
      {"negative count", "hello", 64, -1, kCryptoUnprotect, kCryptoNoInput},
      {"first block only", std::string(16, 'c'), 64, 16, kCryptoUnprotect, kCryptoFailed},
      {"not whole blocks", std::string(33, 'c'), 64, 33, kCryptoUnprotect, kCryptoFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto buffer = bufferWith(c.payload, c.capacity);
    const auto before = buffer;
    EventParms e = request(buffer, c.param, c.flags);
    // Zero-capacity cases also pass a null pointer, so that path is hit with null data, not only
    // zero length.
    if (c.capacity == 0) e.data = nullptr;
    // A copy of the record as sent, for comparing param and flags afterwards.
    const EventParms sent = e;
    EXPECT_EQ(send(e), c.expected);
    EXPECT_EQ(buffer, before);
    EXPECT_EQ(e.param, sent.param);
    EXPECT_EQ(e.flags, sent.flags);
  }
}

// Unlike unprotect, a zero count is accepted here and yields zero output bytes.
TEST_F(CryptoService, ProtectingNothingSucceedsWithNothing) {
  auto buffer = bufferWith("", 16);
  EventParms e = request(buffer, 0, kCryptoProtect | kLive);
  EXPECT_EQ(send(e), kCryptoDone);
  EXPECT_EQ(e.param, 0);
  EXPECT_EQ(e.flags, kCryptoUnprotect);  // the whole word: the live bit goes too
}

// Two protections of one secret must differ, yet each must unprotect back to it. Only the first
// e.param bytes of each result are kept.
TEST_F(CryptoService, ProtectingTwiceGivesDifferentBytesThatBothUnprotect) {
  std::vector<std::vector<char>> protectedCopies;
  for (int i = 0; i < 2; ++i) {
    auto buffer = bufferWith(kSecret, 64);
    EventParms e = request(buffer, static_cast<int32_t>(std::strlen(kSecret)), kCryptoProtect);
    ASSERT_EQ(send(e), kCryptoDone);
    protectedCopies.emplace_back(buffer.begin(), buffer.begin() + e.param);
  }
  EXPECT_NE(protectedCopies[0], protectedCopies[1]);
  for (auto& copy : protectedCopies) {
    auto buffer = copy;
    // Pads back to 64 bytes, so unprotect gets the room a plugin buffer would have.
    buffer.resize(64, 'x');
    EventParms e = request(buffer, static_cast<int32_t>(copy.size()), kCryptoUnprotect);
    ASSERT_EQ(send(e), kCryptoDone);
    EXPECT_EQ(std::string(buffer.data(), static_cast<size_t>(e.param)), kSecret);
  }
}

// The key is the first 16 bytes of SHA-256 over the identifier, its line feed
// included; the first block is the IV of standard AES-128-CBC.
std::string opensslDecrypt(const std::string& keyBytes, const std::vector<char>& protectedBytes) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* in = reinterpret_cast<const unsigned char*>(protectedBytes.data());
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(keyBytes.data()), in),
            1);
  // The core pads with zero bytes, not PKCS#7, so padding checks are off. Final then accepts any
  // whole block, and the zeros stay in the output.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::vector<unsigned char> out(protectedBytes.size());
  int len = 0, tail = 0;
  // Skips the leading 16-byte block, which was given to init as the IV.
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &len, in + 16, static_cast<int>(protectedBytes.size() - 16)), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &tail), 1);
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(len + tail));
}

TEST_F(CryptoService, OpenSslDecryptsWithTheDigestOfTheIdentifier) {
  // 32 bytes are exactly two blocks, yet a full zero block is still added: 16 + 48 = 64 bytes.
  const std::string secret = "a password of 32 bytes, exactly!";  // a whole block of zeros follows
  auto buffer = bufferWith(secret, 96);
  EventParms e = request(buffer, static_cast<int32_t>(secret.size()), kCryptoProtect);
  ASSERT_EQ(send(e), kCryptoDone);
  ASSERT_EQ(e.param, 16 + 48);

  unsigned char digest[32];
  // The core's SHA-256 is first matched against OpenSSL's on the same bytes, so a digest mismatch
  // cannot pass for a cipher mismatch.
  sha256(digest, reinterpret_cast<const unsigned char*>(kMachineId), static_cast<uint32_t>(std::strlen(kMachineId)));
  unsigned char expected[32];
  unsigned expectedLength = 0;
  ASSERT_EQ(EVP_Digest(kMachineId, std::strlen(kMachineId), expected, &expectedLength, EVP_sha256(), nullptr), 1);
  ASSERT_EQ(std::memcmp(digest, expected, 32), 0);

  const std::vector<char> protectedBytes(buffer.begin(), buffer.begin() + e.param);
  // Only the first 16 digest bytes form the key; the decrypted text carries the 16 padding zeros.
  EXPECT_EQ(opensslDecrypt(std::string(reinterpret_cast<const char*>(expected), 16), protectedBytes),
            secret + std::string(16, '\0'));
}

// With no identifier and no default key, protect fails with kCryptoFailed and changes neither
// buffer nor record.
TEST_F(CryptoService, WithoutAnyKeyProtectFailsAndKeepsTheSecret) {
  hv::test::set(core, {.machineId = ""});
  // nullopt unsets the variable for this scope, so a value in the runner's environment cannot
  // supply a key.
  hvtest::ScopedEnv noDefault("HVCORE_DEFAULT_KEY", std::nullopt);
  auto buffer = bufferWith(kSecret, 64);
  const auto before = buffer;
  EventParms e = request(buffer, static_cast<int32_t>(std::strlen(kSecret)), kCryptoProtect);
  EXPECT_EQ(send(e), kCryptoFailed);
  EXPECT_EQ(buffer, before);
  EXPECT_EQ(e.param, static_cast<int32_t>(std::strlen(kSecret)));
  EXPECT_EQ(e.flags, kCryptoProtect);
}

TEST_F(CryptoService, WithoutAnIdentifierTheDefaultKeyServes) {
  hv::test::set(core, {.machineId = ""});
  hvtest::ScopedEnv defaultKey("HVCORE_DEFAULT_KEY", "k3yP4tt!");
  auto buffer = bufferWith(kSecret, 64);
  EventParms e = request(buffer, static_cast<int32_t>(std::strlen(kSecret)), kCryptoProtect);
  ASSERT_EQ(send(e), kCryptoDone);
  const std::vector<char> protectedBytes(buffer.begin(), buffer.begin() + e.param);
  // The variable's 8 characters written twice make the 16-byte key. Only the secret's length is
  // compared, because zero padding follows.
  EXPECT_EQ(opensslDecrypt("k3yP4tt!k3yP4tt!", protectedBytes).substr(0, std::strlen(kSecret)), kSecret);
}

}  // namespace
