// Finishing steps shared by the one-shot and the generic SHA-2 interfaces.
#pragma once

#include <hvcore/sha2.h>

namespace hv::crypto {

// Pads the message (FIPS 180-4) and writes the first `digestLength` bytes of
// the big-endian hash words.
void sha256Finish(unsigned char* digest, sha256_context* ctx, unsigned digestLength);
void sha512Finish(unsigned char* digest, sha512_context* ctx, unsigned digestLength);

}  // namespace hv::crypto
