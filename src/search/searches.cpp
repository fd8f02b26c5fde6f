// Search requests. For now a request is recognised and consumed without
// starting any search thread; the search threads come with the searches work.
#include "core/dvrcore.h"

bool DvrCore::searchRequest(const hv::core::EventParms& request) {
  return request.deviceId != hv::core::kNoDevice && hv::core::pluginIdOf(request.deviceId) == 0
         && request.requestId != 0;
}
