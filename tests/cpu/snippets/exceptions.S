@ Entry and return with a realigned frame, and a tail-chain: two device
@ interrupts pend together under PRIMASK; cpsie lets the more urgent one
@ in, and the other follows it without a return to thread mode.
@ Results (0x20000000 + ...):
@   0x00 order log (exception numbers), 0x08 log count
@   0x10 IRQ0: LR, IPSR, SP, stacked r0 r1 r2 r3 r12 lr pc xpsr (0x10..0x3C)
@   0x40 IRQ1: LR, SP
@   0x50 thread after return: r0 r1 r2 r3 r12 sp apsr
@   0x6C done marker 0x600D
#include "snippet.inc"
        .global exception_16, exception_17, after_cpsie
        .thumb_func
reset:
        ldr r0, =0xE000ED14      @ CCR.STKALIGN
        ldr r1, [r0]
        orr r1, r1, #0x200
        str r1, [r0]
        ldr r0, =0xE000E400      @ IPR: IRQ0 0x40, IRQ1 0x80
        movs r1, #0x40
        strb r1, [r0]
        movs r1, #0x80
        strb r1, [r0, #1]
        cpsid i
        ldr r0, =0xE000E100      @ ISER0
        movs r1, #3
        str r1, [r0]
        ldr r0, =0xE000E200      @ ISPR0
        str r1, [r0]
        sub sp, sp, #4           @ a frame that needs realigning
        ldr r12, =0x1C1C1C1C
        movs r0, #0
        cmp r0, #1               @ N set, Z and C clear
        ldr r0, =0x10101010
        ldr r1, =0x11111111
        ldr r2, =0x12121212
        ldr r3, =0x13131313
        ldr lr, =0x0E0E0E0F
        cpsie i
after_cpsie:
        ldr r4, =0x20000050
        str r0, [r4]
        str r1, [r4, #4]
        str r2, [r4, #8]
        str r3, [r4, #12]
        str r12, [r4, #16]
        mov r5, sp
        str r5, [r4, #20]
        mrs r5, apsr
        str r5, [r4, #24]
        ldr r5, =0x600D
        str r5, [r4, #28]
        b .
        .ltorg

        log_routine log, 0x08

        .thumb_func
exception_16:
        push {lr}
        movs r0, #16
        bl log
        pop {r3}
        ldr r1, =0x20000010
        str r3, [r1]
        mrs r0, ipsr
        str r0, [r1, #4]
        mov r0, sp
        str r0, [r1, #8]
        movs r2, #0
1:      ldr r3, [r0, r2]
        add r12, r1, r2
        str r3, [r12, #12]
        adds r2, r2, #4
        cmp r2, #32
        bne 1b
        ldr r3, [r1]             @ EXC_RETURN back into LR
        mov lr, r3
        movs r0, #0              @ clobber what the frame restores
        movs r1, #0
        movs r2, #0
        movs r3, #0
        mov r12, r0
        movs r0, #0
        cmp r0, #0               @ Z set
        bx lr
        .ltorg

        .thumb_func
exception_17:
        push {lr}
        movs r0, #17
        bl log
        pop {r3}
        ldr r1, =0x20000040
        str r3, [r1]
        mov r0, sp
        str r0, [r1, #4]
        mov lr, r3
        bx lr
        .ltorg

#include "vectors.inc"
