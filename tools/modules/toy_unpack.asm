; Unpacker module for the toy packed format of the tests: "QPK1", then the
; object with every byte XOR 0x5A.
; Recognition (_P_N = 0): the header starts with "QPK1" (answer 0).
; Unpacking (_P_N = 1): the P file (the packed object) is decoded into the
; current file; answer 0.
extern _Header
extern _Page_E
extern _P_N
extern _Area_Owner
extern __P_Read
extern __P_Seek
extern __Write

section .text
global _decode

_decode:
    cmp dword [_P_N], 0
    jne .unpack
    cmp dword [_Header], 'QPK1'
    jne .none
    xor eax, eax
    ret
.none:
    mov eax, 2
    ret

.unpack:
    push esi
    push dword 0
    push dword 4
    push dword [_Area_Owner]
    call __P_Seek
    add esp, 12
.piece:
    push dword 2048
    push _Page_E
    push dword [_Area_Owner]
    call __P_Read
    add esp, 12
    test eax, eax
    jz .done
    mov esi, eax
    xor ecx, ecx
.decode:
    xor byte [_Page_E + ecx], 0x5A
    inc ecx
    cmp ecx, esi
    jb .decode
    push esi
    push _Page_E
    push dword [_Area_Owner]
    call __Write
    add esp, 12
    cmp eax, esi
    je .piece
.done:
    xor eax, eax
    pop esi
    ret
