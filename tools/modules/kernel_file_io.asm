; Trampolines into the kernel functions, for the tests of the base-code
; interface. Kt<Name>(args...) calls the kernel function with the kernel
; object read from "_Area_Owner" put in front of its arguments; the plain
; ones pass their arguments through unchanged.
extern _Area_Owner
extern __Read
extern __Write
extern __Seek
extern __LSeek
extern __Ch_Size
extern __P_Read
extern __P_Seek
extern __V_Read
extern __V_Write
extern __V_Seek
extern __Copy_P_File
extern __S_Save
extern __S_Load
extern __CheckExt
extern __Rotate
extern __NextVolume
extern __Read_13
extern __Read_25
extern __DoJump
extern _SavePages
extern _Check_Sum
extern _New
extern _Delete
extern _Get_Sector_Image
extern _Peek
extern _Printf

; OWNED name, function, argument count: calls function(owner, args...)
%macro OWNED 3
global %1
%1:
%rep %3
    push dword [esp + 4 * %3]
%endrep
    push dword [_Area_Owner]
    call %2
    add esp, 4 * (%3 + 1)
    ret
%endmacro

; PLAIN name, function, argument count: calls function(args...)
%macro PLAIN 3
global %1
%1:
%rep %3
    push dword [esp + 4 * %3]
%endrep
    call %2
    add esp, 4 * %3
    ret
%endmacro

section .text
OWNED _KtRead, __Read, 2
OWNED _KtWrite, __Write, 2
OWNED _KtSeek, __Seek, 1
OWNED _KtLSeek, __LSeek, 2
OWNED _KtChSize, __Ch_Size, 1
OWNED _KtPRead, __P_Read, 2
OWNED _KtPSeek, __P_Seek, 2
OWNED _KtVRead, __V_Read, 2
OWNED _KtVWrite, __V_Write, 2
OWNED _KtVSeek, __V_Seek, 2
OWNED _KtCopyP, __Copy_P_File, 0
OWNED _KtSSave, __S_Save, 2
OWNED _KtSLoad, __S_Load, 1
OWNED _KtCheckExt, __CheckExt, 0
OWNED _KtRotate, __Rotate, 1
OWNED _KtNextVolume, __NextVolume, 0
OWNED _KtSavePages, _SavePages, 0
OWNED _KtRead13, __Read_13, 5
OWNED _KtRead25, __Read_25, 4
OWNED _KtDoJump, __DoJump, 1
PLAIN _KtReadAs, __Read, 3
PLAIN _KtSum, _Check_Sum, 2
PLAIN _KtNew, _New, 1
PLAIN _KtDelete, _Delete, 1
PLAIN _KtSectorImage, _Get_Sector_Image, 1
PLAIN _KtPeek, _Peek, 2
PLAIN _KtPrintf3, _Printf, 3
