// The parent's identity strings, shared between the I/O thread that writes
// them and the configuration publisher that reads them.
#include <mutex>

#include "core/dvrcore.h"

DvrCore::ParentIdentity DvrCore::parentIdentity() const {
  std::lock_guard lock(parentMutex);
  return {parentFilename, parentVersion};
}
