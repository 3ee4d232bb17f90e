; A 16-byte section without raw data: the linker fills it with 0x30 bytes.
section .bss
global _bss_area
_bss_area:
    resb 16
section .text
global _decode
_decode:
    mov eax, [_bss_area + 12]
    ret
