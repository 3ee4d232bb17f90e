; Publishes "_KtShared" (answering 1) and "_KtOnlyInA".
section .text
global _KtShared
global _KtOnlyInA
_KtShared:
    mov eax, 1
    ret
_KtOnlyInA:
    mov eax, 0xA
    ret
