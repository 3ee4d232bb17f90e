; Standard entry points for plain files, carried by every test base.
; The whole file is its only entry (sub-type 1): the header area receives the
; file's first 1024 bytes, page A the next 1024 and page B the 1024 after.
; Every file counts as a program; nothing is cured, no archive is inside.
extern _Header
extern _Page_A
extern _Page_B
extern _Sub_Type
extern _Area_Owner
extern __Seek
extern __Read

section .text
global _DoStdJump
global _IsProgram
global _GetFirstEntry
global _GetNextEntry
global _CureStdFile
global _CureStdSector
global _GetArchOffs

; reads up to 1024 bytes of the current file into the area at [esp+4] and
; clears what the read left of it (all of it when the read failed). The
; emulator pays for each store, not for its width: the clearing uses bytes
; only up to the next dword.
read_area:
    push dword 1024
    push dword [esp + 8]
    push dword [_Area_Owner]
    call __Read
    add esp, 12
    cmp eax, 1024
    jae .done
    push edi
    mov edi, [esp + 8]
    add edi, eax
    mov ecx, eax
    neg ecx
    and ecx, 3
    mov edx, 1024
    sub edx, eax
    sub edx, ecx
    xor eax, eax
    rep stosb
    mov ecx, edx
    shr ecx, 2
    rep stosd
    pop edi
.done:
    ret

_GetFirstEntry:
    cld
    push dword 0
    push dword [_Area_Owner]
    call __Seek
    add esp, 8
    push _Header
    call read_area
    add esp, 4
    push _Page_A
    call read_area
    add esp, 4
    push _Page_B
    call read_area
    add esp, 4
    mov byte [_Sub_Type], 1
    mov eax, 1
    ret

_IsProgram:
    mov eax, 1
    ret

_GetNextEntry:
_DoStdJump:
_CureStdSector:
_GetArchOffs:
    xor eax, eax
    ret

_CureStdFile:
    mov eax, 5          ; cannot be cured
    ret
