; File-record module whose cure overwrites the infected bytes: the first
; 16 bytes of the current file get a harmless text. The check entry leaves
; the decision to the record's second check.
extern _Area_Owner
extern __Seek
extern __Write

section .data
clean: db "CURED-BY-MODULE!"

section .text
global _decode
global _cure

_decode:
    mov eax, 2
    ret

_cure:
    push dword 0
    push dword [_Area_Owner]
    call __Seek
    add esp, 8
    push dword 16
    push clean
    push dword [_Area_Owner]
    call __Write
    add esp, 12
    cmp eax, 16
    jne .failed
    mov eax, 3          ; cured
    ret
.failed:
    xor eax, eax
    ret
