// Length and admissibility of one IA-32 instruction in a 32-bit code segment.
//
// Base code is ordinary user-mode code. The emulator runs it at the most
// privileged level, and its translator aborts the whole process on a few
// undefined encodings (a far call or jump through a register, LOCK on an
// instruction that cannot be locked). Every instruction is therefore looked
// at before the emulator translates it: the ones a user-mode program could
// not run either (system instructions, segment loads, far transfers, bad
// LOCK prefixes) are refused and end the call as an invalid instruction.
//
// Two more facts serve the fetch check. The translator spends temporaries on
// some instructions that it only gets back at the end of a block (x87
// instructions on registers, most of them two; SSE shuffles and three-byte
// instructions with an immediate, aam, aad, crc32 and the x87 environment
// loads and stores one each), and a block holding more than about 460 of
// them overruns its table and crashes the process: `kept_temps` tells how
// many an instruction keeps. `ends_block` tells whether it transfers control,
// which ends a translated block.
#pragma once

#include <cstddef>
#include <cstdint>

struct X86Insn {
    uint32_t length = 1;      // bytes the instruction takes, at most what was available
    bool allowed = true;      // false: base code may not run it
    uint8_t kept_temps = 0;   // translator temporaries held to the end of the block
    bool ends_block = false;  // jump, call, return, loop or interrupt
};

// Decodes the instruction at p; avail bytes can be read there.
X86Insn x86_decode(const uint8_t* p, size_t avail);
