// The parent's identity: written from its identity packets on the I/O thread,
// read by the configuration publisher. The two strings share parentMutex.
#include <string_view>

#include "core/dvrcore.h"

namespace {

// The first three fields of an identity body and how many there are (counting
// stops at three: later fields are ignored). Fields are the runs of bytes
// between single NULs; one trailing NUL adds no empty field, an empty body has
// none.
struct IdentityFields {
  std::string_view field[3];
  unsigned count = 0;
};

IdentityFields splitFields(std::string_view body) {
  IdentityFields f;
  std::size_t pos = 0;
  while (pos < body.size() && f.count < 3) {
    const std::size_t nul = body.find('\0', pos);
    f.field[f.count++] = body.substr(pos, nul == std::string_view::npos ? std::string_view::npos : nul - pos);
    if (nul == std::string_view::npos) break;
    pos = nul + 1;
  }
  return f;
}

}  // namespace

DvrCore::ParentIdentity DvrCore::parentIdentity() const {
  hv::core::LockGuard lock(parentMutex);
  return {parentFilename, parentVersion};
}

void DvrCore::applyIdentity(std::string_view body) {
  const IdentityFields f = splitFields(body);
  // Only ever switched on: an identity without the third field leaves it.
  if (f.count >= 3 && f.field[2] == "Background:true") background.store(true);
  if (f.count == 0) return;
  hv::core::LockGuard lock(parentMutex);
  parentFilename.assign(f.field[0]);
  if (f.count >= 2) parentVersion.assign(f.field[1]);
}
