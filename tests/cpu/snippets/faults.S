@ One fault or bad access per entry point, chosen by the test with the
@ word at 0x20000000 (the test writes it before the run): 0 a read of
@ unmapped memory, 1 an undefined instruction, 2 a read of USART1 (a
@ register not modelled), 3 an exception return with a bad EXC_RETURN,
@ 4 the read of case 0 with bus faults enabled in SHCSR, 5 an SVC with
@ VTOR on zeroed SRAM, 6 the same with VTOR where nothing answers, 7 a
@ call into the GPIOA registers.
#include "snippet.inc"
        .global bad_read, bad_insn, bad_register, bad_return, bad_read_enabled, exception_11, bad_svc,
        .global bad_svc_unmapped, bad_call
        .thumb_func
reset:
        ldr r0, =0x20000000
        ldr r1, [r0]
        cmp r1, #1
        beq 1f
        cmp r1, #2
        beq 2f
        cmp r1, #3
        beq 3f
        cmp r1, #4
        beq 4f
        cmp r1, #5
        beq 5f
        cmp r1, #6
        beq 6f
        cmp r1, #7
        beq 7f
        ldr r2, =0x60000000
        nop
bad_read:
        ldr r3, [r2]
        b .
1:      nop
bad_insn:
        udf #0
        b .
2:      ldr r2, =0x40013800
        b bad_register
bad_register:
        ldr r3, [r2]
        b .
3:      svc #0
        b .
4:      ldr r0, =0xE000ED24      @ SHCSR.BUSFAULTENA
        mov r1, #0x20000
        str r1, [r0]
        ldr r2, =0x60000000
        b bad_read_enabled
bad_read_enabled:
        ldr r3, [r2]
        b .
5:      ldr r0, =0xE000ED08      @ VTOR: SRAM at 0x20004000, all zeros
        ldr r1, =0x20004000
        str r1, [r0]
        dsb
        isb
bad_svc:
        svc #1
        b .
6:      ldr r0, =0xE000ED08      @ VTOR: 0x3FFFFF80, no memory there
        ldr r1, =0x3FFFFF80
        str r1, [r0]
        dsb
        isb
bad_svc_unmapped:
        svc #1
        b .
7:      ldr r2, =0x40010801      @ GPIOA_CRL, as code
bad_call:
        blx r2
        b .
        .ltorg
        .thumb_func
exception_11:
        ldr lr, =0xFFFFFFE1
bad_return:
        bx lr
        .ltorg

#include "vectors.inc"
