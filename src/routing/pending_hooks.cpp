// Placeholders for the two steps the dispatcher gives every record: the
// configuration updater and the status report. Both come with the
// configuration work, which replaces this file.
#include "core/dvrcore.h"
#include "routing/dispatcher.h"

void DvrCore::updateConfig(const hv::core::EventParms&) {}

void hv::core::statusReport(DvrCore&, DispatchState&) {}
