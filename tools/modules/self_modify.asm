; Writes to its own code: faults once the code pages are read+execute.
section .text
global _decode
_decode:
    mov byte [_decode], 0xC3
    mov eax, 1
    ret
