// Placeholder for the configuration updater, which the dispatcher shows every
// record. It comes with the configuration work, which replaces this file.
#include "core/dvrcore.h"

void DvrCore::updateConfig(const hv::core::EventParms&) {}
