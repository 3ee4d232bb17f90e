; "_decode" comes before "_jmp" in the symbol table: "_jmp" wins.
section .text
global _decode
global _jmp
global _cure
_decode:
    mov eax, 2
    ret
_jmp:
    mov eax, 3
    ret
_cure:
    mov eax, 0x10003    ; the answer is 16 bits wide: 3
    ret
