@ An IT block across a 1 KB boundary, where the translator cuts its
@ blocks, with PendSV pended just before it; and an SVC inside an IT
@ block. On exception entry EPSR.IT is stacked and cleared (the handler's
@ first instruction runs whatever the flags), and the return restores it
@ (the rest of the IT block stays conditional).
        .syntax unified
        .thumb
        .text
        .global main, exception_11, exception_14

        .thumb_func
main:
        push {r4-r7, lr}
        ldr r0, =0xE000ED20      @ SHPR3: PendSV at the lowest priority
        ldr r1, =0x00F00000
        str r1, [r0]
        ldr r0, =0xE000ED04      @ ICSR
        mov r1, #0x10000000      @ PENDSVSET
        movs r4, #0
        movs r5, #0
        movs r6, #0
        movs r7, #0
        b cross
        .ltorg

@ The IT block straddles the next 1 KB boundary: ITT and the first
@ conditional instruction before it, the second after.
        .p2align 10
        .skip 1024 - 10
cross:
        str r1, [r0]             @ PendSV pending: taken at the next block start
        movs r2, #0
        cmp r2, #0               @ Z set: NE fails
        itt ne
        movne r4, #1
        movne r5, #1             @ the first instruction after the boundary
        @ An SVC inside an IT block, Z still set: the SVC runs, the MOVNE after it must not.
        ite eq
        svceq #0
        movne r6, #1
        ldr r0, =handler_first
        ldr r1, [r0]
        push {r1}
        ldr r0, =svc_first
        ldr r1, [r0]
        push {r1}
        ldr r0, =name_r4
        mov r1, r4
        bl report
        ldr r0, =name_r5
        mov r1, r5
        bl report
        ldr r0, =name_r6
        mov r1, r6
        bl report
        pop {r1}
        ldr r0, =name_svc
        bl report
        pop {r1}
        ldr r0, =name_pendsv
        bl report
        pop {r4-r7, pc}
        .ltorg

@ Each handler's first instruction must run: with the thread's IT state
@ left in force (NE, Z set) it would be skipped.
        .thumb_func
exception_14:
        movs r3, #1
        ldr r2, =handler_first
        str r3, [r2]
        bx lr
        .ltorg

        .thumb_func
exception_11:
        movs r3, #1
        ldr r2, =svc_first
        str r3, [r2]
        bx lr
        .ltorg

        .section .rodata
name_r4: .asciz "movne_before_boundary_ran"
name_r5: .asciz "movne_after_boundary_ran"
name_r6: .asciz "movne_after_svc_ran"
name_svc: .asciz "svc_handler_first_instruction_ran"
name_pendsv: .asciz "pendsv_handler_first_instruction_ran"
        .bss
        .balign 4
handler_first: .word 0
svc_first: .word 0
