; Publishes "_shared_fn"; public_second.asm defines it again.
section .text
global _shared_fn
_shared_fn:
    mov eax, 11
    ret
