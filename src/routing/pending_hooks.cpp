// Placeholder for the status report the dispatcher gives its chance after
// every record; it comes with the status work, which replaces this file.
#include "core/dvrcore.h"
#include "routing/dispatcher.h"

void hv::core::statusReport(DvrCore&, DispatchState&) {}
