// CBC chaining over the single-block AES functions.
#include "crypto/cbc.h"

namespace hv::crypto {

// The chain value starts as a copy of the IV, so `iv` may be the block just before `out`. All 16
// IV bytes are read before the first write to `out`.
void cbcEncrypt(const aes_context* ctx, const unsigned char* iv, const unsigned char* in, unsigned char* out,
                uint32_t length) {
  unsigned char chain[kAesBlock];
  for (uint32_t i = 0; i < kAesBlock; ++i) chain[i] = iv[i];
  for (uint32_t off = 0; off < length; off += kAesBlock) {
    // The chain holds the previous ciphertext block, or the IV for the first block. XORed with
    // this plaintext block and encrypted in place, it becomes both this block's output and the
    // next block's chain value.
    for (uint32_t i = 0; i < kAesBlock; ++i) chain[i] ^= in[off + i];
    aes_encrypt(chain, chain, ctx);
    for (uint32_t i = 0; i < kAesBlock; ++i) out[off + i] = chain[i];
  }
}

void cbcDecrypt(const aes_context* ctx, const unsigned char* iv, const unsigned char* in, unsigned char* out,
                uint32_t length) {
  unsigned char chain[kAesBlock];
  for (uint32_t i = 0; i < kAesBlock; ++i) chain[i] = iv[i];
  for (uint32_t off = 0; off < length; off += kAesBlock) {
    unsigned char cipher[kAesBlock], plain[kAesBlock];
    // The ciphertext block is saved before `out` is written, so decryption still works when `out`
    // equals `in`.
    for (uint32_t i = 0; i < kAesBlock; ++i) cipher[i] = in[off + i];
    aes_decrypt(cipher, plain, ctx);
    for (uint32_t i = 0; i < kAesBlock; ++i) {
      out[off + i] = plain[i] ^ chain[i];
      // The next chain value comes from the saved copy rather than from `in`, because `out` may
      // already have overwritten `in`.
      chain[i] = cipher[i];
    }
  }
}

}  // namespace hv::crypto
