/*
 * Checks CHalvoEncryptor's file side: saving with a read-back check, the three LoadTransformedFile
 * readers and their error codes. The readers take an open file with a size, an open file read
 * whole, or a path. It also covers empty files and converting a plaintext file. make() points each
 * encryptor at the fixture's 8192-byte storage, and the fixture sets HVCORE_DEFAULT_KEY for the
 * whole test. The empty-file test shows a load returning a pointer into that storage.
 */
#include <hvcore/transform.h>

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "crypto/crypto_test_util.h"

namespace {

using hvtest::kModes;

namespace fs = std::filesystem;

class TransformFile : public testing::Test {
protected:
  void SetUp() override {
    // The pid and test name make the directory unique per process and test. TearDown removes it
    // with its contents.
    dir_ = fs::temp_directory_path() /
           ("hvcore-crypto-" + std::to_string(::getpid()) + "-" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The returned encryptor holds a pointer into storage_, so it must not outlive the fixture.
  CHalvoEncryptor make(bool compress, bool encrypt) {
    CHalvoEncryptor e(compress, encrypt);
    e.buffer = storage_.data();
    e.bufferSize = static_cast<uint32_t>(storage_.size());
    return e;
  }
  fs::path path(const char* name) const { return dir_ / name; }
  static std::string contents(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  hvtest::ScopedEnv key_{"HVCORE_DEFAULT_KEY", "F1le-Key"};
  std::vector<char> storage_ = std::vector<char>(8192);
  fs::path dir_;
  // 99 and true are sentinels, so a call that leaves them unchanged fails the checks that follow.
  int err = 99, zerr = 99;
  bool verifyFailed = true;
};

TEST_F(TransformFile, SavedFilesLoadBackThroughEveryReader) {
  const std::string plain = "camera password: 0123456789 and some more text to compress, compress, compress";
  for (const auto& m : kModes) {
    SCOPED_TRACE(m.name);
    CHalvoEncryptor e = make(m.compress, m.encrypt);
    const fs::path file = path("saved");
    FILE* out = std::fopen(file.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(e.SaveTransformedFile(plain.data(), static_cast<unsigned>(plain.size()), out, &zerr, &verifyFailed), 0);
    EXPECT_FALSE(verifyFailed);
    std::fclose(out);

    // The file holds exactly the transformed bytes.
    const std::string saved = contents(file);
    unsigned len = static_cast<unsigned>(saved.size());
    const char* restored = e.DetransformBuffer(saved.data(), &len, &err, &zerr);
    ASSERT_NE(restored, nullptr);
    EXPECT_EQ(std::string(restored, len), plain);
    if (m.encrypt && !m.compress) {
      // Encrypt-only output is a 16-byte IV in front of the padded text.
      EXPECT_EQ(saved.size(), 16 + CHalvoEncryptor::PaddedLength(static_cast<uint32_t>(plain.size())));
    }

    unsigned outLen = 0;
    FILE* in = std::fopen(file.c_str(), "rb");
    const char* a = e.LoadTransformedFile(in, static_cast<unsigned>(saved.size()), &outLen, &err, &zerr);
    ASSERT_NE(a, nullptr) << err;
    EXPECT_EQ(std::string(a, outLen), plain);

    std::fseek(in, 7, SEEK_SET);  // the whole-file reader starts from the beginning
    const char* b = e.LoadTransformedFile(in, &outLen, &err, &zerr);
    ASSERT_NE(b, nullptr) << err;
    EXPECT_EQ(std::string(b, outLen), plain);
    std::fclose(in);

    int sysErr = 99;
    // The path reader's last argument takes a system or zlib code rather than zerr. err is 0 on
    // success.
    const char* c = e.LoadTransformedFile(file.string(), &outLen, &err, &sysErr);
    ASSERT_NE(c, nullptr) << err;
    EXPECT_EQ(std::string(c, outLen), plain);
    EXPECT_EQ(err, 0);
  }
}

TEST_F(TransformFile, SaveFailures) {
  CHalvoEncryptor e = make(false, true);
  // A null file is reported as FileCreateFailed, and verifyFailed stays false.
  EXPECT_EQ(e.SaveTransformedFile("abc", 3, nullptr, &zerr, &verifyFailed), CHalvoEncryptor::FileCreateFailed);
  EXPECT_FALSE(verifyFailed);

  // Encrypt-only text stops at a NUL, so this cannot be stored faithfully.
  FILE* out = std::fopen(path("nul").c_str(), "wb");
  EXPECT_EQ(e.SaveTransformedFile("ab\0cd", 5, out, &zerr, &verifyFailed), CHalvoEncryptor::VerifySizeMismatch);
  EXPECT_TRUE(verifyFailed);
  std::fclose(out);
  EXPECT_EQ(fs::file_size(path("nul")), 0u) << "nothing is written after a failed check";

  std::ofstream(path("readonly")) << "x";
  FILE* readOnly = std::fopen(path("readonly").c_str(), "rb");
  // A file opened for reading makes the write itself fail.
  EXPECT_EQ(e.SaveTransformedFile("abc", 3, readOnly, &zerr, &verifyFailed), CHalvoEncryptor::FileWriteFailed);
  EXPECT_FALSE(verifyFailed);
  std::fclose(readOnly);

  // Zero length is refused as InputInvalid even though the file is null too, so the input is
  // checked first.
  EXPECT_EQ(e.SaveTransformedFile("abc", 0, nullptr, &zerr, &verifyFailed), CHalvoEncryptor::InputInvalid);
  EXPECT_FALSE(verifyFailed);

  // Trailing pad-count bytes shorten what comes back: a data check would
  // pass, the length check fails.
  EXPECT_EQ(e.SaveTransformedFile("abcdefghijklmn\0\x03", 16, nullptr, &zerr, &verifyFailed),
            CHalvoEncryptor::VerifySizeMismatch);
  // The call above also passed a null file yet reported the verify failure, so verification comes
  // before the file check.
  EXPECT_TRUE(verifyFailed);
}

TEST_F(TransformFile, SaveWithoutAKeyFailsBeforeVerifying) {
  hvtest::ScopedEnv noKey("HVCORE_DEFAULT_KEY", std::nullopt);
  CHalvoEncryptor e = make(true, true);
  // NoKey comes back with a null file and verifyFailed false, so the key is checked before
  // verification and before the file.
  EXPECT_EQ(e.SaveTransformedFile("abc", 3, nullptr, &zerr, &verifyFailed), CHalvoEncryptor::NoKey);
  EXPECT_FALSE(verifyFailed);
}

TEST_F(TransformFile, LoadFailures) {
  CHalvoEncryptor e = make(true, false);
  unsigned outLen = 99;
  EXPECT_EQ(e.LoadTransformedFile(nullptr, 10u, &outLen, &err, &zerr), nullptr);
  EXPECT_EQ(err, CHalvoEncryptor::FileReadFailed);
  // A failed load zeroes the output length.
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(e.LoadTransformedFile(static_cast<FILE*>(nullptr), &outLen, &err, &zerr), nullptr);
  EXPECT_EQ(err, CHalvoEncryptor::FileReadFailed);

  int sysErr = 0;
  EXPECT_EQ(e.LoadTransformedFile(path("missing").string(), &outLen, &err, &sysErr), nullptr);
  EXPECT_EQ(err, CHalvoEncryptor::FileLocateFailed);
  EXPECT_EQ(sysErr, ENOENT);
  // ErrorText puts the system code after the message.
  EXPECT_EQ(CHalvoEncryptor::ErrorText(err, sysErr), "failed to locate file (err 2)");

  std::ofstream(path("garbage"), std::ios::binary) << "not a zlib stream";
  FILE* in = std::fopen(path("garbage").c_str(), "rb");
  // The file holds 17 bytes, fewer than the 100 asked for.
  EXPECT_EQ(e.LoadTransformedFile(in, 100u, &outLen, &err, &zerr), nullptr) << "short read";
  EXPECT_EQ(err, CHalvoEncryptor::FileReadFailed);
  // The whole-file reader starts from the beginning whatever the position, so it reads all 17
  // bytes and zlib refuses them.
  EXPECT_EQ(e.LoadTransformedFile(in, &outLen, &err, &zerr), nullptr);
  EXPECT_EQ(err, CHalvoEncryptor::DecompressDataError);
  EXPECT_EQ(zerr, Z_DATA_ERROR);
  std::fclose(in);
  EXPECT_EQ(e.LoadTransformedFile(path("garbage").string(), &outLen, &err, &sysErr), nullptr);
  EXPECT_EQ(err, CHalvoEncryptor::DecompressDataError);
  // For a path, the zlib code arrives in the system-error slot.
  EXPECT_EQ(sysErr, Z_DATA_ERROR);
}

TEST_F(TransformFile, EmptyFilesLoadAsAnEmptyString) {
  CHalvoEncryptor e = make(false, true);
  // Seeding storage with 'x' shows that the empty load writes a terminating NUL at the start.
  storage_[0] = 'x';
  std::ofstream(path("empty")).flush();
  unsigned outLen = 99;
  int sysErr = 99;
  EXPECT_EQ(e.LoadTransformedFile(path("empty").string(), &outLen, &err, &sysErr), storage_.data());
  EXPECT_EQ(err, 0);
  EXPECT_EQ(outLen, 0u);
  EXPECT_EQ(storage_[0], '\0');
}

TEST_F(TransformFile, ConvertPlaintextFile) {
  const std::string plain = "serial 4711\nlocation: back door\n";
  std::ofstream(path("plain"), std::ios::binary) << plain;
  CHalvoEncryptor e = make(true, true);

  // stdout and stdin serve as the valid other stream, so only the null one causes FileOpenFailed.
  EXPECT_EQ(e.ConvertPlaintextFile(nullptr, stdout, 3, &zerr, &verifyFailed), CHalvoEncryptor::FileOpenFailed);
  EXPECT_EQ(e.ConvertPlaintextFile(stdin, nullptr, 3, &zerr, &verifyFailed), CHalvoEncryptor::FileOpenFailed);
  EXPECT_FALSE(verifyFailed);

  FILE* in = std::fopen(path("plain").c_str(), "rb");
  FILE* out = std::fopen(path("converted").c_str(), "wb");
  // Asking for one byte more than the file holds fails as FileReadFailed. The rewind lets the
  // exact-size call read from the start.
  EXPECT_EQ(e.ConvertPlaintextFile(in, out, static_cast<unsigned>(plain.size() + 1), &zerr, &verifyFailed),
            CHalvoEncryptor::FileReadFailed);
  std::rewind(in);
  EXPECT_EQ(e.ConvertPlaintextFile(in, out, static_cast<unsigned>(plain.size()), &zerr, &verifyFailed), 0);
  std::fclose(in);
  std::fclose(out);

  unsigned outLen = 0;
  int sysErr = 0;
  const char* loaded = e.LoadTransformedFile(path("converted").string(), &outLen, &err, &sysErr);
  ASSERT_NE(loaded, nullptr) << CHalvoEncryptor::ErrorText(err, sysErr);
  // The output, compressed and encrypted, loads back through the path reader as the original text.
  EXPECT_EQ(std::string(loaded, outLen), plain);
}

}  // namespace
