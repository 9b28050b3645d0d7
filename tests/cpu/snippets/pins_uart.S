@ GPIO and USART2 reception, with the flash at two wait states: PB12
@ push-pull high, a countdown of 100 turns,
@ PB12 low; PB13 open-drain low; PB5 an input whose level is logged; USART2
@ at 9600 baud (PCLK1 8 MHz) with DMA1 channel 6 circular into an
@ 8-byte ring at 0x20000100.
@ With a non-zero word at 0x20000008 (the test's) USART2 leaves DMA off.
@ Results: 0x00 IDR of GPIOB, 0x04 USART2_SR (both kept up to date),
@ 0x6C done (set up).
#include "snippet.inc"
        .thumb_func
reset:
        ldr r0, =0x40022000      @ FLASH_ACR: prefetch on, two wait states (as at 72 MHz)
        movs r1, #0x12
        str r1, [r0]
        ldr r0, =0x40021000      @ RCC
        movs r1, #0x08           @ APB2ENR: IOPB
        str r1, [r0, #0x18]
        ldr r1, =0x00020000      @ APB1ENR: USART2
        str r1, [r0, #0x1C]
        movs r1, #0x15           @ AHBENR: DMA1, SRAM, FLITF
        str r1, [r0, #0x14]
        ldr r0, =0x40010C00      @ GPIOB
        ldr r1, =0x44624444      @ CRH: PB12 output push-pull, PB13 open-drain (2 MHz)
        str r1, [r0, #4]
        ldr r1, =0x44844444      @ CRL: PB5 input with pull
        str r1, [r0]
        mov r1, #0x20            @ ...pulled down: ODR5 = 0 (BRR)
        str r1, [r0, #0x14]
        mov r1, #0x2000          @ PB13 low
        str r1, [r0, #0x14]
        mov r1, #0x1000
        str r1, [r0, #0x10]      @ BSRR: PB12 high
        movs r2, #100
1:      nop
        nop
        nop
        subs r2, #1
        bne 1b
        str r1, [r0, #0x14]      @ BRR: PB12 low
        ldr r2, =0x40020000      @ DMA1 channel 6
        ldr r3, =0x40004404
        str r3, [r2, #0x74]      @ CPAR6
        ldr r3, =0x20000100
        str r3, [r2, #0x78]      @ CMAR6
        movs r3, #8
        str r3, [r2, #0x70]      @ CNDTR6
        movs r3, #0xA1           @ CCR6: MINC, CIRC, EN
        str r3, [r2, #0x6C]
        ldr r2, =0x40004400      @ USART2
        ldr r3, =833             @ 8 MHz / 9600
        str r3, [r2, #8]
        movs r3, #0x40           @ CR3: DMAR
        ldr r4, =0x20000008
        ldr r4, [r4]
        cmp r4, #0
        it ne
        movne r3, #0
        str r3, [r2, #0x14]
        ldr r3, =0x200C          @ CR1: UE, TE, RE
        str r3, [r2, #0x0C]
        ldr r4, =0x20000000
        ldr r5, =0x600D
        str r5, [r4, #0x6C]
2:      ldr r3, [r0, #8]         @ IDR
        str r3, [r4]
        ldr r3, [r2]             @ SR
        str r3, [r4, #4]
        b 2b
        .ltorg

#include "vectors.inc"
