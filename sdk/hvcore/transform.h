// hvcore plugin SDK: the buffer and file transform.
//
// CHalvoEncryptor protects a buffer by optional zlib compression followed by
// optional AES-128 encryption in CBC mode with a random first block, and
// reverses that. The transformed bytes carry no header: both sides must agree
// on the compress and encrypt switches.
//
//   compress encrypt  transformed bytes                                 length
//   no       no       the plaintext                                     n
//   yes      no       a zlib stream of the plaintext                    stream
//   no       yes      first block + CBC of the zero-padded plaintext    16 + P(n)
//   yes      yes      first block + CBC of the zero-padded zlib stream  16 + P(stream)
//
// The first block is AES-128 of 16 random bytes and is the CBC IV, so any
// AES-128-CBC implementation decrypts the rest (without removing padding).
// P(n) is PaddedLength(n): zero padding that always adds at least one byte
// unless n is exactly 16.
//
// Usage: construct, attach a working buffer (`buffer`, `bufferSize`), set a
// key, call the operations. Every result is written into `buffer`, which the
// object never owns, frees or grows. An object is not thread-safe; separate
// objects may be used on separate threads. Nothing throws; failures are the
// negative codes below (ErrorText gives their display text). `zerr` arguments
// receive the raw zlib result of the last zlib call. Pointer arguments for
// results must not be null.
//
// Keys: a new object holds the default key, built at run time from the
// process environment variable HVCORE_DEFAULT_KEY (8 printable ASCII
// characters, repeated to the key length). When that variable is unset or
// malformed the object has no key, and every operation that encrypts or
// decrypts fails with NoKey until SetKey is called. Encryption always uses
// AES-128 with the first 16 key bytes, also when a 32-byte key is set.
//
// This header depends on the C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

class CHalvoEncryptor {
public:
  enum EncryptionMode : int32_t {
    Key16 = 0,  // 16-byte key
    Key32 = 1,  // 32-byte key (any non-zero value behaves alike)
  };

  enum Result : int {
    Ok = 0,
    CompressMemoryError = -1,
    CompressBufferError = -2,
    CompressFailed = -3,
    DecompressMemoryError = -10,
    DecompressBufferError = -11,
    DecompressDataError = -12,
    DecompressFailed = -13,
    BufferInvalid = -20,    // no working buffer attached
    BufferTooSmall = -21,
    InputInvalid = -22,     // null or empty input
    NoKey = -23,            // no default key configured and none set
    InputMalformed = -24,   // encrypted input is not 16 + a multiple of 16 bytes
    VerifyMemoryError = -30,
    VerifySizeMismatch = -31,
    VerifyDataMismatch = -32,
    FileCreateFailed = -33,
    FileWriteFailed = -34,
    FileLocateFailed = -40,
    FileOpenFailed = -41,
    FileSizeFailed = -42,
    FileMemoryError = -43,
    FileReadFailed = -44,
  };

  static constexpr int32_t kZeroPadding = 1;

  // Empty buffer, the default key (16 bytes), Init().
  CHalvoEncryptor(bool compress, bool encrypt);

  // padMode = zero padding, mode = Key16; the key is left alone.
  void Init();

  // Stores the first min(size, L) bytes of `key`, NUL-padded to L: 32 for a
  // non-zero mode, else 16.
  void SetKey(const std::string& key, EncryptionMode mode);

  // Resizes `key` to `length` NUL bytes and writes the default pattern into
  // its first 16 bytes (32 when `length` is 32). Leaves `key` empty when
  // HVCORE_DEFAULT_KEY does not hold 8 printable ASCII characters.
  static void MakeDefaultKey(std::string& key, unsigned length);

  // The zero-padded length of an n-byte plaintext: 16 for n <= 16, else the
  // next multiple of 16 above n (a multiple of 16 gains a whole block).
  static uint32_t PaddedLength(uint32_t n);

  // Display text of a result code, with the secondary code (zlib result, or
  // errno for FileLocateFailed) where it helps.
  static std::string ErrorText(int code, int secondary);

  // Pads `data` (n = *len bytes) in place to PaddedLength(n) and writes the
  // first block and the ciphertext to `out`; *len becomes 16 + P. `data`
  // needs room for the padding; `data` may be `out + 16`. Without a key
  // nothing is written and *len becomes 0.
  void Encrypt(char* data, char* out, unsigned* len);

  // Decrypts *len input bytes into `out` (room for *len - 15 bytes), sets
  // *len to the detected plaintext length and NUL-terminates `out` there.
  // Returns the value used to trim (pad count or NUL-scan length), 1 when the
  // input holds no ciphertext block, or NoKey / InputMalformed with *len 0.
  // The detected length stops at the first NUL byte unless the last two
  // plaintext bytes look like a pad count (0 then non-zero).
  int Decrypt(const char* in, char* out, unsigned* len);

  // zlib one-shot calls. *outLen: capacity on entry, produced length on
  // success, 0 on failure. Return Ok or a code.
  int Compress(const char* in, unsigned len, char* out, unsigned* outLen, int* zerr);
  int Decompress(char* in, unsigned len, char* out, unsigned* outLen, int* zerr);

  // Run the pipeline from `in` (*len bytes) into `buffer`. Return a pointer
  // to the result inside `buffer` and set *len to its length; on failure
  // return null, *len 0 and *err the code. TransformBuffer needs a
  // `bufferSize` of at least PaddedLength(*len) + 32 in every mode, and a
  // zlib stream that fits in it (CompressBufferError otherwise);
  // DetransformBuffer needs at least *len, and with compress and encrypt on
  // puts its result at `buffer` + *len (also in resultOffset/resultSize).
  char* TransformBuffer(const char* in, unsigned* len, int* err, int* zerr);
  char* DetransformBuffer(const char* in, unsigned* len, int* err, int* zerr);

  // Transforms `data`, checks that it comes back unchanged, then writes the
  // transformed bytes to `file` with one fwrite (no flush, no close).
  // *verifyFailed is set only when that check fails.
  int SaveTransformedFile(const char* data, unsigned len, FILE* file, int* zerr, bool* verifyFailed);

  // Read a transformed file and return its plaintext inside `buffer`
  // (*outLen bytes), or null with *err set: `size` bytes from the current
  // position; the whole file; the file at `path` (*sysErr: errno when the
  // file cannot be located, else the zlib result).
  char* LoadTransformedFile(FILE* file, unsigned size, unsigned* outLen, int* err, int* zerr);
  char* LoadTransformedFile(FILE* file, unsigned* outLen, int* err, int* zerr);
  char* LoadTransformedFile(const std::string& path, unsigned* outLen, int* err, int* sysErr);

  // Reads `size` plaintext bytes from `in` and saves them transformed to
  // `out` as SaveTransformedFile does.
  int ConvertPlaintextFile(FILE* in, FILE* out, unsigned size, int* zerr, bool* verifyFailed);

  // Fields in this order and width: the class crosses the plugin boundary.
  char* buffer;             // working buffer, owned by the caller
  uint32_t bufferSize;      // capacity of `buffer`
  std::string key;          // 16 or 32 key bytes; empty: no key
  int32_t padMode;          // kZeroPadding
  EncryptionMode mode;      // as last passed to SetKey
  bool compress;            // compress before encrypting
  bool encrypt;             // encrypt after compressing
  uint32_t resultOffset;    // compress+encrypt detransform: result position in `buffer`
  uint32_t resultSize;      // ... and its length
};

static_assert(offsetof(CHalvoEncryptor, padMode) == offsetof(CHalvoEncryptor, key) + sizeof(std::string));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(CHalvoEncryptor, buffer) == 0);
static_assert(offsetof(CHalvoEncryptor, bufferSize) == 4);
static_assert(offsetof(CHalvoEncryptor, key) == 8);
static_assert(offsetof(CHalvoEncryptor, mode) == offsetof(CHalvoEncryptor, padMode) + 4);
static_assert(offsetof(CHalvoEncryptor, compress) == offsetof(CHalvoEncryptor, padMode) + 8);
static_assert(offsetof(CHalvoEncryptor, encrypt) == offsetof(CHalvoEncryptor, padMode) + 9);
static_assert(offsetof(CHalvoEncryptor, resultOffset) == offsetof(CHalvoEncryptor, padMode) + 12);
static_assert(offsetof(CHalvoEncryptor, resultSize) == offsetof(CHalvoEncryptor, padMode) + 16);
#endif
