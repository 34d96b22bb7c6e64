// A program with no C library whose every executed ARM instruction is
// known: _start loops argc times, so it executes 6 + 6 argc instructions,
// the last the exit system call. arm_count_check counts it whole.
asm(R"(
    .syntax unified
    .text
    .thumb
    .global _start
    .thumb_func
    .type _start, %function
_start:
    ldr r0, [sp]        @ 1  argc
    movs r1, #0         @ 1
    movs r2, #0         @ 1
1:  adds r1, r1, #1     @ 1  per pass:
    cmp r1, #3          @ 1
    it eq               @ 1
    moveq r2, r1        @ 1  runs on the third pass only, counts on each
    subs r0, r0, #1     @ 1
    bne 1b              @ 1  6 a pass
    movs r0, #0         @ 1
    movs r7, #1         @ 1  exit
    svc #0              @ 1
    .size _start, .-_start
)");
