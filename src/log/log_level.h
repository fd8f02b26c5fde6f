// Message severities; shared by every thread that logs. Defined once, in the
// SDK, where plugins set a log record's level.
#pragma once

#include <hvcore/codes.h>

using hv::core::kDefaultLogLevel;
