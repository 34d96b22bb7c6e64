// A loop whose executed ARM instructions are known, run between the
// benchmark region's marks, for arm_count_check: measure(n) runs
// 9 + 11 n instructions in the region. The loop is Thumb code with an
// if-then-else block and a system call in every pass, and calls an ARM-state
// leaf through a register, as library code does.
#include "bench/bench_region.h"

#include <cstdlib>

extern "C" {
void add_two();
void measure(unsigned n, void (*leaf)());
}

asm(R"(
    .syntax unified
    .text
    .arm
    .align 2
    .global add_two
    .type add_two, %function
add_two:                        @ ARM state
    add r0, r0, #2              @ 1
    bx lr                       @ 1
    .size add_two, .-add_two

    .thumb
    .align 1
    .thumb_func
    .type count_loop, %function
count_loop:                     @ r0 = n, r1 = leaf: 5 + 11 n instructions
    push {r4, r5, r7, lr}       @ 1
    mov r5, r1                  @ 1
    movs r4, r0                 @ 1
    beq 2f                      @ 1
1:  movs r7, #20                @ 1  per pass: getpid
    svc #0                      @ 1
    tst r4, #1                  @ 1
    ite ne                      @ 1
    addne r0, r0, #1            @ 1  one of the two runs, the other is
    subeq r0, r0, #1            @ 1  skipped; both count
    blx r5                      @ 1  + 2 in the leaf
    subs r4, r4, #1             @ 1
    bne 1b                      @ 1  11 a pass
2:  pop {r4, r5, r7, pc}        @ 1
    .size count_loop, .-count_loop

    .global measure
    .thumb_func
    .type measure, %function
measure:                        @ r0 = n, r1 = leaf
    push {r4, r5, r6, lr}
    mov r4, r0
    mov r6, r1
    bl velko_bench_region_begin
    mov r0, r4                  @ 1  in the region: 4 + count_loop
    mov r1, r6                  @ 1
    bl count_loop               @ 1
    bl velko_bench_region_end   @ 1
    pop {r4, r5, r6, pc}
    .size measure, .-measure
)");

int main(int argc, char** argv)
{
    const unsigned n = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 0;
    measure(n, add_two);
    return 0;
}
