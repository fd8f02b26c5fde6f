// SHA-224 and SHA-256 (FIPS 180-4).
#include <hvcore/sha2.h>

#include <cstdint>

#include "crypto/sha2_finish.h"

namespace {

constexpr uint32_t K[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

constexpr uint32_t kInit224[8] = {
    0xc1059ed8u, 0x367cd507u, 0x3070dd17u, 0xf70e5939u, 0xffc00b31u, 0x68581511u, 0x64f98fa7u, 0xbefa4fa4u,
};
constexpr uint32_t kInit256[8] = {
    0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au, 0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u,
};

inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// One round. Only d and h change: h becomes the new a and d the new e, and
// the caller shifts the names for the next round. `bc` carries b ^ c in and
// a ^ b out, which is the next round's b ^ c.
inline void compressRound(uint32_t a, uint32_t b, uint32_t& d, uint32_t e, uint32_t f, uint32_t g, uint32_t& h,
                          uint32_t& bc, uint32_t kw) {
  const uint32_t sigma1 = rotr(rotr(rotr(e, 14) ^ e, 5) ^ e, 6);  // e>>>6 ^ e>>>11 ^ e>>>25
  const uint32_t sigma0 = rotr(rotr(rotr(a, 9) ^ a, 11) ^ a, 2);  // a>>>2 ^ a>>>13 ^ a>>>22
  const uint32_t ab = a ^ b;
  const uint32_t t1 = h + sigma1 + (g ^ (e & (f ^ g))) + kw;
  d += t1;
  h = t1 + sigma0 + (b ^ (ab & bc));
  bc = ab;
}

// The schedule word for position j (0..15) of a pass after the first; it
// takes the slot of the word sixteen before it.
inline uint32_t schedule(uint32_t (&w)[16], int j) {
  const uint32_t w15 = w[(j + 1) & 15], w2 = w[(j + 14) & 15];
  return w[j & 15] += (rotr(w15, 7) ^ rotr(w15, 18) ^ (w15 >> 3)) + w[(j + 9) & 15] +
                      (rotr(w2, 17) ^ rotr(w2, 19) ^ (w2 >> 10));
}

// The working variables, and b ^ c carried from round to round.
struct State {
  uint32_t a, b, c, d, e, f, g, h, bc;
};

// Sixteen rounds with constant word positions, so that the schedule stays in
// registers or at fixed stack slots. Every pass but the first extends the
// schedule as it goes.
template <bool Extend>
inline void sixteenRounds(State& s, uint32_t (&w)[16], const uint32_t* k) {
  auto word = [&w](int j) { return Extend ? schedule(w, j) : w[j]; };
  auto& [a, b, c, d, e, f, g, h, bc] = s;
  compressRound(a, b, d, e, f, g, h, bc, k[0] + word(0));
  compressRound(h, a, c, d, e, f, g, bc, k[1] + word(1));
  compressRound(g, h, b, c, d, e, f, bc, k[2] + word(2));
  compressRound(f, g, a, b, c, d, e, bc, k[3] + word(3));
  compressRound(e, f, h, a, b, c, d, bc, k[4] + word(4));
  compressRound(d, e, g, h, a, b, c, bc, k[5] + word(5));
  compressRound(c, d, f, g, h, a, b, bc, k[6] + word(6));
  compressRound(b, c, e, f, g, h, a, bc, k[7] + word(7));
  compressRound(a, b, d, e, f, g, h, bc, k[8] + word(8));
  compressRound(h, a, c, d, e, f, g, bc, k[9] + word(9));
  compressRound(g, h, b, c, d, e, f, bc, k[10] + word(10));
  compressRound(f, g, a, b, c, d, e, bc, k[11] + word(11));
  compressRound(e, f, h, a, b, c, d, bc, k[12] + word(12));
  compressRound(d, e, g, h, a, b, c, bc, k[13] + word(13));
  compressRound(c, d, f, g, h, a, b, bc, k[14] + word(14));
  compressRound(b, c, e, f, g, h, a, bc, k[15] + word(15));
}

inline uint32_t load32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void begin(sha256_context* ctx, const uint32_t (&init)[8]) {
  ctx->count[0] = ctx->count[1] = 0;
  for (int i = 0; i < 8; ++i) ctx->hash[i] = init[i];
  for (auto& w : ctx->wbuf) w = 0;
}

// Puts one message byte at block position `pos` (0..63).
inline void putByte(sha256_context* ctx, uint32_t pos, unsigned char b) {
  const int shift = 24 - 8 * static_cast<int>(pos & 3);
  uint32_t& w = ctx->wbuf[pos >> 2];
  w = (pos & 3) == 0 ? uint32_t{b} << 24 : w | uint32_t{b} << shift;
}

}  // namespace

void sha224_begin(sha256_context* ctx) { begin(ctx, kInit224); }
void sha256_begin(sha256_context* ctx) { begin(ctx, kInit256); }

void sha256_compile(sha256_context* ctx) {
  uint32_t w[16];
  for (int i = 0; i < 16; ++i) w[i] = ctx->wbuf[i];
  uint32_t* hash = ctx->hash;
  State s{hash[0], hash[1], hash[2], hash[3], hash[4], hash[5], hash[6], hash[7], hash[1] ^ hash[2]};
  sixteenRounds<false>(s, w, K);
  for (int i = 16; i < 64; i += 16) sixteenRounds<true>(s, w, K + i);
  hash[0] += s.a, hash[1] += s.b, hash[2] += s.c, hash[3] += s.d;
  hash[4] += s.e, hash[5] += s.f, hash[6] += s.g, hash[7] += s.h;
}

void sha256_hash(const unsigned char* data, uint32_t length, sha256_context* ctx) {
  uint32_t pos = ctx->count[0] & (SHA256_BLOCK_SIZE - 1);
  ctx->count[0] += length;
  if (ctx->count[0] < length) ++ctx->count[1];
  while (length) {
    if (pos == 0 && length >= SHA256_BLOCK_SIZE) {
      for (int i = 0; i < 16; ++i) ctx->wbuf[i] = load32(data + 4 * i);
      sha256_compile(ctx);
      data += SHA256_BLOCK_SIZE;
      length -= SHA256_BLOCK_SIZE;
      continue;
    }
    putByte(ctx, pos++, *data++);
    --length;
    if (pos == SHA256_BLOCK_SIZE) {
      sha256_compile(ctx);
      pos = 0;
    }
  }
}

void hv::crypto::sha256Finish(unsigned char* digest, sha256_context* ctx, unsigned digestLength) {
  uint32_t pos = ctx->count[0] & (SHA256_BLOCK_SIZE - 1);
  putByte(ctx, pos++, 0x80);
  // Room for the 64-bit length in words 14 and 15?
  if (pos > 56) {
    while (pos < SHA256_BLOCK_SIZE) putByte(ctx, pos++, 0);
    sha256_compile(ctx);
    pos = 0;
  }
  // putByte cleared the rest of the word it wrote; clear the whole words after it.
  for (uint32_t i = (pos + 3) / 4; i < 14; ++i) ctx->wbuf[i] = 0;
  ctx->wbuf[14] = (ctx->count[1] << 3) | (ctx->count[0] >> 29);
  ctx->wbuf[15] = ctx->count[0] << 3;
  sha256_compile(ctx);
  for (unsigned i = 0; i < digestLength; ++i)
    digest[i] = static_cast<unsigned char>(ctx->hash[i >> 2] >> (24 - 8 * (i & 3)));
}

void sha256(unsigned char* digest, const unsigned char* data, uint32_t length) {
  sha256_context ctx;
  sha256_begin(&ctx);
  sha256_hash(data, length, &ctx);
  hv::crypto::sha256Finish(digest, &ctx, SHA256_DIGEST_SIZE);
}
