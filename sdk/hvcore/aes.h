// hvcore plugin SDK: the AES block cipher (FIPS-197) exported by the core.
//
// One 16-byte block at a time; no mode of operation is provided. A plugin
// allocates an aes_context wherever it likes, fills it with one of the key
// functions and may then use it from any thread: the block functions only read
// it. Every function is re-entrant and allocates nothing.
//
// This header depends on the C++ standard library only.
#pragma once

#include <cstddef>
#include <cstdint>

// Round keys for one direction. An encryption context holds the forward key
// schedule; a decryption context holds the schedule of the equivalent inverse
// cipher. `rounds` is 10, 12 or 14 for 128-, 192- and 256-bit keys; a context
// with any other value is refused by the block functions.
struct aes_context {
  uint32_t ks[60];
  uint32_t rounds;
};
static_assert(offsetof(aes_context, ks) == 0);
static_assert(offsetof(aes_context, rounds) == 240);
static_assert(sizeof(aes_context) == 244);

// Key setup: `key` points at 16, 24 or 32 raw key bytes (any alignment).
// Return 0.
int aes_encrypt_key128(const unsigned char* key, aes_context* ctx);
int aes_encrypt_key192(const unsigned char* key, aes_context* ctx);
int aes_encrypt_key256(const unsigned char* key, aes_context* ctx);
int aes_decrypt_key128(const unsigned char* key, aes_context* ctx);
int aes_decrypt_key192(const unsigned char* key, aes_context* ctx);
int aes_decrypt_key256(const unsigned char* key, aes_context* ctx);

// One block from `in` to `out` (16 bytes each, any alignment; they may be the
// same memory). Return 0, or -1 without touching `out` when the context's
// round count is not 10, 12 or 14.
int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_context* ctx);
int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_context* ctx);
