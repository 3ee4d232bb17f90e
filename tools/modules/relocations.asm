; One REL32 (a call with an addend) and one DIR32 relocation to "_target",
; which the host defines.
extern _target
section .text
global _rel_site
global _decode
_decode:
    mov eax, 1
    ret
_rel_site:
    call _target + 16
    ret
section .data
global _abs_site
_abs_site:
    dd _target + 5
