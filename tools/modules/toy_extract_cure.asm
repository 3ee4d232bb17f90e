; Extractor module for the toy archive format with a cure entry: the same
; extraction as toy_extract; the cure removes every entry of the archive,
; leaving only its magic "QAR1" (answer 3, cured).
%include "toy_extract.asm"

global _cure
extern __Ch_Size

_cure:
    push dword 4
    push dword [_Area_Owner]
    call __Ch_Size
    add esp, 8
    test eax, eax
    jz .failed
    mov eax, 3
    ret
.failed:
    xor eax, eax
    ret
