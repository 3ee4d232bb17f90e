/*
 * Runs x86_decode over short encodings and checks the facts it reports: length, admissibility,
 * held temporaries and block ends. Three of the tests walk tables of hex strings, which bytes()
 * turns into code, and append filler so that the end of the buffer does not shape the answer. The
 * remaining test does the reverse and cuts an instruction short at each possible length. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/x86_decode.h"

namespace {

// Expects two-digit bytes with one separator between them: the step of 3 skips the separator
// unread, and a lone digit at the end is dropped. An empty string gives an empty vector.
std::vector<uint8_t> bytes(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(X86Decode, LengthsFollowPrefixesModrmAndImmediates) {
    struct Case {
        const char* code;
        uint32_t length;
    };
    // Each code is followed by filler the decoder must not count.
    const Case cases[] = {
        {"90", 1},
        {"b8 01 02 03 04", 5},
        {"66 b8 01 02", 4},           // operand size shrinks the immediate
        {"8b 45 f8", 3},              // disp8
        {"8b 84 24 00 01 00 00", 7},  // SIB + disp32
        {"8b 04 25 00 00 40 00", 7},  // SIB with no base: disp32
        {"8b 05 00 00 40 00", 6},     // absolute address
        {"67 8b 46 10", 4},           // 16-bit addressing, disp8
        {"67 8b 06 34 12", 5},        // 16-bit absolute address
        {"a1 00 00 40 00", 5},        // moffs
        {"67 a1 00 40", 4},
        {"f6 c1 01", 3},  // test has an immediate
        {"f7 d0", 2},     // not has none
        {"f7 05 00 00 40 00 01 00 00 00", 10},
        {"0f 84 00 01 00 00", 6},  // jcc rel32
        {"66 e8 00 01", 4},        // call rel16
        {"0f 3a 0f c1 08", 5},     // three-byte map with imm8
        {"66 0f 38 00 c1", 5},
        {"c8 10 00 01", 4},  // enter
        {"c2 08 00", 3},
        {"0f ba e0 03", 4},
        {"d9 ee", 2},  // FPU register form
        {"dd 5d f0", 3},
        {"f3 a5", 2},
        {"2e 3e 64 8b 00", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> code = bytes(c.code);
        const size_t real = code.size();
        // The decoder clamps its length to the bytes available. Without filler, counting too many
        // bytes would be cut back to the right answer and go unnoticed.
        code.insert(code.end(), 8, 0xCC);
        const X86Insn insn = x86_decode(code.data(), code.size());
        EXPECT_EQ(insn.length, c.length);
        // Checks the table itself: the bytes written in an entry must number exactly the length it
        // claims.
        EXPECT_EQ(real, c.length);
        EXPECT_TRUE(insn.allowed);
    }
}

// Several pairs across the two lists differ only in the ModRM byte. In ff d8 the reg field is 3, a
// far call, and refused; in ff d0 it is 2, a near call, and allowed. Likewise f0 01 00 locks a
// memory operand, while f0 01 c0 names a register.
TEST(X86Decode, RefusesWhatUserModeCodeCannotRun) {
    const char* refused[] = {
        "ff d8",
        "ff e8",
        "ff 18",
        "ff 2d 00 00 40 00",  // far call/jump, register or memory
        "f0 38 00",
        "f0 a6",
        "f0 01 c0",
        "f0 0f c7 c8",  // LOCK on compare, string, register
        "f0 0f 38 00 00",
        "0f 22 c0",
        "0f 20 c0",
        "0f 23 c0",
        "0f 01 10",
        "0f 01 18",
        "0f 00 d0",
        "0f 30",
        "0f 32",
        "8e d8",
        "1f",
        "07",
        "17",
        "0f a1",
        "0f a9",
        "c5 00",
        "c4 00",
        "0f b2 00",
        "9a 00 00 00 00 08 00",
        "ea 00 00 00 00 08 00",
        "cb",
        "ca 04 00",
        "cf",
        "0f 34",
        "0f 35",
        "0f 05",
        "0f 06",
        "0f 08",
        "0f 09",
        "0f aa",
        "0f 01 38",
    };
    for (const char* code : refused) {
        SCOPED_TRACE(code);
        std::vector<uint8_t> b = bytes(code);
        // A refused entry must spell out its ModRM byte, or the zero filler is taken for it: a
        // bare 0f 01 would decode as 0f 01 00, which is allowed.
        b.insert(b.end(), 8, 0);
        EXPECT_FALSE(x86_decode(b.data(), b.size()).allowed);
    }
    const char* allowed[] = {
        "ff d0",
        "ff e0",
        "ff 15 00 00 40 00",
        "ff 30",  // near call/jump/push
        "f0 01 00",
        "f0 83 00 01",
        "f0 0f b1 0a",
        "f0 0f c7 0e",
        "f0 87 03",
        "f0 ff 00",
        "f0 0f ba 28 01",
        "8c d8",
        "0f a0",
        "1e",
        "0f 01 00",
        "0f 01 20",
        "0f a2",
        "0f 31",
        "cd 80",
        "f4",
    };
    for (const char* code : allowed) {
        SCOPED_TRACE(code);
        std::vector<uint8_t> b = bytes(code);
        // Code that stops before its ModRM byte returns early with allowed still at its default of
        // true; the filler makes sure the opcode checks give the answer.
        b.insert(b.end(), 8, 0);
        EXPECT_TRUE(x86_decode(b.data(), b.size()).allowed);
    }
}

TEST(X86Decode, NeverReadsPastTheEnd) {
    // Every prefix of a long instruction: the length stays within what is there.
    const std::vector<uint8_t> full = bytes("66 67 f0 0f 3a 0f 84 24 00 01 00 00 08");
    for (size_t n = 0; n <= full.size(); ++n) {
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
        const X86Insn insn = x86_decode(cut.data(), cut.size());
        // With n = 0 the decoder returns the default length of 1, hence the lower bound. With n =
        // 5 the cut falls after 0f 3a, and the length is the 5 bytes present.
        EXPECT_LE(insn.length, std::max<size_t>(n, 1));
    }
    // Twenty prefixes and no opcode: the prefix scan stops at the 15-byte limit and reports that
    // as the length, not 20.
    std::vector<uint8_t> prefixes(20, 0x66);
    EXPECT_EQ(x86_decode(prefixes.data(), prefixes.size()).length, 15u);
}

// For x87 opcodes the ModRM byte decides the count: d9 c9 works on registers and keeps 2, d9 21 is
// a memory form with reg 4 and keeps 1, d9 00 has reg 0 and keeps none. For crc32 the f2 prefix
// and the third opcode byte must both match.
TEST(X86Decode, CostlyInstructionsAndControlTransfersAreMarked) {
    struct Case {
        const char* code;
        int kept_temps;
        bool ends_block;
    };
    const Case cases[] = {
        {"d9 c9", 2, false},  // fxch
        {"de c1", 2, false},  // faddp
        {"d9 00", 0, false},  // fld dword [eax]
        {"dd 5d f0", 0, false},
        {"d9 21", 1, false},              // fldenv
        {"dd 31", 1, false},              // fnsave
        {"66 0f 3a 0f c1 08", 1, false},  // palignr
        {"0f 70 c1 1b", 1, false},        // pshufw
        {"0f c6 c1 00", 1, false},        // shufps
        {"d5 0a", 1, false},              // aad
        {"f2 0f 38 f1 c1", 1, false},     // crc32
        {"66 0f 38 00 c1", 0, false},     // pshufb
        {"0f c2 c1 00", 0, false},        // cmpps
        {"75 02", 0, true},
        {"0f 84 00 01 00 00", 0, true},
        {"e2 fe", 0, true},  // loop
        {"e8 00 00 00 00", 0, true},
        {"eb 00", 0, true},
        {"c3", 0, true},
        {"cd 21", 0, true},
        {"ff d0", 0, true},   // call eax
        {"ff 20", 0, true},   // jmp [eax]
        {"ff 30", 0, false},  // push [eax]
        {"90", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<uint8_t> code = bytes(c.code);
        code.insert(code.end(), 8, 0x90);
        const X86Insn insn = x86_decode(code.data(), code.size());
        EXPECT_EQ(insn.kept_temps, c.kept_temps);
        EXPECT_EQ(insn.ends_block, c.ends_block);
    }
}

}  // namespace
