; File-record module whose cure claims success without changing anything,
; so the record keeps matching after every cure.
section .text
global _decode
global _cure

_decode:
    mov eax, 2
    ret

_cure:
    mov eax, 3
    ret
