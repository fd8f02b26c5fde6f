// The buffer transform: keys, CBC with a random first block, zlib, and the
// pipelines that combine them inside the caller's working buffer.
#include <hvcore/transform.h>

#include <hvcore/aes.h>
#include <hvcore/guid.h>

#include <zlib.h>

#include "crypto/cbc.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char* kDefaultKeyVariable = "HVCORE_DEFAULT_KEY";
constexpr unsigned kPatternLength = 8;
constexpr uint32_t kBlock = 16;
// Room TransformBuffer needs beyond the padded plaintext: the first block and
// up to one block that compression may add.
constexpr uint64_t kTransformOverhead = 32;

uint64_t paddedLength(uint64_t n) { return n <= kBlock ? kBlock : n + kBlock - n % kBlock; }

bool validPattern(const char* pattern) {
  if (!pattern || std::strlen(pattern) != kPatternLength) return false;
  return std::all_of(pattern, pattern + kPatternLength, [](char c) { return c >= 0x20 && c <= 0x7e; });
}

// The AES-128 key: the first 16 key bytes (NUL-padded if the field was set
// shorter by hand). False when there is no key at all.
bool aesKey(const std::string& key, unsigned char (&k)[kBlock]) {
  if (key.empty()) return false;
  std::memset(k, 0, sizeof k);
  std::memcpy(k, key.data(), std::min<size_t>(key.size(), kBlock));
  return true;
}

bool wellFormedCiphertext(uint32_t m) { return m >= kBlock && m % kBlock == 0; }

// CBC decryption of the blocks after the first, which is the IV. Writes
// m - 16 bytes and nothing else; `out` may equal `in`.
void cbcDecrypt(const unsigned char (&k)[kBlock], const char* in, uint32_t m, char* out) {
  aes_context ctx;
  aes_decrypt_key128(k, &ctx);
  const auto* src = reinterpret_cast<const unsigned char*>(in);
  hv::crypto::cbcDecrypt(&ctx, src, src + kBlock, reinterpret_cast<unsigned char*>(out), m - kBlock);
}

char* fail(int code, int* err, unsigned* len) {
  *err = code;
  *len = 0;
  return nullptr;
}

}  // namespace

CHalvoEncryptor::CHalvoEncryptor(bool compress, bool encrypt)
    : buffer(nullptr), bufferSize(0), padMode(kZeroPadding), mode(Key16), compress(compress),
      encrypt(encrypt), resultOffset(0), resultSize(0) {
  MakeDefaultKey(key, 16);
  Init();
}

void CHalvoEncryptor::Init() {
  padMode = kZeroPadding;
  mode = Key16;
}

void CHalvoEncryptor::SetKey(const std::string& newKey, EncryptionMode newMode) {
  const size_t length = newMode != Key16 ? 32 : 16;
  std::string next(newKey.data(), std::min(newKey.size(), length));
  next.resize(length, '\0');
  key.swap(next);
  mode = newMode;
}

void CHalvoEncryptor::MakeDefaultKey(std::string& key, unsigned length) {
  // Read at run time so that the value lives only in the deployment's settings.
  const char* pattern = std::getenv(kDefaultKeyVariable);
  if (!validPattern(pattern)) {
    key.clear();
    return;
  }
  key.assign(length, '\0');
  const unsigned filled = length == 32 ? 32 : std::min(length, 16u);
  for (unsigned i = 0; i < filled; ++i) key[i] = pattern[i % kPatternLength];
}

uint32_t CHalvoEncryptor::PaddedLength(uint32_t n) { return static_cast<uint32_t>(paddedLength(n)); }

void CHalvoEncryptor::Encrypt(char* data, char* out, unsigned* len) {
  unsigned char k[kBlock];
  if (!aesKey(key, k)) {
    *len = 0;
    return;
  }
  const uint32_t n = *len;
  const uint32_t padded = PaddedLength(n);
  GenerateIV16(out);
  std::memset(data + n, 0, padded - n);
  aes_context ctx;
  aes_encrypt_key128(k, &ctx);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  aes_encrypt(dst, dst, &ctx);
  // The encrypted first block is the IV; data may be dst + 16.
  hv::crypto::cbcEncrypt(&ctx, dst, reinterpret_cast<const unsigned char*>(data), dst + kBlock, padded);
  *len = padded + kBlock;
}

int CHalvoEncryptor::Decrypt(const char* in, char* out, unsigned* len) {
  const uint32_t m = *len;
  unsigned char k[kBlock];
  if (!aesKey(key, k)) {
    *len = 0;
    return NoKey;
  }
  if (!wellFormedCiphertext(m)) {
    *len = 0;
    return InputMalformed;
  }
  if (m == kBlock) {  // the first block alone: no plaintext
    *len = 0;
    return 1;
  }
  cbcDecrypt(k, in, m, out);

  // Peers may have padded with a count byte; otherwise the plaintext is text
  // ending at its first NUL.
  uint32_t q = m - kBlock;
  const auto last = static_cast<unsigned char>(out[q - 1]);
  const auto beforeLast = static_cast<unsigned char>(out[q - 2]);
  int trim;
  if (beforeLast == 0 && last != 0) {
    trim = last;
    if (last < q) q -= last;
  } else {
    q = static_cast<uint32_t>(strnlen(out, q));
    trim = static_cast<int>(q);
  }
  out[q] = '\0';
  *len = q;
  return trim;
}

int CHalvoEncryptor::Compress(const char* in, unsigned len, char* out, unsigned* outLen, int* zerr) {
  uLongf produced = *outLen;
  const int z = compress2(reinterpret_cast<Bytef*>(out), &produced, reinterpret_cast<const Bytef*>(in), len,
                          Z_DEFAULT_COMPRESSION);
  *zerr = z;
  if (z == Z_OK) {
    *outLen = static_cast<unsigned>(produced);
    return Ok;
  }
  *outLen = 0;
  return z == Z_MEM_ERROR ? CompressMemoryError : z == Z_BUF_ERROR ? CompressBufferError : CompressFailed;
}

int CHalvoEncryptor::Decompress(char* in, unsigned len, char* out, unsigned* outLen, int* zerr) {
  uLongf produced = *outLen;
  const int z = uncompress(reinterpret_cast<Bytef*>(out), &produced, reinterpret_cast<const Bytef*>(in), len);
  *zerr = z;
  if (z == Z_OK) {
    *outLen = static_cast<unsigned>(produced);
    return Ok;
  }
  *outLen = 0;
  switch (z) {
    case Z_DATA_ERROR: return DecompressDataError;
    case Z_MEM_ERROR: return DecompressMemoryError;
    case Z_BUF_ERROR: return DecompressBufferError;
    default: return DecompressFailed;
  }
}

char* CHalvoEncryptor::TransformBuffer(const char* in, unsigned* len, int* err, int* zerr) {
  *err = Ok;
  *zerr = Z_OK;
  const uint32_t n = *len;
  if (!buffer || bufferSize == 0) return fail(BufferInvalid, err, len);
  if (!in || n == 0) return fail(InputInvalid, err, len);
  // The same bound in every mode, from the uncompressed length.
  if (paddedLength(n) + kTransformOverhead > bufferSize) return fail(BufferTooSmall, err, len);
  if (encrypt && key.empty()) return fail(NoKey, err, len);

  if (compress) {
    // With encryption, leave room for the first block before the stream and
    // for its padding after it.
    char* stream = encrypt ? buffer + kBlock : buffer;
    unsigned streamLength = encrypt ? bufferSize - static_cast<uint32_t>(kTransformOverhead) : bufferSize;
    if (int rc = Compress(in, n, stream, &streamLength, zerr); rc != Ok) return fail(rc, err, len);
    if (encrypt) Encrypt(stream, buffer, &streamLength);
    *len = streamLength;
    return buffer;
  }
  if (encrypt) {
    std::memmove(buffer + kBlock, in, n);
    unsigned length = n;
    Encrypt(buffer + kBlock, buffer, &length);
    *len = length;
    return buffer;
  }
  std::memmove(buffer, in, n);
  return buffer;
}

char* CHalvoEncryptor::DetransformBuffer(const char* in, unsigned* len, int* err, int* zerr) {
  *err = Ok;
  *zerr = Z_OK;
  const uint32_t m = *len;
  if (!buffer || bufferSize == 0) return fail(BufferInvalid, err, len);
  if (!in || m == 0) return fail(InputInvalid, err, len);
  if (bufferSize < m) return fail(BufferTooSmall, err, len);

  if (compress && encrypt) {
    unsigned char k[kBlock];
    if (!aesKey(key, k)) return fail(NoKey, err, len);
    if (!wellFormedCiphertext(m)) return fail(InputMalformed, err, len);
    // Decrypt without the text-length detection: its terminator could land
    // inside a stream that fills its last block exactly. zlib stops at the
    // end of the stream, so the padding after it does not matter.
    cbcDecrypt(k, in, m, buffer);
    unsigned produced = bufferSize - m;
    if (int rc = Decompress(buffer, m - kBlock, buffer + m, &produced, zerr); rc != Ok) return fail(rc, err, len);
    resultOffset = m;
    resultSize = produced;
    *len = produced;
    return buffer + m;
  }
  if (encrypt) {
    unsigned length = m;
    if (int rc = Decrypt(in, buffer, &length); rc < 0) return fail(rc, err, len);
    *len = length;
    return buffer;
  }
  if (compress) {
    unsigned produced = bufferSize;
    if (int rc = Decompress(const_cast<char*>(in), m, buffer, &produced, zerr); rc != Ok)
      return fail(rc, err, len);
    *len = produced;
    return buffer;
  }
  std::memmove(buffer, in, m);
  return buffer;
}
