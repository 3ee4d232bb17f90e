; Entries for the call benchmarks.
extern __host_fn
section .text
global _trivial
global _call_host
_trivial:
    mov eax, 1
    ret
_call_host:
    push dword 1
    call __host_fn
    add esp, 4
    ret
