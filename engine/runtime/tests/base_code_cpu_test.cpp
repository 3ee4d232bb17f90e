#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/guest_printf.h"
#include "test_support.h"

namespace {

class BaseCodeCpuTest : public LinkFixture {
protected:
    uint32_t entry(const char* name) {
        const uint32_t addr = name_table_find(names, name, false);
        EXPECT_NE(addr, 0u) << name;
        return addr;
    }
};

TEST_F(BaseCodeCpuTest, ArenaLiesBelow4GiBAndHostAndGuestAddressesAgree) {
    EXPECT_LT(static_cast<uint64_t>(cpu.arena_base()) + cpu.arena_size(), uint64_t{1} << 32);
    const uint32_t block = cpu.heap().allocate(64);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(cpu.guest_addr(BaseCodeCpu::host_ptr(block)), block);
    EXPECT_EQ(cpu.guest_addr(nullptr), 0u);
    int on_host_stack = 0;
    EXPECT_EQ(cpu.guest_addr(&on_host_stack), 0u);
    EXPECT_TRUE(cpu.writable(block, 64));
    EXPECT_FALSE(cpu.readable(0, 4));
    EXPECT_FALSE(cpu.readable(cpu.arena_base(), 4));  // guard gap in front of the thunks
    EXPECT_FALSE(cpu.readable(cpu.arena_base() + cpu.arena_size() - 4, 4));
}

TEST_F(BaseCodeCpuTest, CheckEntrySeesPageFieldsAndGetsKernelFunctionResult) {
    // A page block in guest memory with the three fields the module reads.
    const uint32_t page = cpu.heap().allocate_zeroed(39000);
    ASSERT_NE(page, 0u);
    cpu.write_u32(page + 0, 0x20);                  // _Header
    BaseCodeCpu::host_ptr(page + 37892)[0] = 0x5A;  // _Sub_Type
    cpu.write_u32(page + 38432, 0xC0FFEE);          // _Area_Owner
    name_table_add(names, "_Header", page, nullptr, 0);
    name_table_add(names, "_Sub_Type", page + 37892, nullptr, 0);
    name_table_add(names, "_Area_Owner", page + 38432, nullptr, 0);
    std::vector<uint32_t> seen;
    const uint32_t read_fn = cpu.add_host_function("_Read", [&](const GuestArgs& a) {
        seen = {a.arg(0), a.arg(1), a.arg(2)};
        return 0x100u;
    });
    name_table_add(names, "__Read", read_fn, nullptr, 0);

    auto module = link("check_page");
    lock_code();
    const uint16_t answer = module->call(BaseCodeCpu::host_ptr(page), 0, ModuleCallContext{});
    EXPECT_EQ(answer, 0x120);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xC0FFEE, page, 0x5A}));
}

TEST_F(BaseCodeCpuTest, StandardEntryClearsWhatEachReadLeaves) {
    // Header, page A and page B, 1024 bytes each, then the owner word.
    const uint32_t page = cpu.heap().allocate_zeroed(4096);
    ASSERT_NE(page, 0u);
    name_table_add(names, "_Header", page, nullptr, 0);
    name_table_add(names, "_Page_A", page + 1024, nullptr, 0);
    name_table_add(names, "_Page_B", page + 2048, nullptr, 0);
    name_table_add(names, "_Sub_Type", page + 3072, nullptr, 0);
    name_table_add(names, "_Area_Owner", page + 3076, nullptr, 0);
    uint32_t file_size = 0, position = 0;
    const uint32_t seek_fn = cpu.add_host_function("_Seek", [&](const GuestArgs& a) {
        position = a.arg(1);
        return position;
    });
    const uint32_t read_fn = cpu.add_host_function("_Read", [&](const GuestArgs& a) {
        const uint32_t n = std::min(a.arg(2), file_size > position ? file_size - position : 0);
        std::memset(cpu.write_span(a.arg(1), n), 'x', n);
        position += n;
        return n;
    });
    name_table_add(names, "__Seek", seek_fn, nullptr, 0);
    name_table_add(names, "__Read", read_fn, nullptr, 0);
    auto module = link("kernel_std_entry");
    lock_code();

    uint8_t* const areas = BaseCodeCpu::host_ptr(page);
    for (const uint32_t size : {0u, 1u, 6u, 1023u, 1024u, 1030u, 2047u, 3072u, 5000u}) {
        SCOPED_TRACE(size);
        std::memset(areas, 0xEE, 3072);  // what the previous object left
        file_size = size;
        EXPECT_EQ(cpu.call(entry("_GetFirstEntry")), 1u);
        const uint32_t filled = std::min(size, 3072u);
        EXPECT_EQ(std::count(areas, areas + filled, 'x'), filled);
        EXPECT_EQ(std::count(areas + filled, areas + 3072, 0), 3072 - filled);
        EXPECT_EQ(areas[3072], 1);  // sub-type
    }
}

TEST_F(BaseCodeCpuTest, GuestFaultsEndTheCallWithAnErrorAndTheCpuStaysUsable) {
    auto module = link("faults");
    lock_code();
    const uint32_t code_start = module->sections[0]->data;
    struct Case {
        const char* entry;
        BaseCodeFaultKind kind;
        std::vector<uint32_t> args;
    };
    const std::vector<Case> cases = {
        {"_divide_by_zero", BaseCodeFaultKind::cpu_exception, {}},
        {"_jump_to_null", BaseCodeFaultKind::memory, {}},
        {"_read_unmapped", BaseCodeFaultKind::memory, {}},
        {"_bad_opcode", BaseCodeFaultKind::invalid_instruction, {}},
        {"_halt", BaseCodeFaultKind::bad_return, {}},
        {"_breakpoint", BaseCodeFaultKind::cpu_exception, {}},
        {"_write_thunk",
         BaseCodeFaultKind::memory,
         {cpu.add_host_function("x", [](const GuestArgs&) { return 0u; })}},
        {"_write_thunk", BaseCodeFaultKind::memory, {code_start}},
        {"_write_thunk", BaseCodeFaultKind::memory, {cpu.arena_base() + cpu.arena_size() + 4096}},
        // The arena's last word: past the last guard gap, never for the guest.
        {"_write_thunk", BaseCodeFaultKind::memory, {cpu.arena_base() + cpu.arena_size() - 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        try {
            cpu.call(entry(c.entry), c.args);
            ADD_FAILURE() << "no fault";
        } catch (const BaseCodeFault& fault) {
            EXPECT_EQ(fault.kind(), c.kind) << fault.what();
        }
        // The next call still works.
        const uint32_t heap_word = cpu.heap().allocate_zeroed(4);
        EXPECT_EQ(cpu.call(entry("_write_thunk"), {heap_word}), heap_word);
    }
}

TEST_F(BaseCodeCpuTest, SystemAndUndefinedInstructionsFaultWithoutHarmingTheEmulator) {
    // The emulator's translator would abort the process on some of these, and
    // the others change the machine state every later call relies on.
    auto module = link("system_code");
    lock_code();
    const uint32_t word = cpu.heap().allocate_zeroed(16);
    for (const char* name :
         {"_far_call_register", "_far_jump_register", "_lock_compare", "_lock_compare_string",
          "_write_cr0", "_load_gdt", "_load_ds", "_far_return", "_hidden_far_call"}) {
        SCOPED_TRACE(name);
        for (int round = 0; round < 2;
             ++round) {  // the second call runs the cached translation, if any
            try {
                cpu.call(entry(name), {word});
                ADD_FAILURE() << "no fault";
            } catch (const BaseCodeFault& fault) {
                EXPECT_EQ(fault.kind(), BaseCodeFaultKind::invalid_instruction) << fault.what();
            }
        }
        // Valid code made of the same byte pairs still runs.
        cpu.write_u32(word, 1);
        EXPECT_EQ(cpu.call(entry("_lookalikes"), {word}), 0x2Bu);
    }
}

TEST_F(BaseCodeCpuTest, EndlessLoopRunsOutOfBudget) {
    auto module = link("faults");
    lock_code();
    cpu.set_block_budget(100000);
    try {
        module->call(BaseCodeCpu::host_ptr(cpu.heap().allocate_zeroed(39000)), 0,
                     ModuleCallContext{});
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::budget);
    }
    EXPECT_GT(cpu.blocks_used(), 100000u);
}

TEST_F(BaseCodeCpuTest, JumpIntoDataOrCallingBeforeLockFaults) {
    auto module = link("faults");
    // Code pages are read+write but not executable while linking.
    EXPECT_THROW(cpu.call(entry("_halt")), BaseCodeFault);
    lock_code();
    const uint32_t data = cpu.heap().allocate(16);
    BaseCodeCpu::host_ptr(data)[0] = 0xC3;  // ret, in the non-executable heap
    try {
        cpu.call(data);
        ADD_FAILURE() << "heap executed";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::memory);
    }
}

TEST_F(BaseCodeCpuTest, NestedCallsBackIntoBaseCodeKeepRegisters) {
    uint32_t inner = 0;
    const uint32_t jump = cpu.add_host_function("_DoJump", [&](const GuestArgs& a) {
        EXPECT_TRUE(cpu.in_guest());
        return a.cpu().call(inner, {a.arg(0) + 1}) + 1000;
    });
    name_table_add(names, "__DoJump", jump, nullptr, 0);
    auto module = link("nested");
    lock_code();
    inner = entry("_inner");
    EXPECT_EQ(cpu.call(entry("_outer"), {5}), 3 * 6 + 1000 + 100u);
    EXPECT_FALSE(cpu.in_guest());
}

TEST_F(BaseCodeCpuTest, HostExceptionLeavesThroughTheCallAndNestedFaultsPropagate) {
    uint32_t inner = 0;
    bool fault_inside = false;
    const uint32_t jump = cpu.add_host_function("_DoJump", [&](const GuestArgs& a) -> uint32_t {
        if (fault_inside) return a.cpu().call(inner);  // inner = an entry that faults
        throw std::logic_error("host refused");
    });
    name_table_add(names, "__DoJump", jump, nullptr, 0);
    auto faults = link("faults");
    auto module = link("nested");
    lock_code();
    EXPECT_THROW(cpu.call(entry("_outer"), {1}), std::logic_error);
    fault_inside = true;
    inner = entry("_divide_by_zero");
    EXPECT_THROW(cpu.call(entry("_outer"), {1}), BaseCodeFault);
    inner = entry("_inner");
    fault_inside = false;
    EXPECT_THROW(cpu.call(entry("_outer"), {1}), std::logic_error);
}

TEST_F(BaseCodeCpuTest, StopRequestEndsTheRunningCallOnce) {
    const uint32_t jump = cpu.add_host_function("_DoJump", [&](const GuestArgs& a) {
        a.cpu().request_stop();
        return 0u;
    });
    name_table_add(names, "__DoJump", jump, nullptr, 0);
    auto module = link("nested");
    lock_code();
    try {
        cpu.call(entry("_outer"), {1});
        ADD_FAILURE() << "not stopped";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::stopped);
    }
    EXPECT_EQ(cpu.call(entry("_inner"), {2}), 6u);
}

TEST_F(BaseCodeCpuTest, RunawayRecursionThroughTheHostIsBounded) {
    uint32_t outer = 0;
    const uint32_t jump = cpu.add_host_function(
        "_DoJump", [&](const GuestArgs& a) { return a.cpu().call(outer, {1}); });
    name_table_add(names, "__DoJump", jump, nullptr, 0);
    auto module = link("nested");
    lock_code();
    outer = entry("_outer");
    try {
        cpu.call(outer, {1});
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::nesting);
    }
    EXPECT_EQ(cpu.call(entry("_inner"), {2}), 6u);
}

TEST_F(BaseCodeCpuTest, PrintfArgumentsAreFormattedFromTheGuestStack) {
    std::string text;
    const uint32_t printf_fn = cpu.add_host_function("Printf", [&](const GuestArgs& a) {
        text = format_guest_printf(a, 0, 511);
        return static_cast<uint32_t>(text.size());
    });
    name_table_add(names, "_Printf", printf_fn, nullptr, 0);
    auto module = link("printf_call");
    lock_code();
    const uint16_t length = module->call(BaseCodeCpu::host_ptr(cpu.heap().allocate_zeroed(39000)),
                                         0, ModuleCallContext{});
    EXPECT_EQ(length, text.size());
    EXPECT_EQ(text, "n=-42 beef z|   ab|-3  |4294967301|%");
}

TEST_F(BaseCodeCpuTest, PrintfCutsLongTextAndSurvivesBadPointers) {
    // Arguments placed by the host: format, then a string pointer outside the arena.
    const uint32_t fmt = cpu.heap().allocate(64);
    std::strcpy(reinterpret_cast<char*>(BaseCodeCpu::host_ptr(fmt)), "[%s][%n][%300d]");
    std::string text;
    const uint32_t fn = cpu.add_host_function("Printf", [&](const GuestArgs& a) {
        text = format_guest_printf(a, 0, 40);
        return 0u;
    });
    // Calls the thunk directly: it reads its arguments like any host function.
    cpu.call(fn, {fmt, 0x10, cpu.heap_base(), 7});
    EXPECT_EQ(text.size(), 40u);
    EXPECT_EQ(text.substr(0, 6), "[][][ ");
}

TEST_F(BaseCodeCpuTest, ArgumentsBeyondTheStackAreRefused) {
    const uint32_t fn =
        cpu.add_host_function("many", [](const GuestArgs& a) { return a.arg(1u << 30); });
    EXPECT_THROW(cpu.call(fn, {1}), BaseCodeFault);
    EXPECT_THROW(cpu.read_span(0x1000, 4), BaseCodeFault);
    EXPECT_THROW(cpu.write_span(cpu.arena_base() + 0x10000, 4),
                 BaseCodeFault);  // thunks are read-only
}

// A string ends at its terminator, at the length asked for, or where
// readable memory ends, in the heap (read in one piece) as elsewhere.
TEST(BaseCodeCpuStrings, StringsEndAtTheTerminatorTheLimitOrTheEndOfReadableMemory) {
    BaseCodeCpu::Options options;
    options.heap_size = 1 << 20;
    options.code_size = 1 << 20;
    BaseCodeCpu cpu(options);
    const uint32_t heap_end = cpu.heap_base() + options.heap_size;
    auto put = [](uint32_t at, const char* text, size_t n) {
        std::memcpy(BaseCodeCpu::host_ptr(at), text, n);
    };
    const uint32_t block = cpu.heap().allocate(64);
    put(block, "heap text", 10);
    put(heap_end - 4, "tail", 4);  // no terminator before the heap ends
    put(cpu.stack_top() - 64, "stack text", 11);
    put(cpu.stack_top() - 3, "top", 3);  // no terminator before the stack ends
    const struct {
        uint32_t address;
        size_t max_len;
        std::string expected;
    } cases[] = {
        {block, 100, "heap text"},
        {block, 4, "heap"},
        {block, 0, ""},
        {block + 9, 100, ""},
        {heap_end - 4, 100, "tail"},
        {heap_end - 4, 2, "ta"},
        {heap_end, 100, ""},  // the guard gap after the heap
        {cpu.stack_top() - 64, 100, "stack text"},
        {cpu.stack_top() - 64, 5, "stack"},
        {cpu.stack_top() - 3, 100, "top"},
        {0x1000, 100, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cpu.read_cstring(c.address, c.max_len), c.expected)
            << std::hex << c.address << " " << std::dec << c.max_len;
}

TEST(BaseCodeCpuInstances, TwoInstancesHaveSeparateArenas) {
    BaseCodeCpu::Options options;
    options.heap_size = 1 << 20;
    options.code_size = 1 << 20;
    BaseCodeCpu one(options), two(options);
    EXPECT_NE(one.arena_base(), two.arena_base());
    const uint32_t a = one.heap().allocate(16);
    EXPECT_TRUE(one.writable(a, 16));
    EXPECT_FALSE(two.readable(a, 16));
    const uint32_t f1 = one.add_host_function("f", [](const GuestArgs&) { return 1u; });
    const uint32_t f2 = two.add_host_function("f", [](const GuestArgs&) { return 2u; });
    EXPECT_EQ(one.call(f1), 1u);
    EXPECT_EQ(two.call(f2), 2u);
    EXPECT_THROW(one.call(f2), BaseCodeFault);  // the other arena is not mapped here
}

TEST_F(BaseCodeCpuTest, HostFunctionArgumentsPastTheStackTopAreRefused) {
    auto module = link("faults");
    lock_code();
    const uint32_t reader =
        cpu.add_host_function("reader", [](const GuestArgs& a) { return a.arg(0) + a.arg(1); });
    // The return address lands in the last slot of the stack: argument 0 is
    // already in the guard gap above it.
    try {
        cpu.call(entry("_call_on_stack"), {cpu.stack_top() - 4, reader});
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::bad_argument);
    }
    // A stack pointer outside any mapping faults on the call itself.
    try {
        cpu.call(entry("_call_on_stack"), {0x100, reader});
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::memory);
    }
    EXPECT_EQ(cpu.call(reader, {2, 3}), 5u);
}

// Code written straight into a chunk of its own, made read+execute.
uint32_t code_chunk(BaseCodeCpu& cpu, const std::vector<uint8_t>& code, uint32_t size = 0) {
    size = std::max<uint32_t>(size, static_cast<uint32_t>(code.size()));
    const uint32_t at = cpu.map_code_chunk(size, BaseCodeCpu::prot_read | BaseCodeCpu::prot_write);
    EXPECT_NE(at, 0u);
    std::memcpy(BaseCodeCpu::host_ptr(at), code.data(), code.size());
    cpu.protect_code_chunk(at, size, BaseCodeCpu::prot_read | BaseCodeCpu::prot_exec);
    return at;
}

std::vector<uint8_t> repeated(std::vector<uint8_t> insn, size_t times) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < times; ++i) out.insert(out.end(), insn.begin(), insn.end());
    return out;
}

TEST(BaseCodeCpuTranslator, LongRunsOfCostlyInstructionsFaultInsteadOfCrashing) {
    // The translator keeps something of its own for each of these until the
    // block ends; a few hundred in one block used to crash the whole process.
    struct Case {
        const char* what;
        std::vector<uint8_t> code;
        bool faults;
    };
    std::vector<Case> cases;
    const std::vector<std::vector<uint8_t>> costly = {
        {0xD9, 0xC9},                          // fxch
        {0xD8, 0xD8},                          // fcomp
        {0xD9, 0xEE},                          // fldz
        {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x08},  // palignr
        {0x66, 0x0F, 0x70, 0xC1, 0x1B},        // pshufd
        {0xD4, 0x0A},                          // aam
        {0xF2, 0x0F, 0x38, 0xF1, 0xC1},        // crc32
    };
    for (const auto& insn : costly) {
        std::vector<uint8_t> many = repeated(insn, 500);
        many.push_back(0xC3);
        cases.push_back({"500 in a row", many, true});
    }
    {
        // 100 of them, a jump to the next instruction, 100 more: two blocks.
        std::vector<uint8_t> split = repeated({0xD9, 0xC9}, 100);
        split.insert(split.end(), {0xEB, 0x00});
        const std::vector<uint8_t> more = repeated({0xD9, 0xC9}, 100);
        split.insert(split.end(), more.begin(), more.end());
        split.push_back(0xC3);
        cases.push_back({"two blocks of 100", split, false});
    }
    {
        // Loads and stores cost nothing of the kind.
        std::vector<uint8_t> memory = {0x8B, 0x44, 0x24, 0x04};  // mov eax, [esp+4]
        const std::vector<uint8_t> loads = repeated({0xD9, 0x00, 0xDD, 0x18}, 400);  // fld, fstp
        memory.insert(memory.end(), loads.begin(), loads.end());
        memory.push_back(0xC3);
        cases.push_back({"memory operands", memory, false});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what + (" " + std::to_string(c.code[0])));
        BaseCodeCpu::Options options;
        options.heap_size = 1 << 20;
        options.code_size = 1 << 20;
        BaseCodeCpu cpu(options);
        const uint32_t entry = code_chunk(cpu, c.code);
        const uint32_t word = cpu.heap().allocate_zeroed(16);
        for (int round = 0; round < 2; ++round) {
            if (c.faults) {
                try {
                    cpu.call(entry, {word});
                    ADD_FAILURE() << "no fault";
                } catch (const BaseCodeFault& fault) {
                    EXPECT_EQ(fault.kind(), BaseCodeFaultKind::invalid_instruction) << fault.what();
                }
            } else {
                EXPECT_NO_THROW(cpu.call(entry, {word}));
            }
        }
        // The emulator goes on working.
        EXPECT_EQ(cpu.call(code_chunk(cpu, {0xB8, 7, 0, 0, 0, 0xC3})), 7u);
    }
}

TEST(BaseCodeCpuTranslator, HugeCodeFaultsBeforeTheCodeCacheOverflows) {
    // A module can declare a section of many megabytes without a byte of data
    // (it is filled, and the filling is valid code). Once code of another
    // mapping has run, the emulator crashed when such a run filled its code
    // cache; it now stops translating long before that.
    BaseCodeCpu::Options options;
    options.heap_size = 1 << 20;
    options.code_size = 32u << 20;
    options.block_budget = 100000000;
    BaseCodeCpu cpu(options);
    EXPECT_EQ(cpu.call(code_chunk(cpu, {0xB8, 7, 0, 0, 0, 0xC3})), 7u);

    const uint32_t scratch = cpu.heap().allocate_zeroed(64);
    std::vector<uint8_t> code = {0xB8};  // mov eax, scratch
    for (int i = 0; i < 4; ++i) code.push_back(static_cast<uint8_t>(scratch >> (8 * i)));
    const std::vector<uint8_t> stores = repeated({0x30, 0x30}, 8u << 20);  // xor [eax], dh
    code.insert(code.end(), stores.begin(), stores.end());
    code.push_back(0xC3);
    const uint32_t big = code_chunk(cpu, code);
    try {
        cpu.call(big);
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::invalid_instruction) << fault.what();
        EXPECT_NE(std::string(fault.what()).find("translated"), std::string::npos) << fault.what();
    }
    // A fresh emulator, as for the next load of bases, runs code again.
    BaseCodeCpu fresh(options);
    EXPECT_EQ(fresh.call(code_chunk(fresh, {0xB8, 7, 0, 0, 0, 0xC3})), 7u);
}

// fill(dest, count, value): edi = dest, ecx = count, eax = value, the
// string instruction given (after a "std" when downwards), then returns
// edi + ecx.
std::vector<uint8_t> fill_code(const std::vector<uint8_t>& insn, bool downwards) {
    std::vector<uint8_t> code = {0x57,                     // push edi
                                 0x8B, 0x7C, 0x24, 0x08,   // mov edi, [esp+8]
                                 0x8B, 0x4C, 0x24, 0x0C,   // mov ecx, [esp+12]
                                 0x8B, 0x44, 0x24, 0x10};  // mov eax, [esp+16]
    if (downwards) code.push_back(0xFD);                   // std
    code.insert(code.end(), insn.begin(), insn.end());
    code.insert(code.end(), {0xFC,              // cld
                             0x8D, 0x04, 0x0F,  // lea eax, [edi+ecx]
                             0x5F, 0xC3});      // pop edi; ret
    return code;
}

TEST(BaseCodeCpuStrings, RepeatedStoresFillAsTheInstructionDoes) {
    // A fill of the stack or the heap is done at once by the host; every
    // other one element by element by the emulator. Both give the same
    // bytes, registers and blocks counted.
    struct Case {
        const char* what;
        std::vector<uint8_t> insn;
        uint32_t width;
        uint32_t count;
        uint32_t value;
    };
    const std::vector<Case> cases = {
        {"rep stosd of zeros", {0xF3, 0xAB}, 4, 200, 0},
        {"rep stosd of a pattern", {0xF3, 0xAB}, 4, 33, 0x11223344},
        {"rep stosd of one byte repeated", {0xF3, 0xAB}, 4, 7, 0x5A5A5A5A},
        {"rep stosb", {0xF3, 0xAA}, 1, 1001, 0xFFFFFF7E},
        {"repne stosb", {0xF2, 0xAA}, 1, 3, 0x41},
        {"rep stosw", {0x66, 0xF3, 0xAB}, 2, 99, 0xBEEF},
        {"rep stosw, prefixes the other way", {0xF3, 0x66, 0xAB}, 2, 5, 0x0707},
        {"no element", {0xF3, 0xAB}, 4, 0, 0x12345678},
        {"one element", {0xF3, 0xAA}, 1, 1, 0x99},
    };
    BaseCodeCpu::Options options;
    options.heap_size = 1 << 20;
    options.code_size = 1 << 20;
    BaseCodeCpu cpu(options);
    const uint32_t code_area =
        cpu.map_code_chunk(8192, BaseCodeCpu::prot_read | BaseCodeCpu::prot_write);
    ASSERT_NE(code_area, 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t up = code_chunk(cpu, fill_code(c.insn, false));
        const uint32_t down = code_chunk(cpu, fill_code(c.insn, true));
        const uint32_t bytes = c.count * c.width;
        std::vector<uint8_t> expected(4, 0xEE);
        for (uint32_t i = 0; i < bytes; ++i)
            expected.push_back(static_cast<uint8_t>(c.value >> (8 * (i % c.width))));
        expected.insert(expected.end(), 4, 0xEE);
        const uint32_t heap = cpu.heap().allocate(bytes + 8);
        const uint32_t stack = cpu.stack_top() - 0x8000;
        for (const uint32_t area : {heap, stack, code_area}) {
            uint8_t* host = BaseCodeCpu::host_ptr(area);
            std::memset(host, 0xEE, bytes + 8);
            EXPECT_EQ(cpu.call(up, {area + 4, c.count, c.value}), area + 4 + bytes);
            const uint64_t blocks_up = cpu.blocks_used();
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), host));
            // Downwards, element by element: the same range, the same blocks.
            std::memset(host, 0xEE, bytes + 8);
            const uint32_t last = area + 4 + bytes - c.width;
            EXPECT_EQ(cpu.call(down, {last, c.count, c.value}), last - bytes);
            EXPECT_EQ(cpu.blocks_used(), blocks_up);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), host));
        }
    }

    // A fill running out of the heap writes up to its end, then faults.
    const uint32_t up = code_chunk(cpu, fill_code({0xF3, 0xAB}, false));
    const uint32_t heap_end = cpu.heap_base() + options.heap_size;
    std::memset(BaseCodeCpu::host_ptr(heap_end - 8), 0xEE, 8);
    try {
        cpu.call(up, {heap_end - 8, 4, 0});
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::memory) << fault.what();
    }
    EXPECT_EQ(std::count(BaseCodeCpu::host_ptr(heap_end - 8), BaseCodeCpu::host_ptr(heap_end), 0),
              8);
    // A fill longer than the budget ends with it.
    const uint32_t heap = cpu.heap().allocate(4000);
    cpu.set_block_budget(500);
    try {
        cpu.call(up, {heap, 1000, 0});
        ADD_FAILURE() << "no fault";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::budget) << fault.what();
    }
    cpu.set_block_budget(options.block_budget);
    EXPECT_EQ(cpu.call(up, {heap, 1000, 0}), heap + 4000);
}

TEST_F(BaseCodeCpuTest, ThunkSlotsAreLimited) {
    BaseCodeCpu::Options options;
    options.thunk_slots = 2;
    options.heap_size = 1 << 20;
    options.code_size = 1 << 20;
    BaseCodeCpu small(options);
    small.add_host_function("a", [](const GuestArgs&) { return 1u; });
    const uint32_t b = small.add_host_function("b", [](const GuestArgs&) { return 2u; });
    EXPECT_THROW(small.add_host_function("c", [](const GuestArgs&) { return 3u; }),
                 std::length_error);
    EXPECT_EQ(small.call(b), 2u);
}

}  // namespace
