; The standard entry points of kernel_std_entry with a fixed amount of work
; before each file's first entry: the module of the slow test bases that the
; monitor's benchmark checks files with.
%define _GetFirstEntry std_first_entry
%include "kernel_std_entry.asm"
%undef _GetFirstEntry

SPIN equ 2000000

global _GetFirstEntry
_GetFirstEntry:
    mov ecx, SPIN
.spin:
    dec ecx
    jnz .spin
    jmp std_first_entry
