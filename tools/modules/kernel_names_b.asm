; Publishes "_KtShared" again (answering 2): it replaces the earlier one.
section .text
global _KtShared
_KtShared:
    mov eax, 2
    ret
