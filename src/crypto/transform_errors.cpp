// Display texts of the transform's result codes.
#include <hvcore/transform.h>

#include <string>

#include <fmt/format.h>

namespace {

// Maps each known result code to its fixed display text, and any code outside the listed cases to
// null.
const char* codeText(int code) {
  switch (code) {
    case CHalvoEncryptor::CompressMemoryError: return "memory error in compression";
    case CHalvoEncryptor::CompressBufferError: return "invalid compression buffer";
    case CHalvoEncryptor::CompressFailed: return "compression failed";
    case CHalvoEncryptor::DecompressMemoryError: return "memory error in decompression";
    case CHalvoEncryptor::DecompressBufferError: return "invalid decompression buffer";
    case CHalvoEncryptor::DecompressDataError: return "decompressing an invalid compressed image";
    case CHalvoEncryptor::DecompressFailed: return "decompression failed";
    case CHalvoEncryptor::BufferInvalid: return "transform buffer invalid for operation";
    case CHalvoEncryptor::BufferTooSmall: return "transform buffer too small for operation";
    case CHalvoEncryptor::InputInvalid: return "input buffer invalid for operation";
    case CHalvoEncryptor::NoKey: return "no encryption key configured";
    case CHalvoEncryptor::InputMalformed: return "encrypted input has an invalid length";
    case CHalvoEncryptor::VerifyMemoryError: return "memory error in verifying saving transformed file";
    case CHalvoEncryptor::VerifySizeMismatch: return "size mismatch in verifying saving transformed file";
    case CHalvoEncryptor::VerifyDataMismatch: return "data mismatch in verifying saving transformed file";
    case CHalvoEncryptor::FileCreateFailed: return "failed to create file when saving transformed file";
    case CHalvoEncryptor::FileWriteFailed: return "failed to write file when saving transformed file";
    case CHalvoEncryptor::FileLocateFailed: return "failed to locate file";
    case CHalvoEncryptor::FileOpenFailed: return "failed to open file for reading";
    case CHalvoEncryptor::FileSizeFailed: return "failed to determine size of file to read";
    case CHalvoEncryptor::FileMemoryError: return "failed to allocate memory for reading file";
    case CHalvoEncryptor::FileReadFailed: return "failed to read file";
    // Returning null instead of a generic text lets ErrorText tell an unlisted code apart and show
    // its raw numbers.
    default: return nullptr;
  }
}

// Codes whose cause is only clear with the zlib result or errno beside them.
bool showsSecondary(int code) {
  // Only these three codes keep their secondary value in the display text; ErrorText drops it for
  // every other known code.
  return code == CHalvoEncryptor::CompressFailed || code == CHalvoEncryptor::DecompressFailed ||
         code == CHalvoEncryptor::FileLocateFailed;
}

}  // namespace

// The text takes one of three forms. An unlisted code 999 with secondary 5 gives "[999,5]".
// CompressFailed with secondary 7 gives "compression failed (err 7)". Any other listed code gives
// its text alone.
std::string CHalvoEncryptor::ErrorText(int code, int secondary) {
  const char* text = codeText(code);
  if (!text) return fmt::format("[{},{}]", code, secondary);
  if (showsSecondary(code)) return fmt::format("{} (err {})", text, secondary);
  return text;
}
