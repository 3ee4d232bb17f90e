; Declares the base variables "_PswRegister" (filled by the kernel with its
; PswRegister function) and "_Psw", and calls PswRegister with a text.
section .data
global _PswRegister
global _Psw
_PswRegister: dd 0
_Psw: times 16 db 0

section .text
global _KtPswRegister
; KtPswRegister(text): the answer of PswRegister(text)
_KtPswRegister:
    push dword [esp + 4]
    call [_PswRegister]
    add esp, 4
    ret
