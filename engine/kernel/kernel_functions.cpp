/*
 * Gives base code the names it links against: install() binds each row of kExports either to an
 * address inside the page or to a host function. A guest call passes the owner check where its row
 * asks for it, then a function here takes its arguments from GuestArgs and works on the page's
 * files, on disk sectors or on guest memory. State lives in the page fields and KernelData, so a
 * fresh Fn per call is enough. Failed writes are gathered as a bit in the page's result flags. The
 * page needs its guest address before install() runs.
 */
#include "kernel/kernel_functions.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "files/disk_io.h"
#include "files/file_layer.h"
#include "files/temp_files.h"
#include "kernel/archives.h"
#include "kernel/base_work.h"
#include "kernel/cached_file.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_callback.h"
#include "kernel/file_access.h"
#include "runtime/guest_printf.h"

namespace qivkernel {

namespace po = page_offset;

namespace {

constexpr uint32_t kWriteGuardLimit = 0xA00000;
constexpr size_t kPrintfMax = 511;
constexpr uint32_t kMaxNewBlock = 64u << 20;
constexpr uint32_t kSectorBytes = 512;
constexpr uint8_t kSectorTypeMasterBoot = 16;
constexpr uint32_t kAnswerSkipName = 17;

// What the kernel functions share: the kernel object, its page and the
// checks of their arguments.
class Fn {
public:
    explicit Fn(CBaseWork& k) : k_(k), page_(k.page()) {}

    void add_rflags(uint32_t bits) { page_.set_u32(po::kRFlags, page_.u32(po::kRFlags) | bits); }
    CachedFile* file(uint32_t offset) { return k_.page_file(offset); }
    KernelData& data() { return k_.data(); }

    // The guard that would stop writes when the temporary folder runs out of
    // room asks the free-space query after every 10 MiB; this platform's query
    // gives no answer, so the counter simply starts again and the write goes on.
    void write_space_guard(uint32_t count) {
        k_.write_guard += count;
        if (k_.write_guard > kWriteGuardLimit) k_.write_guard = 0;
    }

    uint32_t seek(CachedFile* f, int32_t offset, int origin) {
        if (f == nullptr) return 0;
        const int64_t pos = CachedFile::seek(f, offset, origin);
        return pos < 0 ? 0 : static_cast<uint32_t>(pos);
    }

    uint32_t read(const GuestArgs& a, CachedFile* f, uint32_t buffer, uint32_t count) {
        // Both tests come before the guest buffer is resolved, so an empty read does not touch the
        // address. A read uses write_span because the kernel stores into guest memory.
        if (count == 0 || f == nullptr) return 0;
        uint8_t* out = a.cpu().write_span(buffer, count);
        uint32_t n = 0;
        return CachedFile::read(f, out, count, &n) ? n : 0;
    }

    uint32_t write(const GuestArgs& a, CachedFile* f, uint32_t buffer, uint32_t count) {
        const uint8_t* in = count == 0 ? nullptr : a.cpu().read_span(buffer, count);
        write_space_guard(count);
        uint32_t n = 0;
        if (f == nullptr || !CachedFile::write(f, in, count, &n)) {
            add_rflags(kRFlagWriteFailed);
            return n;
        }
        return n;
    }

    CachedFile* s_file(bool create) {
        CachedFile* f = file(po::kSFile);
        // The page field is only a copy of the token; KernelData holds the one that survives a
        // cleared page. Looking it up in the file table first makes sure it still names an open
        // file before it is put back.
        if (f == nullptr && data().files.get(data().s_file_token) != nullptr) {
            // The page was cleared since: the store lives on in the same file.
            page_.set_u32(po::kSFile, data().s_file_token);
            f = file(po::kSFile);
        }
        // Only a save passes create; a load from a store that does not exist gets null instead of
        // an empty new file.
        if (f != nullptr || !create) return f;
        char name[512];
        f = create_kernel_temp(data().temp_folder_path(), name, sizeof name);
        if (f == nullptr) return nullptr;
        page_.set_u32(po::kSFile, data().files.add(f));
        data().s_file_token = page_.u32(po::kSFile);
        std::memcpy(data().s_file_name, name, sizeof name);
        return f;
    }

    CBaseWork& k_;
    EnginePage& page_;
};

uint32_t rotate(CBaseWork& k, uint8_t flag) {
    // The stop and disk-full marks are read after the send, so a host that sets one while
    // answering is heeded in the same call.
    kernel_send(flag != 0 ? msg::kYield : msg::kDone, k.page_object());
    const KernelData& d = k.data();
    return d.stop != 0 || d.disk_full != 0 ? 1 : 0;
}

int rotate_for_copy(void* kernel, int flag) {
    return static_cast<int>(rotate(*static_cast<CBaseWork*>(kernel), static_cast<uint8_t>(flag)));
}

// The built-in sector images: a master boot record with an empty partition
// table and a FAT16 boot record whose OEM name is "MSWIN4.0".
void fill_master_boot(uint8_t* s) {
    static const uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x8B, 0xF4,
                                   0x50, 0x07, 0x50, 0x1F, 0xFB, 0xFC, 0xBF, 0x00, 0x06, 0xB9,
                                   0x00, 0x01, 0xF2, 0xA5, 0xEA, 0x1D, 0x06, 0x00, 0x00};
    std::memset(s, 0, kSectorBytes);
    std::memcpy(s, code, sizeof code);
    s[510] = 0x55;
    s[511] = 0xAA;
}

void fill_fat16_boot(uint8_t* s) {
    std::memset(s, 0, kSectorBytes);
    const uint8_t jump[] = {0xEB, 0x3C, 0x90};
    std::memcpy(s, jump, 3);
    std::memcpy(s + 3, "MSWIN4.0", 8);
    auto put16 = [s](int at, uint16_t v) {
        s[at] = static_cast<uint8_t>(v);
        s[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    auto put32 = [s](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // These numbers have to agree with each other. 204800 sectors less 1 reserved, 400 for the two
    // FATs and 32 for the 512 root entries leave 204367, which makes 51091 clusters of 4. That
    // lies in the FAT16 range, and 200 FAT sectors hold 51200 two-byte entries, enough for them.
    put16(11, 512);     // bytes per sector
    s[13] = 4;          // sectors per cluster
    put16(14, 1);       // reserved sectors
    s[16] = 2;          // FATs
    put16(17, 512);     // root entries
    put16(19, 0);       // small total (see big total)
    s[21] = 0xF8;       // fixed disk
    put16(22, 200);     // sectors per FAT
    put16(24, 63);      // sectors per track
    put16(26, 255);     // heads
    put32(28, 63);      // hidden sectors
    put32(32, 204800);  // total sectors
    s[36] = 0x80;       // drive
    s[38] = 0x29;       // extended signature
    put32(39, 0x12345678);
    std::memcpy(s + 43, "NO NAME    ", 11);
    std::memcpy(s + 54, "FAT16   ", 8);
    s[510] = 0x55;
    s[511] = 0xAA;
}

uint32_t sector_span(uint16_t count) {
    const uint32_t size = qivio::selected_disk_geometry().sector_size;
    // 512 bytes is the floor, which also covers a geometry with size 0: 3 sectors then give 1536
    // bytes, and 12288 with 4096-byte sectors.
    return uint32_t{count} * std::max(kSectorBytes, size);
}

// --- the kernel functions, one per export ------------------------------------------
//
// Those of the table marked "owner" run only after their first argument was
// found to be the token of `_Area_Owner`.

uint32_t fn_printf(CBaseWork&, const GuestArgs& a) {
    const std::string text = format_guest_printf(a, 0, kPrintfMax);
    kernel_send(msg::kPrint, text.c_str());
    return static_cast<uint32_t>(text.size());
}

uint32_t fn_check_sum(CBaseWork&, const GuestArgs& a) {
    const uint32_t count = a.arg(1);
    if (count == 0) return 0u;
    return CalcSum(a.cpu().read_span(a.arg(0), count), count);
}

uint32_t fn_do_jump(CBaseWork& k, const GuestArgs& a) {
    if (k.jump_search != nullptr) return k.jump_search(k, a.arg(1));
    kernel_yield();
    return 0;
}

// --- files of the page

// `__Read` takes a 32-bit count, `__P_Read` and `__V_Read` a 16-bit one.
template <uint32_t kFile, bool kShortCount>
uint32_t fn_read(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    // The short form drops the high half of the argument: 0x10010 asks for 16 bytes. kFile is the
    // page offset of a token field, so one body serves several files.
    const uint32_t count = kShortCount ? (a.arg(2) & 0xFFFF) : a.arg(2);
    return f.read(a, f.file(kFile), a.arg(1), count);
}

template <uint32_t kFile, bool kShortCount>
uint32_t fn_write(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    const uint32_t count = kShortCount ? (a.arg(2) & 0xFFFF) : a.arg(2);
    CachedFile* file = f.file(kFile);
    // The end of the write is computed in 64 bits, so a position near 4 GiB plus the count does
    // not wrap below the limit. A missing file counts as position 0 and ends with the write-failed
    // flag on either path.
    const int64_t position = file != nullptr ? CachedFile::tell(file) : 0;
    if (position >= 0 &&
        !output_write_allowed(k, f.page_.u32(kFile), static_cast<uint64_t>(position) + count)) {
        // An unpacked or extracted object may not grow without bound.
        f.add_rflags(kRFlagWriteFailed);
        return 0;
    }
    return f.write(a, file, a.arg(1), count);
}

uint32_t fn_seek(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    return f.seek(f.file(po::kCurrentFile), static_cast<int32_t>(a.arg(1)), 0);
}

template <uint32_t kFile>
uint32_t fn_seek_from(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    return f.seek(f.file(kFile), static_cast<int32_t>(a.arg(1)), static_cast<int>(a.arg(2)));
}

uint32_t fn_change_size(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    CachedFile* file = f.file(po::kCurrentFile);
    int ok = 0;
    // The end is set at the current position, so the seek has to succeed first.
    if (file != nullptr && CachedFile::seek(file, a.arg(1), 0) >= 0) ok = CachedFile::set_end(file);
    if (!ok) f.add_rflags(kRFlagWriteFailed);
    return static_cast<uint32_t>(ok);
}

uint32_t fn_copy_p_file(CBaseWork& k, const GuestArgs&) {
    Fn f(k);
    CachedFile* to = f.file(po::kCurrentFile);
    CachedFile* from = f.file(po::kPFile);
    const int64_t n =
        to != nullptr && from != nullptr ? cached_file_copy(to, from, rotate_for_copy, &k) : -1;
    if (n < 0) {
        f.add_rflags(kRFlagWriteFailed);
        return 1;
    }
    return 0;
}

// --- the S file: a stack of blocks, each followed by its length

uint32_t fn_s_save(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    const uint32_t length = a.arg(2);
    const uint8_t* in = length == 0 ? nullptr : a.cpu().read_span(a.arg(1), length);
    CachedFile* s = f.s_file(true);
    if (s == nullptr) {
        f.add_rflags(kRFlagWriteFailed);
        return 0;
    }
    if (length == 0) return 0;
    uint8_t tail[4];
    // The length goes behind the data so that a load can find the newest block from the end of the
    // file. Saving 10 bytes adds 14: the data, then 0A 00 00 00.
    for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(length >> (8 * i));
    uint32_t n = 0;
    if (CachedFile::seek(s, 0, 2) < 0 || !CachedFile::write(s, in, length, &n) ||
        !CachedFile::write(s, tail, 4, &n)) {
        f.add_rflags(kRFlagWriteFailed);
    }
    return length;
}

uint32_t fn_s_load(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    CachedFile* s = f.s_file(false);
    if (s == nullptr) return 0;
    const int64_t size = CachedFile::size(s);
    if (size <= 4) return 0;
    uint8_t tail[4];
    uint32_t n = 0;
    if (CachedFile::seek(s, size - 4, 0) < 0 || !CachedFile::read(s, tail, 4, &n) || n != 4)
        return 0;
    const uint32_t length = static_cast<uint32_t>(tail[0]) | (tail[1] << 8) | (tail[2] << 16) |
                            (static_cast<uint32_t>(tail[3]) << 24);
    if (length == 0 || length > size - 4) return 0;
    uint8_t* out = a.cpu().write_span(a.arg(1), length);
    // After saves of 10 and 6 bytes the file holds 24. The tail at 20 says 6, so the block starts
    // at 14, and the cut leaves 14 bytes whose last four are the tail of the first block.
    const int64_t start = size - 4 - length;
    if (CachedFile::seek(s, start, 0) < 0 || !CachedFile::read(s, out, length, &n) || n != length)
        return 0;
    // The read moved the position up to the tail, so it goes back before the cut. Cutting comes
    // last: a read that fails leaves the stack as it was.
    CachedFile::seek(s, start, 0);
    CachedFile::set_end(s);
    return length;
}

// --- sectors

// Reads or writes `count` sectors at `buffer`; a failed read leaves zeros,
// and a failed read of the first sector (`first`) marks the entry.
uint32_t sector_transfer(Fn& f, const GuestArgs& a, bool write, uint16_t count, uint32_t buffer,
                         bool first, int (*read_fn)(const GuestArgs&, uint8_t*),
                         int (*write_fn)(const GuestArgs&, const uint8_t*)) {
    kernel_send(msg::kYield, f.k_.page_object());
    // The two function pointers get no count; they decode it from the same guest arguments. The
    // count passed in must match theirs, or the span and the transfer would differ in length.
    const uint32_t span = sector_span(count);
    if (write) {
        const int ok = write_fn(a, a.cpu().read_span(buffer, span));
        if (!ok) f.add_rflags(kRFlagWriteFailed);
        return static_cast<uint32_t>(ok);
    }
    uint8_t* out = a.cpu().write_span(buffer, span);
    if (read_fn(a, out)) return 1;
    std::memset(out, 0, uint32_t{count} * kSectorBytes);
    if (first) f.add_rflags(kRFlagWriteFailed);
    return 0;
}

// (owner, drive, cx, dh, count, buffer)
template <bool kWrite>
uint32_t fn_sectors_chs(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    // In the BIOS packing, cx 1 with dh 0 means cylinder 0, sector 1, head 0: the first sector of
    // the drive.
    const uint16_t cx = static_cast<uint16_t>(a.arg(2));
    const uint8_t dh = static_cast<uint8_t>(a.arg(3));
    return sector_transfer(
        f, a, kWrite, static_cast<uint16_t>(a.arg(4)), a.arg(5), cx == 1 && dh == 0,
        [](const GuestArgs& g, uint8_t* out) {
            return qivio::disk_read_chs(
                static_cast<uint8_t>(g.arg(1)), static_cast<uint16_t>(g.arg(2)),
                static_cast<uint8_t>(g.arg(3)), static_cast<uint16_t>(g.arg(4)), out);
        },
        [](const GuestArgs& g, const uint8_t* in) {
            return qivio::disk_write_chs(
                static_cast<uint8_t>(g.arg(1)), static_cast<uint16_t>(g.arg(2)),
                static_cast<uint8_t>(g.arg(3)), static_cast<uint16_t>(g.arg(4)), in);
        });
}

// (owner, drive, sector, count, buffer)
template <bool kWrite>
uint32_t fn_sectors_lba(CBaseWork& k, const GuestArgs& a) {
    Fn f(k);
    // Sectors count from 0 here, so argument 2 equal to 0 is the first one. Count and buffer sit
    // one argument earlier than in the CHS form.
    return sector_transfer(
        f, a, kWrite, static_cast<uint16_t>(a.arg(3)), a.arg(4), a.arg(2) == 0,
        [](const GuestArgs& g, uint8_t* out) {
            return qivio::disk_read_lba(static_cast<uint8_t>(g.arg(1)), g.arg(2),
                                        static_cast<uint16_t>(g.arg(3)), out);
        },
        [](const GuestArgs& g, const uint8_t* in) {
            return qivio::disk_write_lba(static_cast<uint8_t>(g.arg(1)), g.arg(2),
                                         static_cast<uint16_t>(g.arg(3)), in);
        });
}

// --- archives and volumes

uint32_t fn_check_ext(CBaseWork& k, const GuestArgs&) {
    Fn f(k);
    // A result of 1 accepts the entry and 0 skips it. Three host messages and the name test can
    // each refuse: a nonzero answer does so in the first two messages, but in the last one only
    // kAnswerSkipName does.
    if (kernel_send(msg::kEntryExtracted, &f.page_) != 0) return 0;
    ScanObject* record = k.page_object();
    if (record != nullptr) {
        const uint32_t saved = record->finding_name;
        // The record lends its finding_name to carry the entry's guest address for one message. It
        // is restored before the answer is tested, so both outcomes leave the record as it was.
        record->finding_name = k.page_address() + po::kZipName;
        const uint32_t answer = kernel_send(msg::kEntryName, record);
        record->finding_name = saved;
        if (answer != 0) return 0;
    }
    char* zip = reinterpret_cast<char*>(f.page_.at(po::kZipName));
    // The loop and strrchr below run to a terminator, and base code can fill all 512 bytes of the
    // field.
    zip[po::kZipNameSize - 1] = '\0';
    // The change is made in the page itself, so base code sees the slashes too. The name test gets
    // the last part as the entry, the host the whole path: "docs\a.txt" in object "x.zip" is
    // tested as "a.txt" and reported as "x.zip/docs/a.txt".
    for (char* p = zip; *p != '\0'; ++p) {
        if (*p == '\\') *p = '/';
    }
    const char* slash = std::strrchr(zip, '/');
    const char* entry = slash != nullptr ? slash + 1 : zip;
    const std::string object_name =
        record != nullptr ? std::string(record->name, strnlen(record->name, kObjectNameSize)) : "";
    const uint32_t options = record != nullptr ? record->options : 0;
    if (!name_selected(entry, object_name.c_str(), options, k.exclusion_masks(),
                       k.program_masks())) {
        return 0;
    }
    const std::string text = object_name + "/" + zip;
    if (kernel_send(msg::kObjectName, text.c_str()) == kAnswerSkipName) return 0;
    return 1;
}

uint32_t fn_rotate(CBaseWork& k, const GuestArgs& a) {
    return rotate(k, static_cast<uint8_t>(a.arg(1)));
}

uint32_t fn_next_volume(CBaseWork& k, const GuestArgs&) {
    Fn f(k);
    ScanObject* record = k.page_object();
    if (record != nullptr && record->archive_depth > 0) return 0;
    char* full = reinterpret_cast<char*>(f.page_.at(po::kFullName));
    full[po::kFullNameSize - 1] = '\0';
    // The new volume is opened before anything is changed, so a missing one leaves the previous
    // file, the page and the record in place.
    CachedFile* next = CachedFile::open(full, qivio::kAccessRead, kShareAll, nullptr,
                                        qivio::kDispOpenExisting, 0, nullptr);
    if (next == nullptr) return 0;
    // Answer 0 closes the previous volume and drops its token; another answer leaves it open in
    // the file table, though the page then names the new one.
    if (kernel_send(msg::kNextVolume, nullptr) == 0) {
        const uint32_t previous = f.page_.u32(po::kPFile);
        if (CachedFile* p = f.data().files.get(previous)) {
            CachedFile::close(p);
            f.data().files.remove(previous);
        }
    }
    f.page_.set_u32(po::kPFile, f.data().files.add(next));
    const int64_t length = CachedFile::size(next);
    f.page_.set_u32(po::kFileLength, length < 0 ? 0 : static_cast<uint32_t>(length));
    if (record != nullptr) {
        std::strncpy(record->name, full, kObjectNameSize - 1);
        record->name[kObjectNameSize - 1] = '\0';
    }
    return 1;
}

// --- memory

uint32_t fn_new(CBaseWork& k, const GuestArgs& a) {
    const int32_t size = static_cast<int32_t>(a.arg(0));
    if (size < 0 || static_cast<uint32_t>(size) > kMaxNewBlock) return 0;
    // The size is kept in the four bytes ahead of what base code gets: _New(100) takes 104 bytes,
    // and a block at 0x5000 is returned as 0x5004. A size of 0 still yields an address of its own.
    const uint32_t block = k.guest_alloc(static_cast<uint32_t>(size) + 4, false);
    if (block == 0) return 0;
    a.cpu().write_u32(block, static_cast<uint32_t>(size));
    k.data().new_blocks.push_back(block);
    return block + 4;
}

uint32_t fn_delete(CBaseWork& k, const GuestArgs& a) {
    const uint32_t user = a.arg(0);
    if (user < 4) return 0;
    auto& blocks = k.data().new_blocks;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        // Only an address that fn_new handed out and that is still listed gets freed; an unknown
        // one or a second delete is ignored.
        if (*it + 4 == user) {
            k.guest_free(*it);
            // The base() of a reverse iterator points one past its element, so it is advanced
            // first: in {A, B, C} with it at B, it.base() is C and std::next(it).base() is B. The
            // erase invalidates the iterators, hence the break.
            blocks.erase(std::next(it).base());
            break;
        }
    }
    return 0;
}

uint32_t fn_get_sector_image(CBaseWork& k, const GuestArgs& a) {
    const uint8_t type = static_cast<uint8_t>(a.arg(0));
    // The type itself travels as the pointer value, so the host must not dereference it. A nonzero
    // answer is passed on unchanged; 0 falls back to a built-in image, asking for the master boot
    // one for type 16 alone.
    const uint32_t answer =
        kernel_send(msg::kSectorImage, reinterpret_cast<void*>(static_cast<uintptr_t>(type)));
    if (answer != 0) return answer;
    return k.sector_image(type == kSectorTypeMasterBoot);
}

// No real-mode memory image exists on this platform.
uint32_t fn_peek(CBaseWork&, const GuestArgs&) {
    return 0;
}

uint32_t fn_poke(CBaseWork&, const GuestArgs&) {
    return static_cast<uint32_t>(qivio::real_memory_poke());
}

uint32_t fn_save_pages(CBaseWork& k, const GuestArgs&) {
    ScanObject* record = k.page_object();
    const uint32_t saved = record != nullptr ? record->entry_number : 0;
    // The entry number carries the save counter for one message and is then put back. The counter
    // drops before the send: if it stands at 5, the host sees 5 now and 4 on the next call.
    if (record != nullptr) record->entry_number = static_cast<uint32_t>(k.save_pages);
    k.save_pages -= 1;
    EnginePage* page = &k.page();
    const uint32_t answer = kernel_send(msg::kSavePages, &page);
    if (record != nullptr) record->entry_number = saved;
    return answer;
}

constexpr bool kOwner = true;

}  // namespace

// Rows with a null function expose a page address; in the others -1 is a filler that install()
// does not use. _Printf, _Check_Sum, _New, _Delete and _Get_Sector_Image cannot be owner rows,
// because their first argument is already data.
const ExportInfo kExports[kExportCount] = {
    {"_Header", po::kHeader},
    {"_Page_C", po::kPageC},
    {"_Page_A", po::kPageA},
    {"_Page_B", po::kPageB},
    {"_Page_E", po::kPageE},
    {"_Full_Name", po::kFullName},
    {"_Name", po::kName},
    {"_Ext", po::kExt},
    {"_Zip_Name", po::kZipName},
    {"_Object_Type", po::kObjectType},
    {"_Sub_Type", po::kSubType},
    {"_Disk", po::kDisk},
    {"_Drive", po::kDrive},
    {"_RFlags", po::kRFlags},
    {"_File_Length", po::kFileLength},
    {"_Area_Owner", po::kAreaOwner},
    {"_Printf", -1, fn_printf},
    {"_Check_Sum", -1, fn_check_sum},
    {"__DoJump", -1, fn_do_jump, kOwner},
    {"__Read", -1, fn_read<po::kCurrentFile, false>, kOwner},
    {"__Write", -1, fn_write<po::kCurrentFile, false>, kOwner},
    {"__Seek", -1, fn_seek, kOwner},
    {"__Ch_Size", -1, fn_change_size, kOwner},
    {"__Read_13", -1, fn_sectors_chs<false>, kOwner},
    {"__Write_13", -1, fn_sectors_chs<true>, kOwner},
    {"__Read_25", -1, fn_sectors_lba<false>, kOwner},
    {"__Write_26", -1, fn_sectors_lba<true>, kOwner},
    {"__LSeek", -1, fn_seek_from<po::kCurrentFile>, kOwner},
    {"__Copy_P_File", -1, fn_copy_p_file, kOwner},
    {"__P_Read", -1, fn_read<po::kPFile, true>, kOwner},
    {"__P_Seek", -1, fn_seek_from<po::kPFile>, kOwner},
    {"__V_Read", -1, fn_read<po::kVFile, true>, kOwner},
    {"__V_Write", -1, fn_write<po::kVFile, true>, kOwner},
    {"__V_Seek", -1, fn_seek_from<po::kVFile>, kOwner},
    {"__S_Save", -1, fn_s_save, kOwner},
    {"__S_Load", -1, fn_s_load, kOwner},
    {"__CheckExt", -1, fn_check_ext, kOwner},
    {"__Rotate", -1, fn_rotate, kOwner},
    {"__NextVolume", -1, fn_next_volume, kOwner},
    {"_New", -1, fn_new},
    {"_Delete", -1, fn_delete},
    {"_P_N", po::kPartNumber},
    {"_AFlags", po::kAFlags},
    {"_Disk_Max_CX", po::kDiskMaxCX},
    {"_Disk_Max_DH", po::kDiskMaxDH},
    {"_Get_Sector_Image", -1, fn_get_sector_image},
    {"_Peek", -1, fn_peek},
    {"_Poke", -1, fn_poke},
    {"_SavePages", -1, fn_save_pages, kOwner},
};

uint32_t kernel_yield() {
    return kernel_send(msg::kYield, nullptr);
}

void KernelFunctions::install(CBaseWork& k) {
    BaseCodeCpu& cpu = k.cpu();
    k.dummy_addr_ = cpu.add_host_function("dummy", [](const GuestArgs&) { return 0u; });
    k.psw_register_addr_ = cpu.add_host_function("PswRegister", [](const GuestArgs& a) {
        const std::string text = a.cpu().read_cstring(a.arg(0), 511);
        return kernel_send(msg::kPassword, text.c_str());
    });

    k.mbr_image_ = k.guest_alloc(kSectorBytes);
    k.boot_image_ = k.guest_alloc(kSectorBytes);
    if (k.mbr_image_ != 0) fill_master_boot(BaseCodeCpu::host_ptr(k.mbr_image_));
    if (k.boot_image_ != 0) fill_fat16_boot(BaseCodeCpu::host_ptr(k.boot_image_));

    for (const ExportInfo& e : kExports) {
        uint32_t address = 0;
        if (e.function == nullptr) {
            // Base code works on this address directly, so the page must not move after
            // installation.
            address = k.page_address() + static_cast<uint32_t>(e.page_offset);
        } else {
            // The row is copied into the closure, but the kernel object is held by reference and
            // must outlive the base code that can call it.
            address = cpu.add_host_function(e.name, [&k, e](const GuestArgs& a) {
                // A call made with another token answers 0 and does not reach the function.
                if (e.owner && a.arg(0) != k.owner_token()) return 0u;
                return e.function(k, a);
            });
        }
        name_table_add(k.names(), e.name, address, nullptr, 0);
    }
}

}  // namespace qivkernel
