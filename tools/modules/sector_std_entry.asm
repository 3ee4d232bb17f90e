; Standard entry points for files and boot records, for the sector tests.
; A file is one entry (sub-type 1) as in kernel_std_entry. A master boot
; record (object type 17) or boot record (type 18) is one entry: sector 0
; of the selected disk in page A, sub-type 0x40 (master boot record) or
; 0x80 (boot record). The standard sector cure, method 1, writes the
; built-in sector image of type p3 over sector 0.
extern _Header
extern _Page_A
extern _Page_B
extern _Sub_Type
extern _Object_Type
extern _Drive
extern _Area_Owner
extern __Seek
extern __Read
extern __Read_25
extern __Write_26
extern _Get_Sector_Image

section .text
global _DoStdJump
global _IsProgram
global _GetFirstEntry
global _GetNextEntry
global _CureStdFile
global _CureStdSector
global _GetArchOffs

; reads 1024 bytes of the current file into the area at [esp+4]
read_area:
    push dword 1024
    push dword [esp + 8]
    push dword [_Area_Owner]
    call __Read
    add esp, 12
    ret

_GetFirstEntry:
    push edi
    cld
    ; dword stores: the emulator pays for each store, not for its width
    mov edi, _Header
    mov ecx, 1024 / 4
    xor eax, eax
    rep stosd
    mov edi, _Page_A
    mov ecx, 2048 / 4
    rep stosd
    pop edi
    movzx eax, word [_Object_Type]
    cmp eax, 17
    je .sector
    cmp eax, 18
    je .sector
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
.sector:
    mov byte [_Sub_Type], 0x40
    cmp eax, 17
    je .read
    mov byte [_Sub_Type], 0x80
.read:
    push _Page_A
    push dword 1
    push dword 0
    movzx eax, byte [_Drive]
    push eax
    push dword [_Area_Owner]
    call __Read_25
    add esp, 20
    ret                         ; 1 when the sector was read

_CureStdSector:
    cmp dword [esp + 4], 1
    jne .no
    movzx eax, byte [esp + 16]
    push eax
    call _Get_Sector_Image
    add esp, 4
    push eax
    push dword 1
    push dword 0
    movzx eax, byte [_Drive]
    push eax
    push dword [_Area_Owner]
    call __Write_26
    add esp, 20
    cmp eax, 1
    jne .no
    mov eax, 3
    ret
.no:
    xor eax, eax
    ret

_IsProgram:
    mov eax, 1
    ret

_GetNextEntry:
_DoStdJump:
_GetArchOffs:
    xor eax, eax
    ret

_CureStdFile:
    mov eax, 5
    ret
