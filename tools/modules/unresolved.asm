; Needs a name nobody defines.
extern _missing_fn
section .text
global _early_pub
global _decode
_early_pub:
_decode:
    call _missing_fn
    ret
