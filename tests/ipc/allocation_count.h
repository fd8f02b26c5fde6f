// Counts the allocations each thread makes through operator new, for the
// whole test program that links allocation_count.cpp.
#pragma once

namespace ipctest {
unsigned long allocationsOnThisThread() noexcept;
}
