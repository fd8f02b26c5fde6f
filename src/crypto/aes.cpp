// AES (FIPS-197) with 32-bit table lookups. Round keys are big-endian words;
// a decryption context holds the schedule of the equivalent inverse cipher, in
// the order the rounds use it. Tables are computed at compile time.
#include <hvcore/aes.h>

#include <array>
#include <cstdint>

namespace {

using Table = std::array<uint32_t, 256>;

// Multiplies by x in GF(2^8): shift left, and when the top bit falls out, reduce by the AES
// polynomial, whose low byte is 0x1b. Example: 0x57 gives 0xae, and 0x80 gives 0x1b.
constexpr uint8_t xtime(uint8_t x) { return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

// Shift-and-add product: each set bit of b XORs in the current multiple of a, which xtime doubles
// per bit. Example: 0x57 times 0x13 gives 0xfe.
constexpr uint8_t gmul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b) {
    if (b & 1) p ^= a;
    a = xtime(a);
    b >>= 1;
  }
  return p;
}

constexpr std::array<uint8_t, 256> makeSbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // Multiplicative inverse as x^254; 0 maps to 0.
    uint8_t inv = 1, base = static_cast<uint8_t>(x);
    // Square-and-multiply over the bits of 254. Every nonzero element raised to 255 is 1, so x^254
    // is its inverse.
    for (int e = 254; e; e >>= 1) {
      if (e & 1) inv = gmul(inv, base);
      base = gmul(base, base);
    }
    if (x == 0) inv = 0;
    uint8_t r = inv;
    // The affine step XORs the inverse with its rotations left by 1 to 4 bits and then with 0x63,
    // so 0 maps to 0x63 as the assertion below checks.
    for (int k = 1; k <= 4; ++k) r ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
    s[x] = static_cast<uint8_t>(r ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSbox = makeSbox();

constexpr std::array<uint8_t, 256> makeInvSbox() {
  std::array<uint8_t, 256> s{};
  // Inverts the permutation; this holds only because kSbox maps the 256 inputs to 256 distinct
  // outputs.
  for (int x = 0; x < 256; ++x) s[kSbox[x]] = static_cast<uint8_t>(x);
  return s;
}

constexpr std::array<uint8_t, 256> kInvSbox = makeInvSbox();

constexpr uint32_t word(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return uint32_t{a} << 24 | uint32_t{b} << 16 | uint32_t{c} << 8 | d;
}

constexpr uint32_t rotr8(uint32_t w, int times) {
  for (int i = 0; i < times; ++i) w = (w >> 8) | (w << 24);
  return w;
}

// Forward round table: SubBytes then one MixColumns column, rotated per row.
constexpr Table makeTe(int row) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kSbox[x];
    // (2s, s, s, 3s) is what a row-0 byte adds to a MixColumns output column, and rotating by row
    // gives rows 1 to 3. One lookup then does SubBytes and MixColumns together.
    t[x] = rotr8(word(gmul(s, 2), s, s, gmul(s, 3)), row);
  }
  return t;
}

// Inverse round table: InvSubBytes then one InvMixColumns column.
constexpr Table makeTd(int row) {
  Table t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = kInvSbox[x];
    // The InvMixColumns coefficients 14, 9, 13 and 11, applied to the inverse S-box output.
    t[x] = rotr8(word(gmul(s, 14), gmul(s, 9), gmul(s, 13), gmul(s, 11)), row);
  }
  return t;
}

constexpr Table Te0 = makeTe(0), Te1 = makeTe(1), Te2 = makeTe(2), Te3 = makeTe(3);
constexpr Table Td0 = makeTd(0), Td1 = makeTd(1), Td2 = makeTd(2), Td3 = makeTd(3);

static_assert(kSbox[0x00] == 0x63 && kSbox[0x53] == 0xed && kInvSbox[0x63] == 0x00);

inline uint32_t load32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

inline void store32(unsigned char* p, uint32_t w) {
  p[0] = static_cast<unsigned char>(w >> 24);
  p[1] = static_cast<unsigned char>(w >> 16);
  p[2] = static_cast<unsigned char>(w >> 8);
  p[3] = static_cast<unsigned char>(w);
}

inline uint32_t subWord(uint32_t w) {
  return word(kSbox[w >> 24], kSbox[(w >> 16) & 0xff], kSbox[(w >> 8) & 0xff], kSbox[w & 0xff]);
}

// The round counts for 128-, 192- and 256-bit keys. Any other value, such as that of a zeroed
// context, makes the cipher calls return -1.
bool validRounds(uint32_t rounds) { return rounds == 10 || rounds == 12 || rounds == 14; }

// FIPS-197 KeyExpansion for a key of nk words.
void expandKey(const unsigned char* key, unsigned nk, aes_context* ctx) {
  // A 4-word key gives 10 rounds and 44 schedule words; an 8-word key gives 14 rounds and 60.
  const unsigned rounds = nk + 6;
  const unsigned total = 4 * (rounds + 1);
  uint32_t* w = ctx->ks;
  for (unsigned i = 0; i < nk; ++i) w[i] = load32(key + 4 * i);
  uint8_t rcon = 1;
  for (unsigned i = nk; i < total; ++i) {
    uint32_t t = w[i - 1];
    // Every nk-th word goes through RotWord, SubWord and the round constant, which xtime doubles
    // each time: 1, 2, 4, ... 0x80, 0x1b, 0x36 for a 128-bit key.
    if (i % nk == 0) {
      t = subWord((t << 8) | (t >> 24)) ^ (uint32_t{rcon} << 24);
      rcon = xtime(rcon);
    } else if (nk > 6 && i % nk == 4) {
      t = subWord(t);
    }
    w[i] = w[i - nk] ^ t;
  }
  // Clears the words past the schedule up to 60, the 256-bit length, so a reused context keeps no
  // words of a longer earlier key.
  for (unsigned i = total; i < 60; ++i) w[i] = 0;
  ctx->rounds = rounds;
}

uint32_t invMixColumn(uint32_t w) {
  // Td includes InvSubBytes; feeding it S-box outputs leaves InvMixColumns alone.
  return Td0[kSbox[w >> 24]] ^ Td1[kSbox[(w >> 16) & 0xff]] ^ Td2[kSbox[(w >> 8) & 0xff]] ^
         Td3[kSbox[w & 0xff]];
}

// Turns a forward schedule into that of the equivalent inverse cipher: round
// keys in reverse order, InvMixColumns applied to all but the outer two.
void invertSchedule(aes_context* ctx) {
  const unsigned rounds = ctx->rounds;
  uint32_t* w = ctx->ks;
  // Swaps four-word round keys from both ends toward the middle. With 10 rounds, keys 0 and 10
  // trade places, then keys 1 and 9, and key 5 stays.
  for (unsigned i = 0, j = 4 * rounds; i < j; i += 4, j -= 4) {
    for (unsigned k = 0; k < 4; ++k) {
      uint32_t t = w[i + k];
      w[i + k] = w[j + k];
      w[j + k] = t;
    }
  }
  // Skips the first and last round keys, because their AddRoundKey steps have no InvMixColumns
  // beside them.
  for (unsigned i = 4; i < 4 * rounds; ++i) w[i] = invMixColumn(w[i]);
}

inline uint8_t byteOf(uint32_t w, int shift) { return static_cast<uint8_t>(w >> shift); }

}  // namespace

int aes_encrypt_key128(const unsigned char* key, aes_context* ctx) {
  expandKey(key, 4, ctx);
  return 0;
}

int aes_encrypt_key192(const unsigned char* key, aes_context* ctx) {
  expandKey(key, 6, ctx);
  return 0;
}

int aes_encrypt_key256(const unsigned char* key, aes_context* ctx) {
  expandKey(key, 8, ctx);
  return 0;
}

int aes_decrypt_key128(const unsigned char* key, aes_context* ctx) {
  expandKey(key, 4, ctx);
  invertSchedule(ctx);
  return 0;
}

int aes_decrypt_key192(const unsigned char* key, aes_context* ctx) {
  expandKey(key, 6, ctx);
  invertSchedule(ctx);
  return 0;
}

int aes_decrypt_key256(const unsigned char* key, aes_context* ctx) {
  expandKey(key, 8, ctx);
  invertSchedule(ctx);
  return 0;
}

int aes_encrypt(const unsigned char* in, unsigned char* out, const aes_context* ctx) {
  if (!validRounds(ctx->rounds)) return -1;
  const uint32_t* rk = ctx->ks;
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
  // After the first AddRoundKey come rounds - 1 full table rounds; the last round, without
  // MixColumns, follows the loop.
  for (uint32_t r = 1; r < ctx->rounds; ++r) {
    rk += 4;
    // ShiftRows lies in the choice of words: output column 0 takes row r from column r, so row r
    // moves left by r.
    uint32_t t0 = Te0[byteOf(s0, 24)] ^ Te1[byteOf(s1, 16)] ^ Te2[byteOf(s2, 8)] ^ Te3[byteOf(s3, 0)] ^ rk[0];
    uint32_t t1 = Te0[byteOf(s1, 24)] ^ Te1[byteOf(s2, 16)] ^ Te2[byteOf(s3, 8)] ^ Te3[byteOf(s0, 0)] ^ rk[1];
    uint32_t t2 = Te0[byteOf(s2, 24)] ^ Te1[byteOf(s3, 16)] ^ Te2[byteOf(s0, 8)] ^ Te3[byteOf(s1, 0)] ^ rk[2];
    uint32_t t3 = Te0[byteOf(s3, 24)] ^ Te1[byteOf(s0, 16)] ^ Te2[byteOf(s1, 8)] ^ Te3[byteOf(s2, 0)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return word(kSbox[byteOf(a, 24)], kSbox[byteOf(b, 16)], kSbox[byteOf(c, 8)], kSbox[byteOf(d, 0)]) ^ k;
  };
  // Inputs are all read into s0..s3 above, so out may alias in.
  store32(out, last(s0, s1, s2, s3, rk[0]));
  store32(out + 4, last(s1, s2, s3, s0, rk[1]));
  store32(out + 8, last(s2, s3, s0, s1, rk[2]));
  store32(out + 12, last(s3, s0, s1, s2, rk[3]));
  return 0;
}

int aes_decrypt(const unsigned char* in, unsigned char* out, const aes_context* ctx) {
  if (!validRounds(ctx->rounds)) return -1;
  const uint32_t* rk = ctx->ks;
  uint32_t s0 = load32(in) ^ rk[0], s1 = load32(in + 4) ^ rk[1];
  uint32_t s2 = load32(in + 8) ^ rk[2], s3 = load32(in + 12) ^ rk[3];
  for (uint32_t r = 1; r < ctx->rounds; ++r) {
    rk += 4;
    // InvShiftRows moves rows right instead, so column 0 takes row 1 from column 3, row 2 from
    // column 2 and row 3 from column 1.
    uint32_t t0 = Td0[byteOf(s0, 24)] ^ Td1[byteOf(s3, 16)] ^ Td2[byteOf(s2, 8)] ^ Td3[byteOf(s1, 0)] ^ rk[0];
    uint32_t t1 = Td0[byteOf(s1, 24)] ^ Td1[byteOf(s0, 16)] ^ Td2[byteOf(s3, 8)] ^ Td3[byteOf(s2, 0)] ^ rk[1];
    uint32_t t2 = Td0[byteOf(s2, 24)] ^ Td1[byteOf(s1, 16)] ^ Td2[byteOf(s0, 8)] ^ Td3[byteOf(s3, 0)] ^ rk[2];
    uint32_t t3 = Td0[byteOf(s3, 24)] ^ Td1[byteOf(s2, 16)] ^ Td2[byteOf(s1, 8)] ^ Td3[byteOf(s0, 0)] ^ rk[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  rk += 4;
  auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t k) {
    return word(kInvSbox[byteOf(a, 24)], kInvSbox[byteOf(b, 16)], kInvSbox[byteOf(c, 8)],
                kInvSbox[byteOf(d, 0)]) ^ k;
  };
  // The last round applies InvSubBytes and InvShiftRows with the final key, without InvMixColumns.
  store32(out, last(s0, s3, s2, s1, rk[0]));
  store32(out + 4, last(s1, s0, s3, s2, rk[1]));
  store32(out + 8, last(s2, s1, s0, s3, rk[2]));
  store32(out + 12, last(s3, s2, s1, s0, rk[3]));
  return 0;
}
