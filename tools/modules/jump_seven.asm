; Check entry of a jump-record module that always answers 7, so a test can
; tell which record gave the result.
section .text
global _jmp

_jmp:
    mov eax, 7
    ret
