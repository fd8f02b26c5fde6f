// AES in CBC mode over whole blocks: the chaining the transform uses, kept in
// one place so that its throughput can be measured on its own.
#pragma once

#include <hvcore/aes.h>

#include <cstdint>

namespace hv::crypto {

constexpr uint32_t kAesBlock = 16;

// Encrypts `length` bytes (a multiple of 16) from `in` to `out`, chaining
// from the 16 bytes at `iv`. `out` may equal `in`, and `iv` may be the block
// just before `out` (the transform writes its first block there).
void cbcEncrypt(const aes_context* ctx, const unsigned char* iv, const unsigned char* in, unsigned char* out,
                uint32_t length);

// Decrypts `length` bytes (a multiple of 16) from `in` to `out` with a
// decryption context, chaining from the 16 bytes at `iv`. `out` may equal
// `in`; when `iv` is the block just before `in`, `out` may also equal `iv`
// (the plaintext then moves down over the first block).
void cbcDecrypt(const aes_context* ctx, const unsigned char* iv, const unsigned char* in, unsigned char* out,
                uint32_t length);

}  // namespace hv::crypto
