; A small PE32 image for the content-key tests, assembled with nasm -f bin.
; The -D switches vary the fields the key leaves out (time stamp, checksum,
; linker version, resource directory), the code at the entry point, the first section's flags
; and one byte in the middle of the overlay.
%ifndef TIMESTAMP
%define TIMESTAMP 0x5F000000
%endif
%ifndef CHECKSUM
%define CHECKSUM 0
%endif
%ifndef LINKER
%define LINKER 6
%endif
%ifndef CODEBYTE
%define CODEBYTE 0x90
%endif
%ifndef SECTION_FLAGS
%define SECTION_FLAGS 0x60000020
%endif
%ifndef RESOURCE_RVA
%define RESOURCE_RVA 0
%endif
%ifndef OVERLAY_MID
%define OVERLAY_MID 0x00
%endif

BITS 32
IMAGE_BASE equ 0x400000
SECT_ALIGN equ 0x1000
FILE_ALIGN equ 0x200

mz_header:
    dw 'MZ'                 ; magic
    dw 0x90, 3, 0, 4        ; last page bytes, pages, relocations, header paragraphs
    dw 0, 0xFFFF, 0, 0xB8   ; min/max alloc, ss, sp
    dw 0x1234               ; checksum (left out of the key)
    dw 0, 0                 ; ip, cs
    dw 0x40                 ; relocation table offset: a new header follows
    dw 0                    ; overlay number
    times 60 - ($ - mz_header) db 0
    dd pe_header            ; offset of the new header
dos_stub:
    db 0x0E, 0x1F, 0xBA, 0x0E, 0x00, 0xB4, 0x09, 0xCD, 0x21, 0xB8, 0x01, 0x4C, 0xCD, 0x21
    db 'This program cannot be run in DOS mode.', 13, 13, 10, '$'
    times 0x80 - ($ - mz_header) db 0

pe_header:
    db 'PE', 0, 0
    dw 0x14C                ; i386
    dw 1                    ; sections
    dd TIMESTAMP
    dd 0, 0                 ; symbol table, symbols
    dw optional_end - optional_header
    dw 0x0102               ; executable, 32-bit
optional_header:
    dw 0x10B                ; PE32
    db LINKER, 0            ; linker version
    dd code_end - code      ; size of code
    dd 0x200, 0             ; initialised, uninitialised data
    dd 0x1000               ; entry point
    dd 0x1000, 0x2000       ; base of code, base of data
    dd IMAGE_BASE
    dd SECT_ALIGN, FILE_ALIGN
    dw 4, 0, 0, 0, 4, 0     ; OS, image, subsystem versions
    dd 0                    ; win32 version
    dd 0x2000               ; size of image
    dd headers_end          ; size of headers
    dd CHECKSUM
    dw 2, 0                 ; subsystem, dll characteristics
    dd 0x100000, 0x1000, 0x100000, 0x1000
    dd 0                    ; loader flags
    dd 16                   ; data directories
    dd 0, 0                 ; export
    dd 0, 0                 ; import
    dd RESOURCE_RVA, 0x10   ; resource (left out of the key)
    times 13 dd 0, 0
optional_end:
section_table:
    db '.text', 0, 0, 0
    dd 0x200                ; virtual size
    dd 0x1000               ; virtual address
    dd code_end - code      ; raw size
    dd code                 ; raw offset
    dd 0, 0
    dw 0, 0
    dd SECTION_FLAGS
    times FILE_ALIGN - ($ - mz_header) db 0
headers_end equ $ - mz_header

code:
    db CODEBYTE
    push ebp
    mov ebp, esp
    xor eax, eax
    pop ebp
    ret
    times 0x200 - ($ - code) db 0xCC
code_end:

overlay:
    times 0x1800 db 0x11
    db OVERLAY_MID
    times 0x17FF db 0x22
