@ PB4 as an input routed to EXTI line 4 on rising edges (AFIO_EXTICR2),
@ the handler counting and clearing the pending bit; the debug port is
@ remapped to serial-wire only first, which releases PB4 from NJTRST.
@ Results: 0x00 EXTI4 entries, 0x6C done.
#include "snippet.inc"
        .global exception_26
        .thumb_func
reset:
        ldr r0, =0x40021000      @ RCC_APB2ENR: AFIO, IOPB
        movs r1, #0x09
        str r1, [r0, #0x18]
        ldr r0, =0x40010000      @ AFIO
        ldr r1, =0x02000000      @ MAPR: SWJ_CFG 010, serial-wire only
        str r1, [r0, #4]
        movs r1, #1              @ EXTICR2: line 4 from port B
        str r1, [r0, #0x0C]
        ldr r0, =0x40010C00      @ GPIOB_CRL: PB4 floating input (reset value)
        ldr r1, =0x44444444
        str r1, [r0]
        ldr r0, =0x40010400      @ EXTI: IMR and RTSR line 4
        movs r1, #0x10
        str r1, [r0]
        str r1, [r0, #8]
        ldr r0, =0xE000E100      @ NVIC ISER0: IRQ10 (EXTI4)
        mov r1, #0x400
        str r1, [r0]
        finish

        .thumb_func
exception_26:
        ldr r0, =0x40010414      @ EXTI_PR: clear line 4
        movs r1, #0x10
        str r1, [r0]
        ldr r0, =0x20000000
        ldr r1, [r0]
        adds r1, r1, #1
        str r1, [r0]
        bx lr
        .ltorg

#include "vectors.inc"
