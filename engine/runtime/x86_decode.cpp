#include "runtime/x86_decode.h"

namespace {

constexpr uint32_t max_length = 15;

bool one_byte_has_modrm(uint8_t op) {
    if (op < 0x40) return (op & 7) < 4;  // the eight ALU groups 00-3B
    if (op >= 0x80 && op <= 0x8F) return true;
    if (op >= 0xD0 && op <= 0xD3) return true;
    if (op >= 0xD8 && op <= 0xDF) return true;  // FPU escapes
    switch (op) {
        case 0x62:
        case 0x63:
        case 0x69:
        case 0x6B:
        case 0xC0:
        case 0xC1:
        case 0xC4:
        case 0xC5:
        case 0xC6:
        case 0xC7:
        case 0xF6:
        case 0xF7:
        case 0xFE:
        case 0xFF:
            return true;
        default:
            return false;
    }
}

uint32_t one_byte_immediate(uint8_t op, bool o16, bool a16, int reg) {
    const uint32_t iz = o16 ? 2 : 4;
    if (op < 0x40) {
        if ((op & 7) == 4) return 1;
        if ((op & 7) == 5) return iz;
        return 0;
    }
    if (op >= 0x70 && op <= 0x7F) return 1;
    if (op >= 0xB0 && op <= 0xB7) return 1;
    if (op >= 0xB8 && op <= 0xBF) return iz;
    if (op >= 0xA0 && op <= 0xA3) return a16 ? 2 : 4;  // moffs
    if (op >= 0xE0 && op <= 0xE7) return 1;
    switch (op) {
        case 0x68:
        case 0x69:
        case 0x81:
        case 0xA9:
        case 0xC7:
        case 0xE8:
        case 0xE9:
            return iz;
        case 0x6A:
        case 0x6B:
        case 0x80:
        case 0x82:
        case 0x83:
        case 0xA8:
        case 0xC0:
        case 0xC1:
        case 0xC6:
        case 0xCD:
        case 0xD4:
        case 0xD5:
        case 0xEB:
            return 1;
        case 0xC2:
        case 0xCA:
            return 2;
        case 0xC8:
            return 3;
        case 0x9A:
        case 0xEA:
            return iz + 2;  // far pointer
        case 0xF6:
            return reg < 2 ? 1 : 0;
        case 0xF7:
            return reg < 2 ? iz : 0;
        default:
            return 0;
    }
}

bool two_byte_has_modrm(uint8_t op) {
    if (op >= 0x04 && op <= 0x0C) return false;
    if (op >= 0x30 && op <= 0x37) return false;
    if (op >= 0x80 && op <= 0x8F) return false;
    if (op >= 0xC8 && op <= 0xCF) return false;
    switch (op) {
        case 0x0E:
        case 0x77:
        case 0xA0:
        case 0xA1:
        case 0xA2:
        case 0xA8:
        case 0xA9:
        case 0xAA:
            return false;
        default:
            return true;
    }
}

uint32_t two_byte_immediate(uint8_t op, bool o16) {
    if (op >= 0x80 && op <= 0x8F) return o16 ? 2 : 4;
    if (op >= 0x70 && op <= 0x73) return 1;
    switch (op) {
        case 0x0F:
        case 0xA4:
        case 0xAC:
        case 0xBA:
        case 0xC2:
        case 0xC4:
        case 0xC5:
        case 0xC6:
            return 1;
        default:
            return 0;
    }
}

// Bytes after the ModRM byte: SIB and displacement.
uint32_t modrm_extra(const uint8_t* p, size_t avail, size_t at, bool a16) {
    const uint8_t modrm = p[at];
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return 0;
    if (a16) {
        if (mod == 0) return rm == 6 ? 2 : 0;
        return mod == 1 ? 1 : 2;
    }
    uint32_t n = 0;
    if (rm == 4) {
        n = 1;
        if (mod == 0 && at + 1 < avail && (p[at + 1] & 7) == 5) n += 4;
    } else if (mod == 0 && rm == 5) {
        return 4;
    }
    if (mod == 1) n += 1;
    if (mod == 2) n += 4;
    return n;
}

// Instructions that only privileged or segmented code runs.
bool one_byte_system(uint8_t op, int reg) {
    switch (op) {
        case 0x07:
        case 0x17:
        case 0x1F:  // pop es/ss/ds
        case 0x8E:  // mov to a segment register
        case 0x9A:
        case 0xEA:  // far call, far jump
        case 0xC4:
        case 0xC5:  // les, lds (and VEX, which the emulator lacks)
        case 0xCA:
        case 0xCB:
        case 0xCF:  // far return, iret
            return true;
        case 0xFF:
            return reg == 3 || reg == 5;  // far call or jump through memory or a register
        default:
            return false;
    }
}

bool two_byte_system(uint8_t op, int mod, int reg) {
    switch (op) {
        case 0x00:
            return reg == 2 || reg == 3;  // lldt, ltr
        case 0x01:
            return reg == 2 || reg == 3 || reg == 6 ||
                   (reg == 7 && mod != 3);  // lgdt, lidt, lmsw, invlpg
        case 0x05:
        case 0x06:
        case 0x07:
        case 0x08:
        case 0x09:  // syscall, clts, sysret, invd, wbinvd
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23:  // control and debug registers
        case 0x30:
        case 0x32:
        case 0x34:
        case 0x35:  // wrmsr, rdmsr, sysenter, sysexit
        case 0xA1:
        case 0xA9:
        case 0xAA:  // pop fs, pop gs, rsm
        case 0xB2:
        case 0xB4:
        case 0xB5:  // lss, lfs, lgs
            return true;
        default:
            return false;
    }
}

// LOCK is valid only on read-modify-write instructions with a memory operand.
bool one_byte_lockable(uint8_t op, int mod, int reg) {
    if (mod == 3) return false;
    if (op < 0x40) return (op & 7) < 2 && (op >> 3) != 7;  // add/or/adc/sbb/and/sub/xor, not cmp
    switch (op) {
        case 0x80:
        case 0x81:
        case 0x82:
        case 0x83:
            return reg != 7;
        case 0x86:
        case 0x87:
            return true;
        case 0xF6:
        case 0xF7:
            return reg == 2 || reg == 3;
        case 0xFE:
        case 0xFF:
            return reg == 0 || reg == 1;
        default:
            return false;
    }
}

bool two_byte_lockable(uint8_t op, int mod, int reg) {
    if (mod == 3) return false;
    switch (op) {
        case 0xAB:
        case 0xB3:
        case 0xBB:
        case 0xB0:
        case 0xB1:
        case 0xC0:
        case 0xC1:
            return true;
        case 0xBA:
            return reg >= 5;
        case 0xC7:
            return reg == 1;
        default:
            return false;
    }
}

// Near jumps, calls and returns, loops and software interrupts; the far
// forms are refused anyway.
bool one_byte_ends_block(uint8_t op, int reg) {
    if (op >= 0x70 && op <= 0x7F) return true;  // jcc short
    if (op >= 0xE0 && op <= 0xE3) return true;  // loopnz, loopz, loop, jecxz
    switch (op) {
        case 0xC2:
        case 0xC3:  // ret
        case 0xCC:
        case 0xCD:
        case 0xCE:  // int3, int, into
        case 0xE8:  // call
        case 0xE9:
        case 0xEB:  // jmp
        case 0xF4:  // hlt
            return true;
        case 0xFF:
            return reg == 2 || reg == 4;  // call or jmp through a register or memory
        default:
            return false;
    }
}

// What the translator keeps of its temporaries until the block ends (see
// X86Insn::kept_temps); measured on the emulator the engine runs.
uint8_t one_byte_kept_temps(uint8_t op, int mod, int reg) {
    if (op == 0xD4 || op == 0xD5) return 1;  // aam, aad
    if (op < 0xD8 || op > 0xDF) return 0;
    if (mod != 3) return (op == 0xD9 || op == 0xDD) && (reg == 4 || reg == 6) ? 1 : 0;
    return 2;  // a few keep only one
}

uint8_t two_byte_kept_temps(uint8_t op2, uint8_t op3, bool f2) {
    if (op2 == 0x3A || op2 == 0x70 || op2 == 0xC6) return 1;          // with an immediate
    if (op2 == 0x38 && f2 && (op3 == 0xF0 || op3 == 0xF1)) return 1;  // crc32
    return 0;
}

}  // namespace

X86Insn x86_decode(const uint8_t* p, size_t avail) {
    X86Insn insn;
    if (avail == 0) return insn;
    const size_t limit = avail < max_length ? avail : max_length;
    size_t at = 0;
    bool lock = false, o16 = false, a16 = false, f2 = false;
    for (; at < limit; ++at) {
        const uint8_t b = p[at];
        if (b == 0xF0)
            lock = true;
        else if (b == 0x66)
            o16 = true;
        else if (b == 0x67)
            a16 = true;
        else if (b == 0xF2)
            f2 = true;
        else if (b != 0xF3 && b != 0x26 && b != 0x2E && b != 0x36 && b != 0x3E && b != 0x64 &&
                 b != 0x65)
            break;
    }
    if (at >= limit) {
        // Only prefixes: the emulator refuses the over-long instruction itself.
        insn.length = static_cast<uint32_t>(limit);
        return insn;
    }

    const uint8_t op = p[at++];
    bool two_byte = false, has_modrm = false;
    uint32_t immediate = 0;
    uint8_t op2 = 0, op3 = 0;
    if (op == 0x0F) {
        two_byte = true;
        if (at >= avail) {
            insn.length = static_cast<uint32_t>(avail);
            return insn;
        }
        op2 = p[at++];
        if (op2 == 0x38 || op2 == 0x3A) {
            if (at < avail) op3 = p[at];
            ++at;  // third opcode byte
            has_modrm = true;
            immediate = op2 == 0x3A ? 1 : 0;
        } else {
            has_modrm = two_byte_has_modrm(op2);
        }
    } else {
        has_modrm = one_byte_has_modrm(op);
    }

    int mod = 3, reg = 0;
    if (has_modrm) {
        if (at >= avail) {
            insn.length = static_cast<uint32_t>(avail);
            return insn;
        }
        mod = p[at] >> 6;
        reg = (p[at] >> 3) & 7;
        const uint32_t extra = modrm_extra(p, avail, at, a16);
        at += 1 + extra;
    }
    if (!two_byte)
        immediate = one_byte_immediate(op, o16, a16, reg);
    else if (op2 != 0x38 && op2 != 0x3A)
        immediate = two_byte_immediate(op2, o16);
    at += immediate;

    insn.length = static_cast<uint32_t>(at < avail ? at : avail);
    if (two_byte) {
        const bool three_byte = op2 == 0x38 || op2 == 0x3A;
        insn.allowed = !(!three_byte && two_byte_system(op2, mod, reg)) &&
                       !(lock && (three_byte || !two_byte_lockable(op2, mod, reg)));
        insn.ends_block = op2 >= 0x80 && op2 <= 0x8F;  // jcc near
        insn.kept_temps = two_byte_kept_temps(op2, op3, f2);
    } else {
        insn.allowed = !one_byte_system(op, reg) && !(lock && !one_byte_lockable(op, mod, reg));
        insn.kept_temps = one_byte_kept_temps(op, mod, reg);
        insn.ends_block = one_byte_ends_block(op, reg);
    }
    return insn;
}
