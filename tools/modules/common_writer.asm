; Declares the common variable "_counter" (4 bytes) and counts in it.
section .text
global _decode
common _counter 4
_decode:
    inc dword [_counter]
    mov eax, [_counter]
    ret
