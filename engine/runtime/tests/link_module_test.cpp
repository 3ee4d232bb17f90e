/*
 * Links prebuilt COFF modules into guest memory and checks what comes of it: section contents,
 * entries in the shared name table, the messages sent on the way and the answers of the linked
 * code. A test first links, then calls lock_code(), then runs module code, because the pages are
 * writable while a module is laid out and executable afterwards. Tests for damaged or altered
 * input patch the bytes of an image and hand it to engine_link_module directly. Heap block counts
 * and the size of the name table, compared before and after, show whether a failed link left
 * anything behind. The closing tests use PageAllocator on its own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "runtime/coff_image.h"
#include "test_support.h"

namespace {

// Standard COFF offsets, written out here so the tests do not lean on the
// linker's own reader.
constexpr size_t section_table = 20;  // the test modules have no optional header
// Section headers are 40 bytes each and follow the 20-byte file header, so header 1 starts at 20 +
// 40 = 60.
size_t section_header(size_t index) {
    return section_table + 40 * index;
}
// Offsets inside one section header, to be added to section_header(). The first three fields are
// 32 bits wide, the relocation count 16.
constexpr size_t sh_size_of_raw_data = 16, sh_pointer_to_raw_data = 20,
                 sh_pointer_to_relocations = 24, sh_number_of_relocations = 32;

// Index of the symbol with this short name, or -1.
int symbol_index(const std::vector<uint8_t>& image, const std::string& name) {
    const uint32_t table = get_u32(image, 8), count = get_u32(image, 12);
    // Records are 18 bytes, and byte 17 tells how many auxiliary records follow. Stepping over
    // those keeps their raw data from being read as a name: a symbol at 0 with one auxiliary
    // record is followed by the symbol at 2.
    for (uint32_t i = 0; i < count; i += 1 + image[table + 18 * i + 17]) {
        const char* p = reinterpret_cast<const char*>(&image[table + 18 * i]);
        // A name of exactly eight characters has no terminating zero, hence strnlen. The index
        // returned counts auxiliary records too, so 18 * index is the position in the table.
        if (std::string(p, strnlen(p, 8)) == name) return static_cast<int>(i);
    }
    return -1;
}

// Adds a work page for module calls. It is allocated on first use, so a test can compare heap
// block counts before it calls page().
class LinkModuleTest : public LinkFixture {
protected:
    uint8_t* page() {
        if (page_ == 0) page_ = cpu.heap().allocate_zeroed(39000);
        return BaseCodeCpu::host_ptr(page_);
    }
    // Guest address, 0 until page() has run; tests that use it directly must call page() first.
    uint32_t page_ = 0;
};

// Runs modes 0, 1 and 7 on modules with different entry symbols. The module without entries shows
// the default answers: 2 for mode 0 and 4 for mode 1.
TEST_F(LinkModuleTest, CheckAndCureEntriesFollowSymbolOrder) {
    struct Case {
        const char* stem;
        uint16_t check;  // answer of mode 0
        uint16_t cure;   // answer of mode 1
    };
    const Case cases[] = {
        {"entry_jmp_only", 7, 4},  // "_jmp" alone is the check entry; no cure entry
        {"entry_decode_then_jmp", 3,
         3},  // the later of the two wins; cure answers 0x10003 cut to 16 bits
        {"entry_jmp_then_decode", 2, 4},
        {"public_first", 2, 4},  // no entries at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        auto module = link(c.stem);
        lock_code();
        EXPECT_EQ(module->call(page(), 0, ModuleCallContext{}), c.check);
        EXPECT_EQ(module->call(page(), 1, ModuleCallContext{}), c.cure);
        // Mode 7 is neither check nor cure and gives 2 whatever entries the module has.
        EXPECT_EQ(module->call(page(), 7, ModuleCallContext{}), 2);
        // Undoes lock_code() before the next module is linked into the same allocator.
        pages.protect(PageAllocator::flag_read | PageAllocator::flag_write);
    }
}

// With 64 in the first context field the call answers 10 without entering the module, which would
// otherwise hang here. The second half sets an option in the second field and expects one message
// before and one after the call.
TEST_F(LinkModuleTest, MemoryObjectsSkipBaseCodeAndOptionBracketsTheCall) {
    auto module = link("faults");  // its check entry never returns
    lock_code();
    // Called for its side effect: without it page_ is still 0 and the next write would go to guest
    // address 5120.
    page();
    // The page starts out zeroed, so a nonzero marker is needed to prove that the call itself
    // clears this word.
    cpu.write_u32(page_ + 5120, 0xDEADBEEF);
    EXPECT_EQ(module->call(page(), 0, ModuleCallContext{64, 0, nullptr}), 10);
    EXPECT_EQ(cpu.read_u32(page_ + 5120), 0u);

    auto plain = link("entry_jmp_only");
    lock_code();
    // Linking sends messages of its own; dropping them lets the count below cover the call alone.
    messages.clear();
    EXPECT_EQ(plain->call(page(), 0, ModuleCallContext{0, 0x1000000, nullptr}), 7);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].code, 16384u);
    EXPECT_EQ(messages[0].arg, plain.get());
    EXPECT_EQ(messages[1].code, 16385u);
    messages.clear();
    plain->call(page(), 0, ModuleCallContext{});
    EXPECT_TRUE(messages.empty());
}

// The later definition of a public name wins and is reported with 1030. The earlier one is
// replaced for good, not kept underneath.
TEST_F(LinkModuleTest, PublicNameDefinedTwiceIsReplacedAndLeavesWithItsModule) {
    auto first = link("public_first");
    auto second = link("public_second");
    ASSERT_EQ(count(1030), 1u);
    for (const Message& m : messages)
        if (m.code == 1030) {
            EXPECT_EQ(m.text, "_shared_fn");
        }
    lock_code();
    // The name now leads to the function of the second module.
    EXPECT_EQ(cpu.call(name_table_find(names, "_shared_fn", false)), 22u);
    second->release();
    // Releasing the second module does not bring the definition of the first one back.
    EXPECT_EQ(name_table_find(names, "_shared_fn", false), 0u);
    EXPECT_TRUE(second->sections.empty());
    first->release();
    EXPECT_EQ(names.size(), 0u);
}

// The module linked first creates the storage and owns it; the second one is bound to the same
// entry.
TEST_F(LinkModuleTest, CommonVariableIsCreatedOnceAndShared) {
    auto writer = link("common_writer");
    auto reader = link("common_reader");
    size_t entries = 0;
    for (const NameEntry* e : names.list()) {
        // An entry may have no name, so the optional is tested before it is read.
        if (e->name && *e->name == "_counter") {
            ++entries;
            EXPECT_EQ(e->storage_size, 4u);
            EXPECT_EQ(e->owner, writer.get());
        }
    }
    EXPECT_EQ(entries, 1u);
    lock_code();
    EXPECT_EQ(writer->call(page(), 0, ModuleCallContext{}), 1);
    EXPECT_EQ(writer->call(page(), 0, ModuleCallContext{}), 2);
    // The reader sees the count left by the two writer calls, which a private copy would not show.
    EXPECT_EQ(reader->call(page(), 0, ModuleCallContext{}), 2);
}

TEST_F(LinkModuleTest, SectionWithoutRawDataReadsAsFillBytes) {
    auto module = link("bss_section");
    const LinkSection* bss = nullptr;
    const std::vector<uint8_t> image = read_module("bss_section");
    // Pairs header s of the file with section s of the module, which relies on the linker keeping
    // file order. A raw data pointer of 0 marks the section that has no bytes in the file.
    for (size_t s = 0; s < module->sections.size(); ++s)
        if (get_u32(image, section_header(s) + sh_pointer_to_raw_data) == 0)
            bss = module->sections[s].get();
    ASSERT_NE(bss, nullptr);
    ASSERT_EQ(bss->size, 16u);
    for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(BaseCodeCpu::host_ptr(bss->data)[i], 0x30) << i;
    lock_code();
    // cpu.call returns the full 32-bit result, unlike module->call with its 16-bit answer, so all
    // four fill bytes can be checked.
    EXPECT_EQ(cpu.call(module->check_entry), 0x30303030u);
}

// A relative call counts from the end of its 4-byte field, hence the minus four. With target
// 0x2000, field 0x1001 and addend 0 the field must hold 0xFFB.
TEST_F(LinkModuleTest, RelocationsHoldTargetMinusSiteMinusFourPlusAddend) {
    const uint32_t target = cpu.heap().allocate(16);
    // Has to be in the table before the link, which looks the name up and fails if it is missing.
    name_table_add(names, "_target", target, nullptr, 0);
    const std::vector<uint8_t> image = read_module("relocations");
    auto module = link("relocations");

    const uint32_t rel_site = name_table_find(names, "_rel_site", false);
    const uint32_t text = module->sections[0]->data;
    const uint32_t field = rel_site + 1;  // after the call opcode
    // Reads the addend from the unlinked image: the offset of the field within its section is
    // added to the file offset of the section's raw data.
    const uint32_t stored =
        get_u32(image, get_u32(image, section_header(0) + sh_pointer_to_raw_data) + (field - text));
    // Unsigned arithmetic wraps, so this also holds when the target lies below the call.
    EXPECT_EQ(cpu.read_u32(field), target - field - 4 + stored);

    const uint32_t abs_site = name_table_find(names, "_abs_site", false);
    const uint32_t data = module->sections[1]->data;
    const uint32_t stored_abs = get_u32(
        image, get_u32(image, section_header(1) + sh_pointer_to_raw_data) + (abs_site - data));
    EXPECT_EQ(stored_abs, 5u);
    // An absolute field takes the target plus its addend; its own position does not enter.
    EXPECT_EQ(cpu.read_u32(abs_site), target + 5);
}

// The module tries to overwrite its own code. The fault must come out of call() as an exception
// and the bytes must stay as they were.
TEST_F(LinkModuleTest, CodePagesAreExecutableAndNotWritableOnceLocked) {
    auto module = link("self_modify");
    const uint32_t code = module->sections[0]->data;
    EXPECT_TRUE(cpu.writable(code, 4));
    lock_code();
    EXPECT_TRUE(cpu.readable(code, 4));
    EXPECT_FALSE(cpu.writable(code, 4));
    const uint8_t first = BaseCodeCpu::host_ptr(code)[0];
    try {
        module->call(page(), 0, ModuleCallContext{});
        ADD_FAILURE() << "write to code went through";
    } catch (const BaseCodeFault& fault) {
        EXPECT_EQ(fault.kind(), BaseCodeFaultKind::memory);
    }
    EXPECT_EQ(BaseCodeCpu::host_ptr(code)[0], first);
}

// The source name from the .file symbol is sent as the first message of the link, together with
// the module it belongs to.
TEST_F(LinkModuleTest, FileSymbolIsReportedWithTheModule) {
    auto module = link("entry_jmp_only");
    ASSERT_EQ(count(265), 1u);
    const Message& m = messages.front();
    ASSERT_EQ(m.code, 265u);
    EXPECT_EQ(m.text, "entry_jmp_only.asm");
    EXPECT_EQ(m.carried, module.get());
    // 259 closes the link.
    EXPECT_EQ(messages.back().code, 259u);
    EXPECT_GT(yields, 0u);
}

// The name of a .file symbol is kept in its auxiliary records, so a large record count makes a
// long name. The text sent must not exceed 507 characters.
TEST_F(LinkModuleTest, FileSymbolWithLongNameIsCut) {
    std::vector<uint8_t> image = read_module("entry_jmp_only");
    const int file = symbol_index(image, ".file");
    ASSERT_GE(file, 0);
    // Claim many auxiliary records full of letters (the rest of the table).
    const uint32_t table = get_u32(image, 8), symbols = get_u32(image, 12);
    // With 10 symbols and .file at index 0 this claims 9 records, or 162 letters. The count is one
    // byte, so the cast keeps the low 8 bits.
    image[table + 18 * file + 17] = static_cast<uint8_t>(symbols - 1 - file);
    // This destroys the other symbols as well, which is why the result of the link is not checked.
    for (uint32_t i = table + 18 * (file + 1); i < table + 18 * symbols; ++i) image[i] = 'x';
    put_u32(image, 12, symbols);
    LinkModule module(names);
    engine_link_module(module, image);
    ASSERT_GE(count(265), 1u);
    EXPECT_LE(messages.front().text.size(), 507u);
}

// A failed link still ends with 259, directly after the message that names the missing symbol.
// Sections, published names and heap blocks must all be gone.
TEST_F(LinkModuleTest, UnresolvedNameFailsTheLinkAndLeavesNothing) {
    const size_t blocks = cpu.heap().blocks_in_use();
    auto module = link("unresolved", 0);
    ASSERT_EQ(count(1031), 1u);
    EXPECT_EQ(messages[messages.size() - 2].text, "_missing_fn");
    EXPECT_EQ(messages.back().code, 259u);
    EXPECT_TRUE(module->sections.empty());
    EXPECT_EQ(module->check_entry, 0u);
    EXPECT_EQ(name_table_find(names, "_early_pub", false), 0u);
    EXPECT_EQ(cpu.heap().blocks_in_use(), blocks);
    // The module object stays callable after the failure and answers like one without a check
    // entry.
    EXPECT_EQ(module->call(page(), 0, ModuleCallContext{}), 2);
}

// Each case damages a fresh copy of a good image. The link must return 0, still close with 259 and
// leave heap and name table as they were.
TEST_F(LinkModuleTest, HostileImagesAreRefused) {
    const std::vector<uint8_t> good = read_module("relocations");
    const int target_symbol = symbol_index(good, "_target");
    ASSERT_GE(target_symbol, 0);
    const uint32_t data_size = get_u32(good, section_header(1) + sh_size_of_raw_data);
    const uint32_t data_relocs = get_u32(good, section_header(1) + sh_pointer_to_relocations);
    // The relocation cases patch the first record of this section, so there has to be one.
    ASSERT_GE(get_u16(good, section_header(1) + sh_number_of_relocations), 1);
    using Mutation = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* what;
        Mutation mutate;
    };
    // Several values sit right at a limit. A relocation covers four bytes, so with a section of 8
    // bytes the offset 8 - 3 = 5 reaches one byte past the end. Others are near the top of 32
    // bits, where a sum wraps: 0xFFFFFFFE + 4 gives 2 and would look in range.
    const Case cases[] = {
        {"empty image", [](auto& b) { b.clear(); }},
        {"one byte", [](auto& b) { b.resize(1); }},
        {"machine x86-64", [](auto& b) { put_u16(b, 0, 0x8664); }},
        {"header cut", [](auto& b) { b.resize(12); }},
        {"section table cut", [](auto& b) { b.resize(section_header(1) + 20); }},
        {"section count too large", [](auto& b) { put_u16(b, 2, 0xFFFF); }},
        {"optional header beyond image", [](auto& b) { put_u16(b, 16, 0xFFF0); }},
        {"raw data beyond image",
         [](auto& b) { put_u32(b, section_header(0) + sh_pointer_to_raw_data, 0xFFFFFFF0); }},
        {"raw data size beyond image",
         [](auto& b) { put_u32(b, section_header(0) + sh_size_of_raw_data, 0x7FFFFFFF); }},
        {"symbol table beyond image", [](auto& b) { put_u32(b, 8, 0xFFFFFF00); }},
        {"symbol count too large", [](auto& b) { put_u32(b, 12, 0x10000000); }},
        {"relocation table beyond image",
         [](auto& b) { put_u32(b, section_header(1) + sh_pointer_to_relocations, 0xFFFFFFFA); }},
        {"relocation count beyond image",
         [](auto& b) { put_u16(b, section_header(1) + sh_number_of_relocations, 0xFFFF); }},
        {"relocation outside its section",
         [&](auto& b) { put_u32(b, data_relocs, data_size - 3); }},
        {"relocation far outside its section",
         [&](auto& b) { put_u32(b, data_relocs, 0xFFFFFFFE); }},
        {"relocation symbol index too large",
         [&](auto& b) { put_u32(b, data_relocs + 4, 0x7FFFFFFF); }},
        {"string table offset beyond image",
         [&](auto& b) {
             const size_t at = get_u32(b, 8) + 18 * target_symbol;
             // Four zero bytes at the start of a symbol mean that the next four hold an offset
             // into the string table instead of a short name.
             put_u32(b, at, 0);
             put_u32(b, at + 4, 0x7FFFFFFF);
         }},
        {"string table offset into its size field",
         [&](auto& b) {
             const size_t at = get_u32(b, 8) + 18 * target_symbol;
             put_u32(b, at, 0);
             // The string table opens with its own 4-byte size, so offsets below 4 do not point at
             // a name.
             put_u32(b, at + 4, 1);
         }},
        {"string table unterminated",
         [&](auto& b) {
             const size_t at = get_u32(b, 8) + 18 * target_symbol;
             put_u32(b, at, 0);
             put_u32(b, at + 4, 4);
             // The string table follows directly after the last symbol record.
             const size_t strings = get_u32(b, 8) + 18 * get_u32(b, 12);
             put_u32(b, strings, 12);
             // Leaves 4 bytes of size and 8 letters at the very end of the image, so that no zero
             // ends the name.
             b.resize(strings + 12);
             for (size_t i = strings + 4; i < b.size(); ++i) b[i] = 'a';
         }},
    };
    // Defined so that a refusal comes from the damage and not from an unresolved name. It is the
    // one entry expected in the table after each case.
    const uint32_t target = cpu.heap().allocate(16);
    name_table_add(names, "_target", target, nullptr, 0);
    const size_t blocks = cpu.heap().blocks_in_use();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> image = good;
        c.mutate(image);
        messages.clear();
        LinkModule module(names);
        EXPECT_EQ(engine_link_module(module, image), 0);
        EXPECT_TRUE(module.sections.empty());
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back().code, 259u);
        EXPECT_EQ(cpu.heap().blocks_in_use(), blocks);
        EXPECT_EQ(names.size(), 1u);
    }
}

// An unknown type does not fail the link: 1032 names the symbol, and the field keeps the addend 5
// from the file.
TEST_F(LinkModuleTest, UnknownRelocationTypeIsReportedAndLeftAlone) {
    std::vector<uint8_t> image = read_module("relocations");
    const uint32_t relocs = get_u32(image, section_header(1) + sh_pointer_to_relocations);
    // A relocation record holds the address at 0, the symbol index at 4 and the type at 8.
    put_u16(image, relocs + 8, 0x0B);  // a section-relative relocation
    const uint32_t target = cpu.heap().allocate(16);
    name_table_add(names, "_target", target, nullptr, 0);
    LinkModule module(names);
    ASSERT_EQ(engine_link_module(module, image), 1);
    ASSERT_EQ(count(1032), 1u);
    for (const Message& m : messages)
        if (m.code == 1032) {
            EXPECT_EQ(m.text, "_target");
        }
    EXPECT_EQ(cpu.read_u32(name_table_find(names, "_abs_site", false)), 5u);
}

// An exception thrown by the message callback passes through engine_link_module to the caller, and
// the half-linked module must still be undone.
TEST_F(LinkModuleTest, SinkExceptionLeavesTheLinkAndReleasesTheModule) {
    env.send = [](uint32_t code, void*) -> uint32_t {
        if (code == 1031) throw std::runtime_error("stop loading");
        return 0;
    };
    const size_t blocks = cpu.heap().blocks_in_use();
    LinkModule module(names);
    EXPECT_THROW(engine_link_module(module, read_module("unresolved")), std::runtime_error);
    EXPECT_TRUE(module.sections.empty());
    EXPECT_EQ(names.size(), 0u);
    EXPECT_EQ(cpu.heap().blocks_in_use(), blocks);
}

TEST_F(LinkModuleTest, LinkingWithoutCodePagesFails) {
    env.pages = nullptr;
    link("entry_jmp_only", 0);
}

// Small blocks share a chunk, a block larger than the chunk size gets a new one, and a protection
// change reaches all of them.
TEST(PageAllocatorTest, PacksBlocksMapsChunksAndReleasesThem) {
    BaseCodeCpu cpu;
    PageAllocator pages(cpu);
    pages.init(PageAllocator::flag_read | PageAllocator::flag_write, 0, 0, 8192);
    const uint32_t a = pages.allocate(3, 2);
    const uint32_t b = pages.allocate(5, 2);
    ASSERT_NE(a, 0u);
    EXPECT_EQ(b, a + 4);  // rounded up to the alignment
    EXPECT_EQ(pages.chunk_count(), 1u);
    const uint32_t big = pages.allocate(20000, 2);  // does not fit: a new chunk
    ASSERT_NE(big, 0u);
    EXPECT_EQ(pages.chunk_count(), 2u);
    EXPECT_TRUE(cpu.writable(big, 20000));
    // The blocks of 3 and 5 bytes take 4 + 6 = 10, and 10 + 8000 still fits into 8192.
    EXPECT_EQ(pages.allocate(8000, 2), a + 10);  // the first chunk still has room
    EXPECT_EQ(pages.allocate(1, 8192), 0u);      // alignment beyond a page is refused

    pages.protect(PageAllocator::flag_exec);
    // Asking for execution alone also grants reading, so locked code can still be inspected.
    EXPECT_EQ(PageAllocator::system_protection(PageAllocator::flag_exec),
              BaseCodeCpu::prot_read | BaseCodeCpu::prot_exec);
    EXPECT_TRUE(cpu.readable(a, 4));
    EXPECT_FALSE(cpu.writable(a, 4));
    EXPECT_FALSE(cpu.writable(big, 4));
    // A chunk made after the switch gets the current protection.
    const uint32_t late = pages.allocate(10000, 2);
    EXPECT_FALSE(cpu.writable(late, 4));

    pages.release_all();
    EXPECT_EQ(pages.chunk_count(), 0u);
    EXPECT_FALSE(cpu.readable(a, 4));
    EXPECT_FALSE(cpu.readable(big, 4));
}

// With a buffer given by the caller there is no second chunk to turn to, and protect() leaves the
// buffer writable.
TEST(PageAllocatorTest, FixedBufferIsNeverGrownAndIsZeroedOnRelease) {
    BaseCodeCpu cpu;
    PageAllocator pages(cpu);
    const uint32_t buffer = cpu.heap().allocate(64);
    pages.init(PageAllocator::flag_read | PageAllocator::flag_write, buffer, 64);
    const uint32_t a = pages.allocate(60, 2);
    EXPECT_EQ(a, buffer);
    BaseCodeCpu::host_ptr(a)[0] = 0x55;
    // 60 + 8 is more than the 64 bytes of the buffer.
    EXPECT_EQ(pages.allocate(8, 2), 0u);
    pages.protect(PageAllocator::flag_exec);
    EXPECT_TRUE(cpu.writable(buffer, 64));
    pages.release_all();
    EXPECT_EQ(BaseCodeCpu::host_ptr(buffer)[0], 0);
    // After release_all() the buffer is used from its start again, without another init().
    EXPECT_EQ(pages.allocate(60, 2), buffer);
}

// A request of 2 MiB cannot fit a code zone of 1 MiB. The failure must not use up the zone: 512
// KiB are still available afterwards.
TEST(PageAllocatorTest, CodeZoneExhaustionGivesNull) {
    BaseCodeCpu::Options options;
    options.code_size = 1 << 20;
    options.heap_size = 1 << 20;
    BaseCodeCpu cpu(options);
    PageAllocator pages(cpu);
    pages.init(PageAllocator::flag_read | PageAllocator::flag_write);
    EXPECT_EQ(pages.allocate(2u << 20, 2), 0u);
    EXPECT_NE(pages.allocate(1u << 19, 2), 0u);
}

}  // namespace
