// Results of the event callback: named once, in the SDK, for plugins and the
// core alike (kQueued, kRefused, kThrottled and the control records' answers).
#pragma once

#include <hvcore/codes.h>
