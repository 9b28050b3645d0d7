@ Stores to one register in one block: GPIOB_BSRR sets PB12, three NOPs,
@ resets it, and sets it again with the next store. Results: 0x6C done.
#include "snippet.inc"
        .thumb_func
reset:
        ldr r0, =0x40021000      @ RCC APB2ENR: IOPB
        movs r1, #0x08
        str r1, [r0, #0x18]
        ldr r0, =0x40010C00      @ GPIOB CRH: PB12 output push-pull
        ldr r1, =0x44424444
        str r1, [r0, #4]
        ldr r6, =0x40010C10      @ GPIOB_BSRR
        mov r1, #0x1000          @ set PB12
        mov r2, #0x10000000      @ reset PB12
        str r1, [r6]
        nop
        nop
        nop
        str r2, [r6]
        str r1, [r6]
        finish

#include "vectors.inc"
