// The generic SHA-2 interface: one context type for all four variants, the
// variant recorded as its digest length.
#include <hvcore/sha2.h>

#include "crypto/sha2_finish.h"

int sha2_begin(uint32_t size, sha2_context* ctx) {
  switch (size) {
    case 224:
    case SHA224_DIGEST_SIZE:
      sha224_begin(&ctx->uu.ctx256);
      ctx->sha2_len = SHA224_DIGEST_SIZE;
      return 0;
    case 256:
    case SHA256_DIGEST_SIZE:
      sha256_begin(&ctx->uu.ctx256);
      ctx->sha2_len = SHA256_DIGEST_SIZE;
      return 0;
    case 384:
    case SHA384_DIGEST_SIZE:
      sha384_begin(&ctx->uu.ctx512);
      ctx->sha2_len = SHA384_DIGEST_SIZE;
      return 0;
    case 512:
    case SHA512_DIGEST_SIZE:
      sha512_begin(&ctx->uu.ctx512);
      ctx->sha2_len = SHA512_DIGEST_SIZE;
      return 0;
    default:
      // Leave no valid length behind, so a later hash or end does nothing.
      ctx->sha2_len = 0;
      return 1;
  }
}

void sha2_hash(const unsigned char* data, uint32_t length, sha2_context* ctx) {
  switch (ctx->sha2_len) {
    case SHA224_DIGEST_SIZE:
    case SHA256_DIGEST_SIZE:
      sha256_hash(data, length, &ctx->uu.ctx256);
      return;
    case SHA384_DIGEST_SIZE:
    case SHA512_DIGEST_SIZE:
      sha512_hash(data, length, &ctx->uu.ctx512);
      return;
    default:
      return;
  }
}

void sha2_end(unsigned char* digest, sha2_context* ctx) {
  switch (ctx->sha2_len) {
    case SHA224_DIGEST_SIZE:
    case SHA256_DIGEST_SIZE:
      hv::crypto::sha256Finish(digest, &ctx->uu.ctx256, ctx->sha2_len);
      return;
    case SHA384_DIGEST_SIZE:
    case SHA512_DIGEST_SIZE:
      hv::crypto::sha512Finish(digest, &ctx->uu.ctx512, ctx->sha2_len);
      return;
    default:
      return;
  }
}
