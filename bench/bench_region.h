// The measured part of a benchmark run, between two calls that the
// instruction counters look for: bench/arm_instructions counts the ARM
// instructions executed between them (it finds them by name in qemu's
// execution trace), and under callgrind with --collect-atstart=no they switch
// collection on and off. What a run does before and after (loading, set-up,
// the report, whose texts vary with the times measured) is then left out,
// and the difference of two iteration counts is exact.
#pragma once

extern "C" {
void velko_bench_region_begin();
void velko_bench_region_end();
}
