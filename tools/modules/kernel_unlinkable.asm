; Calls a function the kernel does not export: linking fails.
extern _NoSuchKernelFunction
section .text
global _decode
_decode:
    call _NoSuchKernelFunction
    ret
