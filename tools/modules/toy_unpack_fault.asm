; Unpacker module that fails half-way: "QPKF", then anything.
; Recognition (_P_N = 0): the header starts with "QPKF" (answer 0).
; Unpacking (_P_N = 1): writes a few bytes into the current file, scribbles
; over the page fields that describe the object, then faults.
extern _Header
extern _Page_E
extern _P_N
extern _Area_Owner
extern _Full_Name
extern _Sub_Type
extern _File_Length
extern _RFlags
extern __Write

section .text
global _decode

_decode:
    cmp dword [_P_N], 0
    jne .unpack
    cmp dword [_Header], 'QPKF'
    jne .none
    xor eax, eax
    ret
.none:
    mov eax, 2
    ret

.unpack:
    push dword 16
    push _Page_E
    push dword [_Area_Owner]
    call __Write
    add esp, 12
    mov dword [_Full_Name], 'JUNK'
    mov byte [_Sub_Type], 0x5A
    mov dword [_File_Length], 0x12345
    mov dword [_RFlags], 0xFFFF
    ud2
    ret
