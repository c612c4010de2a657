// Counts heap allocations of the current thread (the binary's global operator new is
// replaced by alloc_counter.cpp), for checks that a path does not allocate.
#pragma once

namespace morvanta::testing {

long AllocationCount();

}  // namespace morvanta::testing
