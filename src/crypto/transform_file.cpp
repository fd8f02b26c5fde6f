// Transformed files: saving with a read-back check, and loading.
#include <hvcore/transform.h>

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The nothrow new yields null instead of throwing when memory runs out, so each caller checks the
// pointer and maps null to its own error code.
std::unique_ptr<char[]> allocate(unsigned size) { return std::unique_ptr<char[]>(new (std::nothrow) char[size]); }

// Stores the code through err and returns null, so a load path reports and leaves in one
// statement.
char* fail(int code, int* err) {
  *err = code;
  return nullptr;
}

}  // namespace

// Writes only after the transformed bytes have been restored and compared with the input.
// verifyFailed is set only by that round trip, not by the first transform or by the write.
int CHalvoEncryptor::SaveTransformedFile(const char* data, unsigned len, FILE* file, int* zerr,
                                         bool* verifyFailed) {
  *verifyFailed = false;
  int err = Ok;
  unsigned transformedLength = len;
  // transformedLength goes in as the input length and comes back as the transformed length.
  const char* transformed = TransformBuffer(data, &transformedLength, &err, zerr);
  if (!transformed) return err;

  // The check below reuses `buffer`, so the bytes to write need a home of their own.
  std::unique_ptr<char[]> copy = allocate(transformedLength);
  if (!copy) {
    *verifyFailed = true;
    return VerifyMemoryError;
  }
  std::memcpy(copy.get(), transformed, transformedLength);

  unsigned restoredLength = transformedLength;
  const char* restored = DetransformBuffer(copy.get(), &restoredLength, &err, zerr);
  if (!restored) {
    *verifyFailed = true;
    return err;
  }
  // Sizes are compared first, so memcmp never reads past a restored copy that came back shorter.
  if (restoredLength != len) {
    *verifyFailed = true;
    return VerifySizeMismatch;
  }
  if (std::memcmp(restored, data, len) != 0) {
    *verifyFailed = true;
    return VerifyDataMismatch;
  }

  // The stream is checked only after verification, so a bad round trip is reported even when no
  // file was given.
  if (!file) return FileCreateFailed;
  if (std::fwrite(copy.get(), 1, transformedLength, file) != transformedLength) return FileWriteFailed;
  return Ok;
}

char* CHalvoEncryptor::LoadTransformedFile(FILE* file, unsigned size, unsigned* outLen, int* err, int* zerr) {
  *err = Ok;
  *outLen = 0;
  if (!file) return fail(FileReadFailed, err);
  // Empty input returns the object's buffer as it is, terminated if it exists and has a size, with
  // err Ok and outLen 0.
  if (size == 0) {
    if (buffer && bufferSize) buffer[0] = '\0';
    return buffer;
  }
  std::unique_ptr<char[]> block = allocate(size);
  if (!block) return fail(FileMemoryError, err);
  // A short read fails here, so a truncated file never reaches DetransformBuffer.
  if (std::fread(block.get(), 1, size, file) != size) return fail(FileReadFailed, err);
  unsigned length = size;
  char* result = DetransformBuffer(block.get(), &length, err, zerr);
  *outLen = length;
  return result;
}

// Seeks to the end for the size and rewinds before reading, so the stream's position on entry does
// not matter.
char* CHalvoEncryptor::LoadTransformedFile(FILE* file, unsigned* outLen, int* err, int* zerr) {
  *err = Ok;
  *outLen = 0;
  if (!file) return fail(FileReadFailed, err);
  if (std::fseek(file, 0, SEEK_END) != 0) return fail(FileSizeFailed, err);
  const long end = std::ftell(file);
  if (end < 0 || std::fseek(file, 0, SEEK_SET) != 0) return fail(FileSizeFailed, err);
  // A file beyond what a length word can hold cannot be read into memory either.
  if (static_cast<unsigned long>(end) > UINT_MAX) return fail(FileMemoryError, err);
  return LoadTransformedFile(file, static_cast<unsigned>(end), outLen, err, zerr);
}

// sysErr gets errno when stat fails; otherwise it is handed on as the zerr of the detransform.
char* CHalvoEncryptor::LoadTransformedFile(const std::string& path, unsigned* outLen, int* err, int* sysErr) {
  *err = Ok;
  *outLen = 0;
  *sysErr = 0;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    *sysErr = errno;
    return fail(FileLocateFailed, err);
  }
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return fail(FileOpenFailed, err);
  char* result = LoadTransformedFile(file, outLen, err, sysErr);
  std::fclose(file);
  return result;
}

// A short read of the plaintext stops before anything is written to out.
int CHalvoEncryptor::ConvertPlaintextFile(FILE* in, FILE* out, unsigned size, int* zerr, bool* verifyFailed) {
  *verifyFailed = false;
  if (!in || !out) return FileOpenFailed;
  std::unique_ptr<char[]> plaintext = allocate(size);
  if (!plaintext) return FileMemoryError;
  if (std::fread(plaintext.get(), 1, size, in) != size) return FileReadFailed;
  return SaveTransformedFile(plaintext.get(), size, out, zerr, verifyFailed);
}
