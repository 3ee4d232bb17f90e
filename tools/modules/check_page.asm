; Reads "_Sub_Type" and "_Header" and calls the kernel function "__Read"
; with three arguments: (kernel object, header address, sub-type).
extern _Header
extern _Sub_Type
extern _Area_Owner
extern __Read
section .text
global _decode
_decode:
    movzx eax, byte [_Sub_Type]
    push eax
    push _Header
    push dword [_Area_Owner]
    call __Read
    add esp, 12
    add eax, [_Header]
    ret
