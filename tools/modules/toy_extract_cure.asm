; Extractor module for the toy archive format with a cure entry: the same
; extraction as toy_extract; the cure removes every entry of the archive,
; leaving only its magic "QAR1" (answer 3, cured).
extern _Header
extern _Page_E
extern _Zip_Name
extern _P_N
extern _Area_Owner
extern __P_Read
extern __P_Seek
extern __Write

section .text
global _decode
global _cure
extern __Ch_Size

; p_read(buffer, count): reads from the P file, answers the count read
p_read:
    push dword [esp + 8]
    push dword [esp + 8]
    push dword [_Area_Owner]
    call __P_Read
    add esp, 12
    ret

_decode:
    cmp dword [_P_N], 0
    jne .extract
    cmp dword [_Header], 'QAR1'
    jne .none
    xor eax, eax
    ret
.none:
    mov eax, 2
    ret

.extract:
    push esi
    push edi
    push dword 4
    push _Page_E
    call p_read
    add esp, 8
    cmp eax, 4
    jne .rewind
    cmp dword [_Page_E], 'QAR1'
    je .entry
.rewind:
    neg eax
    push dword 1
    push eax
    push dword [_Area_Owner]
    call __P_Seek
    add esp, 12
.entry:
    push dword 1
    push _Page_E
    call p_read
    add esp, 8
    cmp eax, 1
    jne .end
    movzx esi, byte [_Page_E]
    push esi
    push _Zip_Name
    call p_read
    add esp, 8
    cmp eax, esi
    jne .end
    mov byte [_Zip_Name + esi], 0
    push dword 4
    push _Page_E
    call p_read
    add esp, 8
    cmp eax, 4
    jne .end
    mov esi, [_Page_E]          ; bytes of the entry left to copy
.copy:
    test esi, esi
    jz .done
    mov edi, esi
    cmp edi, 2048
    jbe .piece
    mov edi, 2048
.piece:
    push edi
    push _Page_E
    call p_read
    add esp, 8
    test eax, eax
    jz .done                    ; a cut archive: what was there is the entry
    mov edi, eax
    push edi
    push _Page_E
    push dword [_Area_Owner]
    call __Write
    add esp, 12
    cmp eax, edi
    jne .done                   ; the kernel refused the write
    sub esi, edi
    jmp .copy
.done:
    xor eax, eax
    jmp .out
.end:
    mov eax, 2
.out:
    pop edi
    pop esi
    ret

_cure:
    push dword 4
    push dword [_Area_Owner]
    call __Ch_Size
    add esp, 8
    test eax, eax
    jz .failed
    mov eax, 3
    ret
.failed:
    xor eax, eax
    ret
