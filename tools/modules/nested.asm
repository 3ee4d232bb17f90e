; "_outer" calls the host function "__DoJump", which calls "_inner" back.
extern __DoJump
section .text
global _inner
global _outer
_inner:
    mov eax, [esp + 4]
    imul eax, eax, 3
    ret
_outer:
    push ebx
    mov ebx, 100
    push dword [esp + 8]
    call __DoJump
    add esp, 4
    add eax, ebx        ; ebx must survive the nested call
    pop ebx
    ret
