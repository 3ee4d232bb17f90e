; A module whose only check entry is "_jmp".
section .text
global _jmp
_jmp:
    mov eax, 7
    ret
