; Calls "_Printf" with variable arguments of several kinds.
extern _Printf
section .data
fmt:    db "%s=%d %x %c|%5s|%-4d|%lld|%%", 0
name1:  db "n", 0
name2:  db "ab", 0
section .text
global _decode
_decode:
    push dword 1        ; %lld high word
    push dword 5        ; %lld low word
    push dword -3
    push name2
    push dword 'z'
    push dword 0xbeef
    push dword -42
    push name1
    push fmt
    call _Printf
    add esp, 36
    ret
