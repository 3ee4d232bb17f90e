; Declares the same common variable and reads it.
section .text
global _decode
common _counter 4
_decode:
    mov eax, [_counter]
    ret
