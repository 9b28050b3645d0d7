@ An image that writes a register the emulated core does not model (SPI1's
@ CR1), for ever: each write is a violation. It carries the kernel's idle
@ wait symbol, which the board asks of every image, and nothing else.
        .syntax unified
        .cpu cortex-m3
        .thumb

        .section .vectors, "a"
        .word 0x20005000
        .word reset

        .text
        .thumb_func
reset:
        ldr r0, =0x40013000
        movs r1, #0
1:      str r1, [r0]
        adds r1, r1, #1
        b 1b

        .global _ZN6kernel4port8idleWaitEv
        .thumb_func
_ZN6kernel4port8idleWaitEv:
        b .
        .ltorg
