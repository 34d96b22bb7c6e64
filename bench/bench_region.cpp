#include "bench/bench_region.h"

// Callgrind's toggle on x86-64 only: the counter on ARM goes by the names.
#if defined(__x86_64__) && __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VELKO_TOGGLE_COLLECT() CALLGRIND_TOGGLE_COLLECT
#else
#define VELKO_TOGGLE_COLLECT() asm volatile("" ::: "memory")
#endif

// noipa: each stays a call of its own name, never inlined and never folded
// into the other, whose body is the same.
extern "C" __attribute__((noipa)) void velko_bench_region_begin()
{
    VELKO_TOGGLE_COLLECT();
}

extern "C" __attribute__((noipa)) void velko_bench_region_end()
{
    VELKO_TOGGLE_COLLECT();
}
