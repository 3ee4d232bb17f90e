; "_jmp" comes before "_decode" in the symbol table: "_decode" wins.
section .text
global _jmp
global _decode
_jmp:
    mov eax, 3
    ret
_decode:
    mov eax, 2
    ret
