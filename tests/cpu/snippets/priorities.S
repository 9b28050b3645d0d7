@ Group and sub-priority under PRIGROUP 5 (group bits 7:6, sub-priority
@ bits 5:4): an interrupt of the same group never pre-empts, whatever its
@ sub-priority; one of a more urgent group does at once.
@ IRQ0 0x50 (group 1, sub 1), IRQ1 0x40 (group 1, sub 0), IRQ2 0x00.
@ Results: 0x00.. log, 0x40 log count, 0x6C done.
#include "snippet.inc"
        .global exception_16, exception_17, exception_18
        .thumb_func
reset:
        ldr r0, =0xE000ED0C      @ AIRCR: VECTKEY, PRIGROUP 5
        ldr r1, =0x05FA0500
        str r1, [r0]
        ldr r0, =0xE000E400
        movs r1, #0x50
        strb r1, [r0]
        movs r1, #0x40
        strb r1, [r0, #1]
        movs r1, #0x00
        strb r1, [r0, #2]
        ldr r0, =0xE000E100      @ ISER0: IRQ0-2
        movs r1, #7
        str r1, [r0]
        ldr r0, =0xE000E200      @ ISPR0: IRQ0
        movs r1, #1
        str r1, [r0]
        dsb
        isb
        finish

        log_routine log, 0x40

        .thumb_func
exception_16:
        push {r4, lr}
        movs r0, #16
        bl log
        ldr r0, =0xE000E200      @ pend IRQ1 and IRQ2
        movs r1, #6
        str r1, [r0]
        dsb
        isb
        ldr r0, =0x116
        bl log
        pop {r4, pc}
        .ltorg

        .thumb_func
exception_17:
        push {r4, lr}
        movs r0, #17
        bl log
        pop {r4, pc}

        .thumb_func
exception_18:
        push {r4, lr}
        movs r0, #18
        bl log
        pop {r4, pc}

#include "vectors.inc"
