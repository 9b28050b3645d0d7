@ SysTick on the core clock with LOAD 999: an interrupt every 1000 core
@ cycles; the handler logs DWT CYCCNT at each of its first 16 entries.
@ Results: 0x00 count, 0x10.. CYCCNT log.
#include "snippet.inc"
        .thumb_func
reset:
        ldr r0, =0xE000EDFC      @ DEMCR.TRCENA
        mov r1, #0x01000000
        str r1, [r0]
        ldr r0, =0xE0001000      @ DWT_CTRL.CYCCNTENA
        movs r1, #1
        str r1, [r0]
        ldr r0, =0xE000E010
        ldr r1, =999
        str r1, [r0, #4]         @ LOAD
        movs r1, #0
        str r1, [r0, #8]         @ VAL
        movs r1, #7
        str r1, [r0]             @ CTRL: enable, interrupt, core clock
        b .
        .ltorg

        systick_cyccnt_log

#include "vectors.inc"
