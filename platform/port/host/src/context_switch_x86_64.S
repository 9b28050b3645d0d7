// Fiber switch for x86-64 (System V): saves the callee-saved registers on
// the current stack, stores the stack pointer, and resumes the other fiber
// the same way. The SSE and x87 control words stay the thread's, shared by
// every fiber: nothing on the board changes them, and saving and loading
// them (ldmxcsr and fldcw stall the pipeline) cost more than the rest of
// the switch. The 8-byte pad keeps a new fiber's stack aligned.
#if defined(__x86_64__)
    .text
    .globl gpsclock_switch_context
    .type gpsclock_switch_context, @function
// void gpsclock_switch_context(void** save_sp, void* load_sp)
gpsclock_switch_context:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size gpsclock_switch_context, .-gpsclock_switch_context

// First code of a new fiber: r12 holds the fiber, r13 its body.
    .globl gpsclock_fiber_start
    .type gpsclock_fiber_start, @function
gpsclock_fiber_start:
    movq %r12, %rdi
    callq *%r13
    ud2
    .size gpsclock_fiber_start, .-gpsclock_fiber_start
#endif
    .section .note.GNU-stack,"",@progbits
