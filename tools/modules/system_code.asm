; Instructions user-mode code cannot run, and valid code whose bytes look
; like them. Entries that take an argument get a writable address.
section .text
global _far_call_register
global _far_jump_register
global _lock_compare
global _lock_compare_string
global _write_cr0
global _load_gdt
global _load_ds
global _far_return
global _hidden_far_call
global _lookalikes
_far_call_register:
    db 0xFF, 0xD8               ; call far eax: undefined
    ret
_far_jump_register:
    db 0xFF, 0xE8               ; jmp far eax: undefined
    ret
_lock_compare:
    mov eax, [esp + 4]
    db 0xF0, 0x38, 0x00         ; lock cmp [eax], al: undefined
    ret
_lock_compare_string:
    mov esi, [esp + 4]
    mov edi, esi
    db 0xF0, 0xA6               ; lock cmpsb: undefined
    ret
_write_cr0:
    mov eax, cr0
    or eax, 0x80000000
    mov cr0, eax
    ret
_load_gdt:
    mov eax, [esp + 4]
    lgdt [eax]
    ret
_load_ds:
    mov ax, ds
    mov ds, ax
    ret
_far_return:
    push cs
    push dword .back
    retf
.back:
    ret
_hidden_far_call:               ; jumps into the middle of the move below
    jmp .inside + 2
.inside:
    mov eax, 0x90D8FF90         ; b8 90 ff d8 90
    ret
_lookalikes:                    ; argument: a writable word; returns 0x2A
    mov ecx, [esp + 4]
    push -1                     ; 6a ff, then e8: "ff e8"
    call .helper
    add esp, 4
    lock add dword [ecx], 1     ; a valid lock
    mov eax, 0xFFD8FFE8
    mov eax, [ecx]
    add eax, 0x29
    ret
.helper:
    ret
