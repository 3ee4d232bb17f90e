; Entries that misbehave in the ways base code can.
section .text
global _decode
global _divide_by_zero
global _jump_to_null
global _read_unmapped
global _bad_opcode
global _halt
global _breakpoint
global _write_thunk
_decode:                ; endless loop
    jmp _decode
_divide_by_zero:
    xor ecx, ecx
    mov eax, 1
    xor edx, edx
    div ecx
    ret
_jump_to_null:
    xor eax, eax
    jmp eax
_read_unmapped:
    mov eax, [0x10]
    ret
_bad_opcode:
    ud2
    ret
_halt:
    hlt
    ret
_breakpoint:
    int3
    ret
_write_thunk:           ; argument: an address to write to
    mov eax, [esp + 4]
    mov dword [eax], 0
    ret
global _call_on_stack
_call_on_stack:         ; arguments: a stack pointer, a function to call there
    mov eax, [esp + 8]
    mov esp, [esp + 4]
    call eax
    ret
