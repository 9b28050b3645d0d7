@ A wait on DWT_CYCCNT as a compiler writes it, 20000 core cycles between
@ a rising and a falling edge of PB12, with SysTick interrupting every 1000
@ core cycles meanwhile; the handler logs CYCCNT at its first 16 entries.
@ Results: 0x00 SysTick count, 0x10.. CYCCNT log, 0x68 the count when the
@ wait ended, 0x6C done.
#include "snippet.inc"
        .thumb_func
reset:
        ldr r0, =0xE000EDFC      @ DEMCR.TRCENA, DWT_CTRL.CYCCNTENA
        mov r1, #0x01000000
        str r1, [r0]
        ldr r3, =0xE0001000
        movs r1, #1
        str r1, [r3]
        ldr r0, =0x40021000      @ GPIOB clock; PB12 push-pull
        movs r1, #0x08
        str r1, [r0, #0x18]
        ldr r0, =0x40010C00
        ldr r1, =0x44424444
        str r1, [r0, #4]
        ldr r0, =0xE000E010      @ SysTick: LOAD 999, core clock, interrupt
        ldr r1, =999
        str r1, [r0, #4]
        movs r1, #7
        str r1, [r0]
        ldr r6, =0x40010C10
        mov r1, #0x1000
        str r1, [r6]             @ PB12 high
        ldr r0, =20000
        ldr r2, [r3, #4]         @ start
1:      ldr r5, [r3, #4]
        subs r5, r5, r2
        cmp r5, r0
        bcc 1b
        str r1, [r6, #4]         @ PB12 low
        ldr r4, =0x20000000
        ldr r5, [r4]
        str r5, [r4, #0x68]
        ldr r5, =0x600D
        str r5, [r4, #0x6C]
        b .
        .ltorg

        systick_cyccnt_log

#include "vectors.inc"
