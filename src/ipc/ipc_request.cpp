// Requests for the parent daemon. Until the IPC channel exists every request
// is answered "not available".
#include "core/dvrcore.h"

int DvrCore::ipcRequest(const hv::core::EventParms&) { return 1; }
