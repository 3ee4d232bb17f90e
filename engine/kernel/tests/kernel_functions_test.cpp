// The base-code interface seen from base code: small NASM modules
// (tools/modules/kernel_*.asm) call the kernel functions on the current, P,
// V and S files and on guest memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "files/disk_io.h"
#include "kernel/base_work.h"
#include "kernel/cached_file.h"
#include "kernel/engine_api.h"
#include "kernel/kernel_functions.h"
#include "kernel_test_support.h"

namespace qivkernel {
namespace {

namespace po = page_offset;
using qivtest::TempDir;
using testing::find_name;
using testing::generate_folder;
using testing::Kernel;
using testing::MessageLog;
using testing::read_file;
using testing::write_file;

// Each test runs small base-code functions by name through call() and checks their result, the
// page, the message log and the files on disk. Base code takes 32-bit values only, so buffers go
// in as guest addresses (from at() or guest_alloc) and open files as tokens stored in page fields.
class KernelFunctionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        generate_folder(dir_, R"({"sets": {"ovu.set": {"lines": ["io.avc"]}},
      "bases": {"io.avc": {"blocks": [{"type": "modules", "kind": 4, "modules": ["kernel_file_io", "kernel_psw"]}]}}})");
        ASSERT_TRUE(kernel_.ok);
        ASSERT_EQ(engine_load_bases(dir_.file("ovu.set").c_str()), 1);
        // Whatever was logged while the kernel started and loaded its bases is dropped, so counts
        // in a test cover only its own calls.
        log_.messages.clear();
    }
    // Closes what attach() opened. close_all() empties the list, so a file closed there is not
    // closed a second time here; a file the kernel opens by itself is not in the list and is the
    // test's own business.
    void TearDown() override {
        for (CachedFile* f : opened_) CachedFile::close(f);
    }

    CBaseWork& k() { return *kernel_; }
    EnginePage& page() { return k().page(); }
    // The guest address of a page byte, for arguments of base code. The host pointer to the same
    // byte is page().at(offset); the two are not interchangeable.
    uint32_t at(uint32_t offset) { return k().page_address() + offset; }

    uint32_t call(const char* name, std::initializer_list<uint32_t> args) {
        const uint32_t address = find_name(k(), name);
        // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a
        // function with a result. A missing name is therefore reported and the call still goes on
        // with address 0.
        EXPECT_NE(address, 0u) << name;
        return k().call_base(address, std::span<const uint32_t>(args.begin(), args.size()));
    }

    // Opens a file with the given contents and puts its token in a page field.
    CachedFile* attach(uint32_t field, const std::string& name, const std::string& contents) {
        write_file(dir_.file(name), contents);
        CachedFile* f =
            CachedFile::open(dir_.file(name).c_str(), 0xC0000000u, 1, nullptr, 3, 0, nullptr);
        EXPECT_NE(f, nullptr);
        opened_.push_back(f);
        // The page gets the token from the file table, not the pointer. A token already in the
        // field is overwritten, but stays in the table.
        page().set_u32(field, bdata()->files.add(f));
        return f;
    }
    // Called before a test reads a file back from disk, so that the cached file is closed and its
    // writes can be seen there. The page fields keep their old tokens.
    void close_all() {
        for (CachedFile* f : opened_) CachedFile::close(f);
        opened_.clear();
    }
    // Takes exactly n bytes, zeros included, so the field needs no terminator.
    std::string page_bytes(uint32_t offset, size_t n) {
        return std::string(reinterpret_cast<const char*>(page().at(offset)), n);
    }
    // Copies no terminating zero and does not check the size of the field. Where the kernel reads
    // a C string, the caller appends '\0' itself.
    void put_page(uint32_t offset, const std::string& s) {
        std::memcpy(page().at(offset), s.data(), s.size());
    }

    // Members are destroyed in reverse order, so the kernel goes before the message log and before
    // the folder that holds its bases.
    TempDir dir_;
    MessageLog log_;
    Kernel kernel_;
    std::vector<CachedFile*> opened_;
};

TEST_F(KernelFunctionsTest, CurrentFileReadSeekWriteAndResize) {
    const std::string text = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    attach(po::kCurrentFile, "current.bin", text);
    EXPECT_EQ(call("_KtSeek", {10}), 10u);
    EXPECT_EQ(call("_KtRead", {at(po::kPageA), 5}), 5u);
    EXPECT_EQ(page_bytes(po::kPageA, 5), "ABCDE");
    EXPECT_EQ(call("_KtSeek", {static_cast<uint32_t>(-3)}), 0u);  // refused, position stays
    EXPECT_EQ(call("_KtRead", {at(po::kPageA), 2}), 2u);
    EXPECT_EQ(page_bytes(po::kPageA, 2), "FG");
    // Origin 2 counts from the end: the text has 62 bytes, so -4 gives position 58.
    EXPECT_EQ(call("_KtLSeek", {static_cast<uint32_t>(-4), 2}), text.size() - 4);
    EXPECT_EQ(call("_KtRead", {at(po::kPageA), 100}), 4u);  // clipped at the end
    EXPECT_EQ(page_bytes(po::kPageA, 4), "wxyz");

    put_page(po::kPageE, "xyz");
    EXPECT_EQ(call("_KtLSeek", {2, 0}), 2u);
    EXPECT_EQ(call("_KtWrite", {at(po::kPageE), 3}), 3u);
    // The three bytes written at 2 replace "234", and the cut to 20 bytes leaves ten digits' worth
    // plus "ABCDEFGHIJ".
    EXPECT_EQ(call("_KtChSize", {20}), 1u);
    EXPECT_EQ(page().u32(po::kRFlags), 0u);
    close_all();
    EXPECT_EQ(read_file(dir_.file("current.bin")), "01xyz56789ABCDEFGHIJ");

    // Without a current file writes and resizes fail and say so in _RFlags.
    page().set_u32(po::kCurrentFile, kNoFile);
    EXPECT_EQ(call("_KtWrite", {at(po::kPageE), 3}), 0u);
    EXPECT_EQ(page().u32(po::kRFlags), kRFlagWriteFailed);
    // Cleared by hand so that the next check proves the resize raised the flag itself.
    page().set_u32(po::kRFlags, 0);
    EXPECT_EQ(call("_KtChSize", {0}), 0u);
    EXPECT_EQ(page().u32(po::kRFlags), kRFlagWriteFailed);
}

TEST_F(KernelFunctionsTest, VAndPFilesAndCopy) {
    attach(po::kVFile, "v.bin", "");
    attach(po::kPFile, "p.bin", "packed original bytes");
    attach(po::kCurrentFile, "out.bin", "something longer that will be replaced");
    put_page(po::kPageE, "abcd");
    EXPECT_EQ(call("_KtVWrite", {at(po::kPageE), 0x10004}), 4u);  // the count is 16-bit
    // Reading and writing share one position in the V file; after the write it stands at 4, so it
    // has to go back to 0 first.
    EXPECT_EQ(call("_KtVSeek", {0, 0}), 0u);
    EXPECT_EQ(call("_KtVRead", {at(po::kPageB), 4}), 4u);
    EXPECT_EQ(page_bytes(po::kPageB, 4), "abcd");
    EXPECT_EQ(call("_KtPSeek", {7, 0}), 7u);
    EXPECT_EQ(call("_KtPRead", {at(po::kPageB), 8}), 8u);
    EXPECT_EQ(page_bytes(po::kPageB, 8), "original");
    // Origin 1 counts from the current position. The read ended at 7 + 8 = 15, so -100 would land
    // at -85, before the start, and the answer is 0.
    EXPECT_EQ(call("_KtPSeek", {static_cast<uint32_t>(-100), 1}), 0u);

    // Here 0 means success and 1 failure, the reverse of _KtWrite and _KtChSize. The 21 bytes of
    // the P file replace a longer file, so the comparison below also shows that the old tail was
    // cut off.
    EXPECT_EQ(call("_KtCopyP", {}), 0u);
    EXPECT_GE(log_.count(msg::kDone), 1u);  // the copy's closing rotation
    close_all();
    EXPECT_EQ(read_file(dir_.file("out.bin")), "packed original bytes");
    EXPECT_EQ(read_file(dir_.file("v.bin")), "abcd");

    page().set_u32(po::kPFile, kNoFile);
    EXPECT_EQ(call("_KtCopyP", {}), 1u);
    EXPECT_EQ(page().u32(po::kRFlags), kRFlagWriteFailed);
}

// Each save pushes a block together with its length, and each load pops the newest one and returns
// that length. The test attaches no S file: the token found in the page at the end was put there
// by the kernel.
TEST_F(KernelFunctionsTest, SFileIsAStack) {
    const uint32_t buffer = k().guest_alloc(64);
    uint8_t* b = BaseCodeCpu::host_ptr(buffer);
    const char* blocks[] = {"first", "second block", "3"};
    for (const char* s : blocks) {
        std::memcpy(b, s, std::strlen(s));
        EXPECT_EQ(call("_KtSSave", {buffer, static_cast<uint32_t>(std::strlen(s))}),
                  std::strlen(s));
    }
    // An empty save leaves no block behind: the first load below still returns 1, the length of
    // "3".
    EXPECT_EQ(call("_KtSSave", {buffer, 0}), 0u);
    for (int i = 2; i >= 0; --i) {
        // The blocks were saved without a terminator, so the zeros make the loaded bytes a C
        // string and wipe the longer block loaded before.
        std::memset(b, 0, 64);
        EXPECT_EQ(call("_KtSLoad", {buffer}), std::strlen(blocks[i]));
        EXPECT_STREQ(reinterpret_cast<const char*>(b), blocks[i]);
    }
    EXPECT_EQ(call("_KtSLoad", {buffer}), 0u);
    EXPECT_NE(page().u32(po::kSFile), 0u);
    EXPECT_NE(page().u32(po::kSFile), kNoFile);
}

TEST_F(KernelFunctionsTest, BadArgumentsNeverReachHostMemory) {
    attach(po::kCurrentFile, "c.bin", "0123456789");
    EXPECT_THROW(call("_KtRead", {0x10, 4}), BaseCodeFault);
    // The range runs over the top of the 32-bit address space: 0xFFFFFF00 + 0x1000 wraps to 0xF00,
    // so a check that compares only the wrapped end would find a small, harmless-looking number.
    EXPECT_THROW(call("_KtSum", {0xFFFFFF00u, 0x1000}), BaseCodeFault);
    // A kernel object token other than _Area_Owner's is refused.
    EXPECT_EQ(call("_KtReadAs", {12345, at(po::kPageA), 4}), 0u);
    EXPECT_EQ(call("_KtReadAs", {k().owner_token(), at(po::kPageA), 4}), 4u);
    // The kernel object still works after a fault.
    EXPECT_EQ(call("_KtSeek", {3}), 3u);
}

TEST_F(KernelFunctionsTest, ChecksumNewAndDelete) {
    put_page(po::kPageC, "abcdef");
    // The first four bytes fold in with a shift of 8 and give 0x61030204 for "abcd"; later ones
    // use a shift of 1, giving 0xA3050669 after "e" and 0xE50F0ADD after "f", with the carry out
    // of bit 31 dropped.
    EXPECT_EQ(call("_KtSum", {at(po::kPageC), 6}), 0xE50F0ADDu);
    EXPECT_EQ(call("_KtSum", {at(po::kPageC), 0}), 0u);

    const uint32_t a = call("_KtNew", {100});
    const uint32_t b = call("_KtNew", {10});
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(bdata()->new_blocks.size(), 2u);
    // The requested size sits in the four bytes just before the address handed out.
    EXPECT_EQ(k().cpu().read_u32(a - 4), 100u);
    std::memset(BaseCodeCpu::host_ptr(a), 0x5A, 100);  // the block is usable
    call("_KtDelete", {at(po::kPageA)});               // not made by _New
    EXPECT_EQ(bdata()->new_blocks.size(), 2u);
    call("_KtDelete", {a});
    EXPECT_EQ(bdata()->new_blocks.size(), 1u);
    // The size is 0xFFFFFFFF, which would wrap to 3 once the four-byte size word is added. The
    // answer is 0 and not a tiny block.
    EXPECT_EQ(call("_KtNew", {static_cast<uint32_t>(-1)}), 0u);
}

TEST_F(KernelFunctionsTest, SectorImagesAndPeek) {
    const uint32_t mbr = call("_KtSectorImage", {16});
    const uint32_t boot = call("_KtSectorImage", {6});
    ASSERT_NE(mbr, 0u);
    ASSERT_NE(boot, 0u);
    EXPECT_NE(mbr, boot);
    // 0x55 0xAA in the last two bytes of a 512-byte sector is the usual boot signature, and a FAT
    // boot sector carries its eight-character system name at offset 3.
    EXPECT_EQ(BaseCodeCpu::host_ptr(mbr)[510], 0x55);
    EXPECT_EQ(BaseCodeCpu::host_ptr(mbr)[511], 0xAA);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(BaseCodeCpu::host_ptr(boot)) + 3, 8),
              "MSWIN4.0");
    // A nonzero answer of the host takes the place of the built-in image and is returned as it is.
    log_.answers[msg::kSectorImage] = 0x1234;
    EXPECT_EQ(call("_KtSectorImage", {16}), 0x1234u);
    EXPECT_EQ(call("_KtPeek", {0x40, 0x13}), 0u);
}

TEST_F(KernelFunctionsTest, SavePagesCountsDownAndRotateReportsStop) {
    ScanObject* object = engine_new_object();
    ASSERT_NE(object, nullptr);
    object->entry_number = 77;
    page().set_u32(po::kObject, k().cpu().guest_addr(object));
    EXPECT_EQ(k().save_pages, -1);  // each kernel object counts from -1
    std::vector<int32_t> numbers;
    // The counter reaches the host in entry_number of the current object, only for the time of the
    // message. That is why the hook collects it there, and why 77 must be back afterwards.
    log_.hook = [&](uint32_t code, void* arg) {
        if (code != msg::kSavePages) return;
        EXPECT_EQ(*static_cast<EnginePage**>(arg), &page());
        numbers.push_back(static_cast<int32_t>(object->entry_number));
    };
    log_.answers[msg::kSavePages] = 9;
    EXPECT_EQ(call("_KtSavePages", {}), 9u);
    EXPECT_EQ(call("_KtSavePages", {}), 9u);
    EXPECT_EQ(numbers, (std::vector<int32_t>{-1, -2}));
    EXPECT_EQ(object->entry_number, 77u);

    EXPECT_EQ(call("_KtRotate", {1}), 0u);
    engine_set_stop(1);
    EXPECT_EQ(call("_KtRotate", {0}), 1u);
    // The stop is set through a free function and not on this test's object, so it is taken back
    // before anything else runs.
    engine_set_stop(0);
    engine_free_object(object);
}

TEST_F(KernelFunctionsTest, PrintfAndPasswordRegister) {
    const uint32_t text = k().guest_alloc(32);
    std::strcpy(reinterpret_cast<char*>(BaseCodeCpu::host_ptr(text)), "x=%d y=%s");
    const uint32_t word = k().guest_alloc(8);
    std::strcpy(reinterpret_cast<char*>(BaseCodeCpu::host_ptr(word)), "ab");
    // Both the format and the %s argument are guest addresses, which the kernel has to translate.
    // The result is the length of "x=5 y=ab", 8, without the terminator.
    EXPECT_EQ(call("_KtPrintf3", {text, 5, word}), 8u);
    EXPECT_EQ(log_.texts(msg::kPrint), (std::vector<std::string>{"x=5 y=ab"}));

    EXPECT_NE(k().psw_address(), 0u);
    log_.answers[msg::kPassword] = 42;
    EXPECT_EQ(call("_KtPswRegister", {word}), 42u);
    EXPECT_EQ(log_.texts(msg::kPassword), (std::vector<std::string>{"ab"}));
}

TEST_F(KernelFunctionsTest, CheckExtBuildsTheEntryNameAndAppliesMasks) {
    ScanObject* object = engine_new_object();
    std::strcpy(object->name, "/srv/arch.zip");
    page().set_u32(po::kObject, k().cpu().guest_addr(object));
    put_page(po::kZipName, std::string("dir\\sub\\a.exe") + '\0');
    std::string during_525;
    log_.hook = [&](uint32_t code, void* arg) {
        if (code == msg::kEntryName) {
            const ScanObject* o = static_cast<const ScanObject*>(arg);
            during_525 = reinterpret_cast<const char*>(BaseCodeCpu::host_ptr(o->finding_name));
        }
    };
    // The full name is the object's name, a slash and the entry name with its backslashes turned
    // into slashes. The raw entry name is visible in finding_name only during the message, and the
    // field is 0 again after the call.
    EXPECT_EQ(call("_KtCheckExt", {}), 1u);
    EXPECT_EQ(during_525, "dir\\sub\\a.exe");
    EXPECT_EQ(object->finding_name, 0u);
    EXPECT_EQ(log_.texts(msg::kObjectName),
              (std::vector<std::string>{"/srv/arch.zip/dir/sub/a.exe"}));

    engine_add_exclude_mask("*.exe");
    // With this option the exclude mask decides. The mask stays registered for the rest of the
    // test, yet the last call with options 0x3 accepts the same name, so there it is not applied.
    object->options = 0x10;
    EXPECT_EQ(call("_KtCheckExt", {}), 0u);
    object->options = 0x3;  // program masks only: none matches
    EXPECT_EQ(call("_KtCheckExt", {}), 0u);
    engine_add_program_mask("a.EXE");  // the first character keeps its case
    EXPECT_EQ(call("_KtCheckExt", {}), 1u);
    log_.answers[msg::kObjectName] = 17;
    EXPECT_EQ(call("_KtCheckExt", {}), 0u);
    // This message comes before the one with the entry name: answered with 1, it ends the call
    // early, and so no kEntryName is logged.
    log_.answers[msg::kEntryExtracted] = 1;
    log_.messages.clear();
    EXPECT_EQ(call("_KtCheckExt", {}), 0u);
    EXPECT_EQ(log_.count(msg::kEntryName), 0u);
    engine_free_object(object);
}

TEST_F(KernelFunctionsTest, SectorReadsWithoutADeviceFail) {
    // A precondition: with a disk or image selected earlier in the same process, the reads below
    // could succeed.
    ASSERT_TRUE(qivio::selected_disk_path()[0] == '\0');
    // Filled with a nonzero value so that the zeros checked below can only come from the failed
    // read, which clears all it was asked for: 2 sectors of 512 bytes, hence offsets 0 and 1023.
    std::memset(page().at(po::kPageC), 0xEE, 1024);
    EXPECT_EQ(call("_KtRead13", {0x80, 1, 0, 2, at(po::kPageC)}), 0u);
    EXPECT_EQ(page().u8(po::kPageC), 0);
    EXPECT_EQ(page().u8(po::kPageC + 1023), 0);
    EXPECT_EQ(page().u32(po::kRFlags), kRFlagWriteFailed);
    page().set_u32(po::kRFlags, 0);
    // This read fails as well but leaves the flags alone, so a result of 0 does not imply a raised
    // flag.
    EXPECT_EQ(call("_KtRead13", {0x80, 2, 0, 1, at(po::kPageC)}), 0u);
    EXPECT_EQ(page().u32(po::kRFlags), 0u);
    EXPECT_EQ(call("_KtRead25", {0x80, 0, 1, at(po::kPageC)}), 0u);
    EXPECT_EQ(page().u32(po::kRFlags), kRFlagWriteFailed);
}

TEST_F(KernelFunctionsTest, SectorReadsFromASelectedImage) {
    std::string image(64 * 512, '\0');
    // Every byte of a sector holds the sector's number, 0 to 63, so one byte is enough to tell
    // which sector was read.
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i / 512);
    write_file(dir_.file("disk.img"), image);
    ASSERT_EQ(qivio::set_disk_image_path(dir_.file("disk.img").c_str()), 1);
    // Fallback geometry: 2 heads, 18 sectors; cylinder 1, head 0, sector 1 is sector 36.
    EXPECT_EQ(call("_KtRead13", {0x80, 0x0101, 0, 1, at(po::kPageC)}), 1u);
    EXPECT_EQ(page().u8(po::kPageC), 36);
    // This call takes a plain sector number counted from 0. Two sectors from 5 on put sector 6 at
    // offset 512 of the buffer.
    EXPECT_EQ(call("_KtRead25", {0x80, 5, 2, at(po::kPageC)}), 1u);
    EXPECT_EQ(page().u8(po::kPageC + 512), 6);
}

TEST_F(KernelFunctionsTest, FindEntryRunsTheStandardEntryPoints) {
    std::string contents(3000, '\0');
    for (size_t i = 0; i < contents.size(); ++i) contents[i] = static_cast<char>(i * 7);
    write_file(dir_.file("plain.bin"), contents);
    ScanObject* object = engine_new_object();
    // The name differs from the real path on purpose: the page's name fields must come from this
    // one, while the bytes come from the real file.
    std::strcpy(object->name, "/virtual/name.Ext");
    ASSERT_EQ(engine_object_set_real_path(object, dir_.file("plain.bin").c_str()), 1);
    EXPECT_EQ(engine_find_entry(object, 2), 0);
    EXPECT_EQ(page().u8(po::kSubType), 1);
    EXPECT_EQ(page().u32(po::kFileLength), 3000u);
    EXPECT_EQ(page_bytes(po::kHeader, 1024), contents.substr(0, 1024));
    EXPECT_EQ(page_bytes(po::kPageA, 1024), contents.substr(1024, 1024));
    // The file fills the header and page A with 1024 bytes each, which leaves 3000 - 2048 = 952
    // for page B.
    EXPECT_EQ(page_bytes(po::kPageB, 952), contents.substr(2048));
    // "/virtual/" is 9 characters long, so the name starts at 9; the extension pointer, at 13,
    // points at the dot and not behind it.
    EXPECT_EQ(page().u32(po::kName), at(po::kFullName) + 9);
    EXPECT_EQ(page().u32(po::kExt), at(po::kFullName) + 13);
    EXPECT_EQ(page().u32(po::kAreaOwner), k().owner_token());
    EXPECT_EQ(object->result, 0u);

    engine_object_set_real_path(object, dir_.file("missing.bin").c_str());
    EXPECT_EQ(engine_find_entry(object, 1), 1);
    EXPECT_EQ(object->result, 0x10000u);
    engine_free_object(object);
}

TEST_F(KernelFunctionsTest, StandardEntryPointsOfThePlainFileModule) {
    // These are called straight on the kernel object and not through call(), so they show the
    // answers it gives with no module function involved.
    EXPECT_EQ(k().is_program(), 1);
    EXPECT_EQ(k().do_std_jump(at(po::kPageC), 1, 2, 3, 4), 0u);
    const uint16_t parameters[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(k().cure_std_file(1, parameters), 5u);
    EXPECT_EQ(k().cure_std_sector(2, 0, 0, 0), 0u);
    EXPECT_EQ(k().get_arch_offs(), 0u);
    EXPECT_EQ(k().get_next_entry(), 0u);
}

TEST_F(KernelFunctionsTest, NextVolumeReplacesThePFile) {
    ScanObject* object = engine_new_object();
    std::strcpy(object->name, "vol1");
    page().set_u32(po::kObject, k().cpu().guest_addr(object));
    const uint32_t first = page().u32(po::kPFile);
    attach(po::kPFile, "vol1.bin", "first volume");
    const uint32_t previous = page().u32(po::kPFile);
    EXPECT_NE(previous, first);
    write_file(dir_.file("vol2.bin"), "the second volume");
    // The kernel takes the path of the next volume from this field, so it has to be set, with its
    // terminator, before the call.
    put_page(po::kFullName, dir_.file("vol2.bin") + '\0');

    object->archive_depth = 1;  // inside an archive: no volumes
    EXPECT_EQ(call("_KtNextVolume", {}), 0u);
    object->archive_depth = 0;
    log_.answers[msg::kNextVolume] = 1;  // keep the previous P file open
    EXPECT_EQ(call("_KtNextVolume", {}), 1u);
    EXPECT_NE(page().u32(po::kPFile), previous);
    // The old token still resolves because the host asked to keep the file. It is in opened_, so
    // TearDown closes it.
    EXPECT_NE(bdata()->files.get(previous), nullptr);
    EXPECT_EQ(page().u32(po::kFileLength), 17u);
    EXPECT_EQ(std::string(object->name), dir_.file("vol2.bin"));
    EXPECT_EQ(call("_KtPRead", {at(po::kPageB), 3}), 3u);
    EXPECT_EQ(page_bytes(po::kPageB, 3), "the");
    // The kernel opened this volume, so TearDown does not know it. The pointer is fetched through
    // the token first, since the token is removed right after.
    CachedFile::close(bdata()->files.get(page().u32(po::kPFile)));
    bdata()->files.remove(page().u32(po::kPFile));

    put_page(po::kFullName, dir_.file("missing.bin") + '\0');
    EXPECT_EQ(call("_KtNextVolume", {}), 0u);
    engine_free_object(object);
}

// A snapshot holds the page bytes and also the position of the P file, which lives outside the
// page: restoring must bring back both "before" and position 6.
TEST_F(KernelFunctionsTest, PageSnapshotsKeepThePFilePosition) {
    CachedFile* p = attach(po::kPFile, "p.bin", "0123456789");
    CachedFile::seek(p, 6, 0);
    put_page(po::kPageA, "before");
    uint8_t* snapshot = page_snapshot_take(&page());
    ASSERT_NE(snapshot, nullptr);
    put_page(po::kPageA, "after!");
    CachedFile::seek(p, 1, 0);
    page_snapshot_restore(&page(), snapshot);
    EXPECT_EQ(page_bytes(po::kPageA, 6), "before");
    EXPECT_EQ(CachedFile::tell(p), 6);
    page_snapshot_restore(nullptr, page_snapshot_take(&page()));  // only frees
}

}  // namespace
}  // namespace qivkernel
