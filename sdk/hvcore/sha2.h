// hvcore plugin SDK: the SHA-2 hash family (FIPS 180-4) exported by the core.
//
// Start a hash with a begin function, feed it any number of times with any
// lengths, then finish it with sha2_end (or use the one-shot sha256). Contexts
// are plain memory the caller allocates; every function is re-entrant and
// allocates nothing. Digests are written in the standard big-endian byte order.
//
// This header depends on the C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint32_t SHA224_DIGEST_SIZE = 28;
inline constexpr uint32_t SHA256_DIGEST_SIZE = 32;
inline constexpr uint32_t SHA384_DIGEST_SIZE = 48;
inline constexpr uint32_t SHA512_DIGEST_SIZE = 64;
inline constexpr uint32_t SHA256_BLOCK_SIZE = 64;
inline constexpr uint32_t SHA512_BLOCK_SIZE = 128;

// SHA-224 and SHA-256.
struct sha256_context {
  uint32_t count[2];  // bytes hashed so far, low word first
  uint32_t hash[8];
  uint32_t wbuf[16];  // the block being filled: word i holds bytes 4i..4i+3, first byte highest
};
static_assert(offsetof(sha256_context, count) == 0);
static_assert(offsetof(sha256_context, hash) == 8);
static_assert(offsetof(sha256_context, wbuf) == 40);
static_assert(sizeof(sha256_context) == 104);

// SHA-384 and SHA-512.
struct sha512_context {
  uint64_t count[2];  // bytes hashed so far, a 128-bit number, low word first
  uint64_t hash[8];
  uint64_t wbuf[16];  // the block being filled: word i holds bytes 8i..8i+7, first byte highest
};
static_assert(offsetof(sha512_context, count) == 0);
static_assert(offsetof(sha512_context, hash) == 16);
static_assert(offsetof(sha512_context, wbuf) == 80);
static_assert(sizeof(sha512_context) == 208);

// Any of the four variants; sha2_len records which one (the digest length in
// bytes: 28, 32, 48 or 64).
struct sha2_context {
  union {
    sha256_context ctx256;
    sha512_context ctx512;
  } uu;
  uint32_t sha2_len;
};
static_assert(offsetof(sha2_context, sha2_len) == 208);

void sha224_begin(sha256_context* ctx);
void sha256_begin(sha256_context* ctx);
void sha384_begin(sha512_context* ctx);
void sha512_begin(sha512_context* ctx);

// Feed `length` bytes (any alignment). Also used to continue SHA-224/SHA-384.
void sha256_hash(const unsigned char* data, uint32_t length, sha256_context* ctx);
void sha512_hash(const unsigned char* data, uint32_t length, sha512_context* ctx);

// Process the full block held in ctx->wbuf. The hash functions call these;
// they are exported for callers that fill the block themselves.
void sha256_compile(sha256_context* ctx);
void sha512_compile(sha512_context* ctx);

// One-shot SHA-256 of `length` bytes into 32 digest bytes.
void sha256(unsigned char* digest, const unsigned char* data, uint32_t length);

// Start the variant named by `size`, in bits (224, 256, 384, 512) or bytes
// (28, 32, 48, 64). Return 0, or 1 for any other size; the context is then
// unusable and sha2_hash/sha2_end ignore it.
int sha2_begin(uint32_t size, sha2_context* ctx);
void sha2_hash(const unsigned char* data, uint32_t length, sha2_context* ctx);
// Write ctx->sha2_len digest bytes.
void sha2_end(unsigned char* digest, sha2_context* ctx);
