// The engine kernel object `CBaseWork`, its process-wide data `bdata` and the
// bases it has loaded.
//
// One kernel object exists per process. It owns the emulator that runs the
// code modules of the bases (with the guest memory in which the page block,
// record tables and names blocks live), the name table base code is linked
// against, the loaded bases and the mask lists. Its private data block
// `bdata` and the state of the running check (CheckContext) belong to the
// object; engine_api.h keeps at most one object live for its entry points.
//
// Procedural like the rest of the kernel: nothing here throws on its own,
// but an exception thrown by the host's callback, or a fault of base code
// (BaseCodeFault), leaves the call that was running. Single-threaded; only
// the stop flag may be set from a signal handler.
#pragma once

#include <array>
#include <csignal>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kernel/base_file.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_page.h"
#include "kernel/mask_list.h"
#include "kernel/object_name.h"
#include "kernel/scan_object.h"
#include "runtime/base_code_cpu.h"
#include "runtime/link_module.h"
#include "runtime/name_table.h"
#include "runtime/page_allocator.h"

class CachedFile;

namespace qivkernel {

class CBaseWork;

// Open files of the kernel, as the 32-bit tokens that the page and the
// object record hold (base code cannot hold a host pointer). Token 0 and
// kNoFile stand for no file. The table does not own the files.
class FileTable {
public:
    uint32_t add(CachedFile* file);
    CachedFile* get(uint32_t token) const;
    void remove(uint32_t token);
    // The token of a file, or kNoFile.
    uint32_t find(const CachedFile* file) const;

private:
    std::vector<CachedFile*> slots_;
};

// The kernel's private data block (zeroed at construction).
struct KernelData {
    // The folder of the kernel's temporary files, empty at the start of
    // every object scan and looked up by temp_folder_path() when the scan
    // first makes one (most make none).
    char temp_folder[512];
    // Sums over the first 256 bytes of the header and pages A and B, as
    // they were when the search of an entry began.
    PrefixSums sums_header;
    PrefixSums sums_a;
    PrefixSums sums_b;
    struct LoadedBase* current_base;  // base whose records are being searched
    volatile std::sig_atomic_t stop;  // set by the host, polled by the kernel
    uint32_t disk_full;
    std::vector<uint32_t> new_blocks;  // guest blocks of `_New`, oldest first
    uint32_t current_file;             // file token or kNoFile
    uint32_t warning_level;            // highest near-miss level of the last search
    uint32_t last_archive_checksum;
    FileTable files;
    uint32_t s_file_token;  // the S file the kernel created (kNoFile or 0 when none)
    char s_file_name[512];  // its temporary name, empty when none

    const char* temp_folder_path();
};

// The data block of the live kernel object of engine_api.h (null without
// one).
KernelData* bdata();

// Bytes that unpacking and extraction may produce below one top-level object.
inline constexpr uint64_t kMaxUnpackedTotal = uint64_t{512} << 20;

// The state of one top-level check: it starts fresh when a top-level object
// scan begins and is dropped when it ends, however it ends, so nothing of one
// check reaches the next.
struct CheckContext {
    uint64_t unpacked_total = 0;    // bytes unpacked or extracted so far
    std::vector<uint32_t> outputs;  // tokens of open unpacking and extraction outputs
    bool budget_hit = false;        // a write was refused for the budget
    uint32_t depth = 0;             // object scans running, the top-level one included
};

// One accepted base file.
struct LoadedBase {
    explicit LoadedBase(CBaseWork& owner) : owner(&owner) {}
    // Frees the records and the names block and releases the modules without
    // messages (unload() sends them).
    ~LoadedBase();
    LoadedBase(const LoadedBase&) = delete;
    LoadedBase& operator=(const LoadedBase&) = delete;

    // Releases everything with the messages of an unload (258 per kind and per
    // module, 259 at the end). May throw what the host's callback throws.
    void unload();

    // The names block as loaded: a line feed in front, lines ended by NULs.
    NamesBlock names() const;
    // Whether a guest address lies inside the names block.
    bool owns_name(uint32_t address) const;
    // Record `index` of `kind` (guest memory), or null.
    uint8_t* record(int kind, uint32_t index) const;

    CBaseWork* owner;
    uint32_t names_block = 0;  // guest address; names_size + 2 bytes
    uint32_t names_size = 0;   // bytes stored in the file
    uint32_t name_lines = 0;
    std::string path;  // of the base file (valid while loading)
    std::array<std::vector<std::unique_ptr<LinkModule>>, kRecordKinds> modules;
    std::array<uint32_t, kRecordKinds> records{};  // guest addresses of the tables
    std::array<uint32_t, kRecordKinds> record_counts{};

    // The file-record index: for each sub-type value 0, 1, 2, 4, ..., 128 the
    // first file record whose mask fits it and the run list (pairs of records
    // to test and to skip, ended by 0, 0). Empty lists test nothing.
    struct FileRecordRuns {
        uint32_t first = 0;
        std::vector<uint8_t> runs;
    };
    std::array<FileRecordRuns, 9> file_index;
};

// Indexes of the standard entry points, in their order.
enum StdEntry {
    kDoStdJump,
    kIsProgram,
    kGetFirstEntry,
    kGetNextEntry,
    kCureStdFile,
    kCureStdSector,
    kGetArchOffs,
    kStdEntryCount
};
extern const char* const kStdEntryNames[kStdEntryCount];

class CBaseWork {
public:
    // Constructs the object; `initialised()` tells whether that succeeded.
    CBaseWork();
    // Unloads the bases and frees everything (messages whose callback throws
    // are ignored here).
    ~CBaseWork();
    CBaseWork(const CBaseWork&) = delete;
    CBaseWork& operator=(const CBaseWork&) = delete;

    bool initialised() const { return initialised_ != 0; }
    // This object's data block (the process's `bdata` while it is the live
    // object). Only valid when initialised.
    KernelData& data() { return *data_; }

    // Loads the set file at `set_path` (null: unload only). Returns 1 when all
    // seven standard entry points were found, else 0; 1 for a null path. Sends
    // the load messages; may throw what the host's callback throws, leaving
    // the bases loaded so far in place.
    int load_set(const char* set_path);
    // Unloads every base, last first; resets the standard entry points and
    // drops the code pages.
    void unload_all();

    // --- what base code and the scan work on -----------------------------------
    BaseCodeCpu& cpu() { return *cpu_; }
    EnginePage& page() { return *page_; }
    uint32_t page_address() const { return page_addr_; }
    NameTable& names() { return *names_; }
    // The token base code passes as the kernel object (`_Area_Owner`).
    uint32_t owner_token() const { return owner_token_; }
    const std::vector<std::unique_ptr<LoadedBase>>& bases() const { return bases_; }
    uint32_t std_entry(StdEntry e) const { return std_entries_[e]; }
    uint32_t dummy_address() const { return dummy_addr_; }
    uint32_t psw_address() const { return psw_addr_; }
    const char* set_path() const { return set_path_; }
    MaskList& exclusion_masks() { return exclusion_masks_; }
    MaskList& program_masks() { return program_masks_; }

    // Calls base code at a guest address with cdecl arguments; returns EAX.
    // Throws BaseCodeFault on a fault of base code.
    uint32_t call_base(uint32_t address, std::span<const uint32_t> args);
    uint32_t call_std(StdEntry e, std::span<const uint32_t> args) {
        return call_base(std_entries_[e], args);
    }

    // The standard entry points as the scan calls them (`dummy` answers 0).
    // `_DoStdJump`: nonzero ends the jump search with that value.
    uint32_t do_std_jump(uint32_t code, uint8_t v1, uint16_t v2, uint16_t v3, uint16_t v4);
    // `_IsProgram` with the page and `_Ext`: 0 not a program, bit 0 a program
    // in the narrow sense.
    uint16_t is_program();
    // `_GetFirstEntry` / `_GetNextEntry`: nonzero when an entry is in the page.
    uint32_t get_first_entry() { return call_std(kGetFirstEntry, {}); }
    uint32_t get_next_entry() { return call_std(kGetNextEntry, {}); }
    // `_CureStdFile`: 3 cured, 5 cannot be cured, other values not cured.
    uint32_t cure_std_file(uint8_t method, const uint16_t (&parameters)[5]);
    // `_CureStdSector`: 3 cured.
    uint32_t cure_std_sector(uint8_t method, uint16_t p1, uint16_t p2, uint8_t p3);
    // `_GetArchOffs`: offset of an archive inside the file; -1 or 0 for none.
    uint32_t get_arch_offs() { return call_std(kGetArchOffs, {}); }

    // The object record the page points at (null when none or not in guest
    // memory).
    ScanObject* page_object();
    // Files of the page, resolved from their tokens (null when none).
    CachedFile* page_file(uint32_t offset);
    // The current file of `bdata` (null when none).
    CachedFile* current_file();

    // The base-code page block for `_Area_Owner` and the name table exports.
    void bind_page_owner();

    // Hook for the jump-record search behind `__DoJump` (set by the matching
    // code); without it `_DoJump` answers 0.
    using JumpSearch = uint32_t (*)(CBaseWork& kernel, uint32_t code);
    JumpSearch jump_search = nullptr;
    // Hook that builds the file-record index of a base after it is loaded
    // (set by the matching code); false makes the load of that file fail.
    using BaseIndexer = bool (*)(LoadedBase& base);
    BaseIndexer index_base = nullptr;

    // The whole-file hash: 4096 buckets of file records (host pointers to
    // the stored records), built on first use and dropped with the bases.
    std::vector<std::vector<const uint8_t*>> whole_file_hash;

    // The state of the check that is running (empty between checks).
    CheckContext& check() { return check_; }
    const CheckContext& check() const { return check_; }
    // The bound on CheckContext::unpacked_total (kMaxUnpackedTotal; tests may
    // lower it).
    uint64_t unpacked_limit = kMaxUnpackedTotal;
    // The write counter of the disk-space guard (see `__Write`).
    uint32_t write_guard = 0;
    // The counter of `_SavePages`: -1 first, one less at every call.
    int32_t save_pages = -1;

    // Guest memory for the kernel's own blocks (0 when none is left).
    uint32_t guest_alloc(uint32_t size, bool zeroed = true);
    void guest_free(uint32_t address);
    uint32_t sector_image(bool master_boot) const { return master_boot ? mbr_image_ : boot_image_; }

private:
    friend struct LoadedBase;
    friend class KernelFunctions;
    bool construct();
    void add_exports();
    uint32_t load_base_file(LoadedBase& base, const std::string& path,
                            const std::vector<uint8_t>& bytes, bool readable);
    bool place_block(LoadedBase& base, const BlockDescriptor& block, std::vector<uint8_t>& data);
    void finish_names(LoadedBase& base);
    void relocate_names(LoadedBase& base);
    void resolve_std_entries(int& result);

    std::vector<std::unique_ptr<LoadedBase>> bases_;
    uint32_t initialised_ = 0;
    MaskList exclusion_masks_;
    MaskList program_masks_;
    char set_path_[512] = {};
    std::unique_ptr<BaseCodeCpu> cpu_;
    std::unique_ptr<LinkEnv> env_;
    std::unique_ptr<PageAllocator> pages_;
    std::array<uint32_t, kStdEntryCount> std_entries_{};
    uint32_t psw_addr_ = 0;
    std::unique_ptr<NameTable> names_;
    EnginePage* page_ = nullptr;
    uint32_t page_addr_ = 0;
    uint32_t owner_token_ = 0;
    uint32_t dummy_addr_ = 0;
    uint32_t psw_register_addr_ = 0;
    uint32_t mbr_image_ = 0;
    uint32_t boot_image_ = 0;
    std::unique_ptr<KernelData> data_;
    bool cache_acquired_ = false;
    CheckContext check_;
};

// Whether `callbackNames` is set: message 272 for every virus name loaded.
extern uint32_t callbackNames;
// `callbackRecords`: bit 2 asks for a trace of every matching record.
extern uint32_t callbackRecords;

// The bytes of the set or base file being checked during message 2048, so
// the host can check exactly the bytes that will be loaded (empty outside
// that message, or when the file could not be read).
std::span<const uint8_t> engine_file_being_checked();

}  // namespace qivkernel
