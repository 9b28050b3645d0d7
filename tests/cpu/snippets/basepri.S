@ PendSV pended while BASEPRI masks it is taken as soon as BASEPRI is
@ cleared, before the next store.
@ Results: 0x00 marker before unmasking, 0x04 marker after;
@   0x10 what PendSV saw of them, 0x18 its stacked pc, 0x1C entries; 0x6C done.
#include "snippet.inc"
        .global exception_14, after_unmask
        .thumb_func
reset:
        ldr r0, =0xE000ED20      @ SHPR3: PendSV priority 0xF0
        ldr r1, =0x00F00000
        str r1, [r0]
        movs r0, #0x50
        msr basepri, r0
        isb
        ldr r0, =0xE000ED04      @ ICSR.PENDSVSET
        mov r1, #0x10000000
        str r1, [r0]
        dsb
        isb
        ldr r4, =0x20000000
        movs r1, #1
        str r1, [r4]             @ masked: PendSV has not run
        nop
        nop
        movs r0, #0
        msr basepri, r0
after_unmask:
        str r1, [r4, #4]
        ldr r5, =0x600D
        str r5, [r4, #0x6C]
        b .
        .ltorg

        .thumb_func
exception_14:
        ldr r0, =0x20000000
        ldr r1, [r0]
        str r1, [r0, #0x10]
        ldr r1, [r0, #4]
        str r1, [r0, #0x14]
        ldr r1, [sp, #24]
        str r1, [r0, #0x18]
        ldr r1, [r0, #0x1C]
        adds r1, r1, #1
        str r1, [r0, #0x1C]
        bx lr
        .ltorg

#include "vectors.inc"
