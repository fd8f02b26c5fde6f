// The crypto event. Until the crypto service exists every request is answered
// "not available".
#include "core/dvrcore.h"

int DvrCore::handleCrypto(hv::core::EventParms&) const { return 1; }
