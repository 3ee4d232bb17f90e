section .text
global _shared_fn
_shared_fn:
    mov eax, 22
    ret
