/*
 * Loads a set of base files into the memory of an emulated CPU and keeps the tables, code modules
 * and entry points that scanning calls into. load_set unloads the old bases, reads the set file,
 * then checks, decodes and places the listed bases one by one; after the last it resolves the
 * standard entries by name and makes the code pages executable. Progress and decisions pass
 * through kernel_send, whose answers can retry, skip or stop a step, with running figures in the
 * shared lps() record. Addresses in guest memory are plain 32-bit numbers where 0 means none, and
 * files are known to base code by FileTable tokens. The CPU must outlive the bases, since they
 * free their blocks through it.
 */
#include "kernel/base_work.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "files/file_layer.h"
#include "files/temp_dir.h"
#include "kernel/cached_file.h"
#include "kernel/engine_callback.h"
#include "kernel/kernel_functions.h"
#include "kernel/lps.h"
#include "kernel/matching.h"
#include "kernel/set_file.h"

namespace qivkernel {

// Nonzero makes finish_names send the virus names to the host one at a time.
uint32_t callbackNames = 0;
uint32_t callbackRecords = 0;

// The folder is looked up on first use and then kept; a path too long for the field is cut to fit
// with its NUL.
const char* KernelData::temp_folder_path() {
    if (temp_folder[0] == '\0') {
        const std::string folder = qivio::temp_dir();
        std::strncpy(temp_folder, folder.c_str(), sizeof temp_folder - 1);
        temp_folder[sizeof temp_folder - 1] = '\0';
    }
    return temp_folder;
}

// The position in this list is the index into std_entries_, so the order must match the entry
// constants used for calls.
const char* const kStdEntryNames[kStdEntryCount] = {
    "_DoStdJump",   "_IsProgram",     "_GetFirstEntry", "_GetNextEntry",
    "_CureStdFile", "_CureStdSector", "_GetArchOffs"};

namespace {

// A view of the caller's vector, set just for the time of one signature message.
std::span<const uint8_t> g_checked_bytes;
// Static storage, because the lps() record keeps a pointer to it after load_set has returned.
char g_lps_base_path[512];

// Base files larger than this are not read into memory.
constexpr int64_t kMaxBaseFileSize = int64_t{1} << 30;
// Bytes the kernel reads to find the header of a base file.
constexpr uint32_t kHeaderProbeSize = 198;

constexpr uint32_t kOpenShareRead = 1;

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void yield() {
    kernel_send(msg::kYield, nullptr);
}

bool can_open(const char* path) {
    qivio::FileHandle h = qivio::open_named_file(path, qivio::kAccessRead, kOpenShareRead, nullptr,
                                                 qivio::kDispOpenExisting);
    if (h == qivio::kInvalidHandle) return false;
    qivio::close_file_handle(h);
    return true;
}

// Length of a file, or -1 when it cannot be opened.
int64_t file_length(const char* path) {
    qivio::FileHandle h = qivio::open_named_file(path, qivio::kAccessRead, kOpenShareRead, nullptr,
                                                 qivio::kDispOpenExisting);
    if (h == qivio::kInvalidHandle) return -1;
    const int64_t size = qivio::file_handle_size64(h);
    qivio::close_file_handle(h);
    return size;
}

// The whole file, read once: what is checked (message 2048) is what is
// loaded.
bool read_file_bytes(const char* path, std::vector<uint8_t>& out) {
    out.clear();
    qivio::FileHandle h = qivio::open_named_file(path, qivio::kAccessRead, kOpenShareRead, nullptr,
                                                 qivio::kDispOpenExisting);
    if (h == qivio::kInvalidHandle) return false;
    const int64_t size = qivio::file_handle_size64(h);
    // The limit also keeps the size within the 32-bit counters of the lps() record.
    bool ok = size >= 0 && size <= kMaxBaseFileSize;
    if (ok) {
        // Caught here so that the handle is still closed when memory runs out.
        try {
            out.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            ok = false;
        }
    }
    size_t total = 0;
    // A read may return less than was asked for, so the loop goes on until the buffer is full. A
    // read of 0 bytes before that is a failure, while an empty file succeeds without entering the
    // loop.
    while (ok && total < out.size()) {
        uint32_t n = 0;
        const size_t want = std::min<size_t>(out.size() - total, 1u << 30);
        if (!qivio::read_file_handle(h, out.data() + total, static_cast<uint32_t>(want), &n) ||
            n == 0) {
            ok = false;
            break;
        }
        total += n;
    }
    qivio::close_file_handle(h);
    if (!ok) out.clear();
    return ok;
}

uint32_t check_signature(const char* path, const std::vector<uint8_t>& bytes) {
    // The host's handler can fetch these bytes through engine_file_being_checked() while the
    // message runs. The guard object clears the view even if the callback throws, so it can't
    // outlast the vector.
    g_checked_bytes = std::span<const uint8_t>(bytes.data(), bytes.size());
    struct Reset {
        ~Reset() { g_checked_bytes = {}; }
    } reset;
    return kernel_send(msg::kCheckSignature, path);
}

// The size must be at least 1. A source of 600 characters copied into 512 bytes keeps 511 and a
// NUL.
void copy_bounded(char* dest, size_t size, const char* src) {
    std::strncpy(dest, src, size - 1);
    dest[size - 1] = '\0';
}

// The header probe, the descriptors and the blocks overlap in places; the
// count never passes the file's size, so the host's percentage stays in range.
void add_processed(LPS& l, uint64_t bytes) {
    // The sum is made in 64 bits before the cap: in a file of 1000 bytes, 980 plus 36 gives 1000.
    l.file_processed =
        static_cast<uint32_t>(std::min<uint64_t>(l.file_processed + bytes, l.file_size));
}

LpsDate to_lps(const BaseDate& d) {
    return LpsDate{d.year, d.month, d.day, d.time};
}
BaseDate from_lps(const LpsDate& d) {
    return BaseDate{d.year, d.month, d.day, d.time};
}

}  // namespace

// One record for the whole process; load_set zeroes it at the start of each load.
LPS& lps() {
    static LPS record;
    return record;
}

std::span<const uint8_t> engine_file_being_checked() {
    return g_checked_bytes;
}

// --- FileTable ----------------------------------------------------------------

uint32_t FileTable::add(CachedFile* file) {
    if (file == nullptr) return kNoFile;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] == nullptr) {
            slots_[i] = file;
            return static_cast<uint32_t>(i + 1);
        }
    }
    slots_.push_back(file);
    return static_cast<uint32_t>(slots_.size());
}

CachedFile* FileTable::get(uint32_t token) const {
    if (token == 0 || token == kNoFile || token > slots_.size()) return nullptr;
    return slots_[token - 1];
}

// Forgets the file without closing it. The slot stays in place, so the tokens of the other files
// don't shift.
void FileTable::remove(uint32_t token) {
    if (token == 0 || token == kNoFile || token > slots_.size()) return;
    slots_[token - 1] = nullptr;
}

uint32_t FileTable::find(const CachedFile* file) const {
    // Without this test a null pointer would match the first free slot.
    if (file == nullptr) return kNoFile;
    for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i] == file) return static_cast<uint32_t>(i + 1);
    }
    return kNoFile;
}

// --- LoadedBase ---------------------------------------------------------------

LoadedBase::~LoadedBase() {
    for (auto& list : modules) list.clear();
    for (int kind = 0; kind < kRecordKinds; ++kind) {
        if (records[kind] != 0) owner->guest_free(records[kind]);
    }
    if (names_block != 0) owner->guest_free(names_block);
}

// Addresses are zeroed as they are freed, so the destructor that follows finds nothing to free
// twice. This also holds when the host's callback throws part of the way through.
void LoadedBase::unload() {
    for (int kind = 0; kind < kRecordKinds; ++kind) {
        yield();
        if (records[kind] != 0) {
            owner->guest_free(records[kind]);
            records[kind] = 0;
            record_counts[kind] = 0;
        }
        while (!modules[kind].empty()) {
            yield();
            modules[kind].pop_back();
        }
    }
    if (names_block != 0) {
        owner->guest_free(names_block);
        names_block = 0;
        names_size = 0;
    }
    kernel_send(msg::kDone, nullptr);
}

NamesBlock LoadedBase::names() const {
    if (names_block == 0) return {};
    const char* begin = reinterpret_cast<const char*>(BaseCodeCpu::host_ptr(names_block));
    // The second pointer is that of the closing NUL. For 3 bytes of names the block is a line
    // feed, 3 bytes and the NUL, and the range covers the first 4.
    return {begin, begin + names_size + 1};
}

bool LoadedBase::owns_name(uint32_t address) const {
    // The line feed at the block's start is no name, so the first address accepted is one past it.
    return names_block != 0 && address > names_block && address <= names_block + names_size;
}

// The address for a valid index is the table start plus index times record size: record 2 of kind
// 3 lies 68 bytes in. A missing table or an index past the count gives null.
uint8_t* LoadedBase::record(int kind, uint32_t index) const {
    if (kind < 0 || kind >= kRecordKinds || records[kind] == 0 || index >= record_counts[kind]) {
        return nullptr;
    }
    return BaseCodeCpu::host_ptr(records[kind]) + uint64_t{index} * kRecordSize[kind];
}

// --- construction ---------------------------------------------------------------

CBaseWork::CBaseWork() {
    try {
        construct();
    } catch (const std::exception&) {
        initialised_ = 0;
    }
}

bool CBaseWork::construct() {
    initialised_ = 0;
    cpu_ = std::make_unique<BaseCodeCpu>();
    page_addr_ = cpu_->heap().allocate_zeroed(page_offset::kSize);
    data_.reset(new (std::nothrow) KernelData());
    if (page_addr_ == 0 || !data_) return false;
    page_ = reinterpret_cast<EnginePage*>(BaseCodeCpu::host_ptr(page_addr_));
    if (!read_cache_acquire()) return false;
    // Remembered so that the destructor gives the cache back just when it was really acquired.
    cache_acquired_ = true;
    initialised_ = 1;
    page_->clear();
    data_->current_file = kNoFile;
    env_ = std::make_unique<LinkEnv>(*cpu_);
    env_->send = [](uint32_t code, void* arg) { return kernel_send(code, arg); };
    names_ = std::make_unique<NameTable>(*env_);
    owner_token_ = cpu_->heap().allocate_zeroed(16);
    if (owner_token_ == 0) {
        initialised_ = 0;
        return false;
    }
    std::memset(set_path_, 0, sizeof set_path_);
    KernelFunctions::install(*this);
    bind_page_owner();
    // Until a set is loaded the entries point at the dummy address, which call_base answers with 0
    // without running any code.
    for (auto& e : std_entries_) e = dummy_addr_;
    // Called through pointers: index_base runs once on a base after its names are relocated, and
    // may refuse the base.
    index_base = build_file_record_index;
    jump_search = jump_records_dispatch;
    return true;
}

void CBaseWork::bind_page_owner() {
    page_->set_u32(page_offset::kAreaOwner, owner_token_);
}

// The order matters. Bases go before the name table their modules were built on, and the CPU goes
// last because freeing guest blocks needs its heap. The files are closed before the temporary one
// is deleted by name and before the read cache is released.
CBaseWork::~CBaseWork() {
    try {
        unload_all();
    } catch (...) {
        // The host's callback may throw for any message; the object is going
        // away regardless.
    }
    bases_.clear();
    names_.reset();
    pages_.reset();
    if (data_) {
        if (CachedFile* f = data_->files.get(data_->current_file)) CachedFile::close(f);
        if (CachedFile* s = data_->files.get(data_->s_file_token)) CachedFile::close(s);
        if (data_->s_file_name[0] != '\0') qivio::delete_named_file(data_->s_file_name);
    }
    if (cache_acquired_) read_cache_release();
    data_.reset();
    cpu_.reset();
}

// Returns 0 when there is no CPU, the same value that stands for no address elsewhere.
uint32_t CBaseWork::guest_alloc(uint32_t size, bool zeroed) {
    if (!cpu_) return 0;
    return zeroed ? cpu_->heap().allocate_zeroed(size) : cpu_->heap().allocate(size);
}

void CBaseWork::guest_free(uint32_t address) {
    if (cpu_ && address != 0) cpu_->heap().free(address);
}

// A missing routine and the dummy both count as an answer of 0, so callers need no test of their
// own.
uint32_t CBaseWork::call_base(uint32_t address, std::span<const uint32_t> args) {
    if (address == 0 || address == dummy_addr_) return 0;
    return cpu_->call(address, args);
}

// The narrow values are widened to 32 bits, since base code takes its arguments as full words.
uint32_t CBaseWork::do_std_jump(uint32_t code, uint8_t v1, uint16_t v2, uint16_t v3, uint16_t v4) {
    const uint32_t args[] = {code, v1, v2, v3, v4};
    return call_std(kDoStdJump, args);
}

// The low 16 bits of the routine's answer are kept.
uint16_t CBaseWork::is_program() {
    const uint32_t args[] = {page_addr_, page_->u32(page_offset::kExt)};
    return static_cast<uint16_t>(call_std(kIsProgram, args));
}

uint32_t CBaseWork::cure_std_file(uint8_t method, const uint16_t (&parameters)[5]) {
    const uint32_t args[] = {method,        parameters[0], parameters[1],
                             parameters[2], parameters[3], parameters[4]};
    return call_std(kCureStdFile, args);
}

uint32_t CBaseWork::cure_std_sector(uint8_t method, uint16_t p1, uint16_t p2, uint8_t p3) {
    const uint32_t args[] = {method, p1, p2, p3};
    return call_std(kCureStdSector, args);
}

// The page holds a guest address, not a host pointer. It is turned into a pointer after the CPU
// confirms that a whole ScanObject at that address is writable guest memory.
ScanObject* CBaseWork::page_object() {
    const uint32_t addr = page_->u32(page_offset::kObject);
    if (addr == 0 || !cpu_->writable(addr, sizeof(ScanObject))) return nullptr;
    return reinterpret_cast<ScanObject*>(BaseCodeCpu::host_ptr(addr));
}

// The offset selects a page field holding a file token; an unknown or released token gives null.
CachedFile* CBaseWork::page_file(uint32_t offset) {
    return data_ ? data_->files.get(page_->u32(offset)) : nullptr;
}

CachedFile* CBaseWork::current_file() {
    return data_ ? data_->files.get(data_->current_file) : nullptr;
}

// --- unloading ------------------------------------------------------------------

void CBaseWork::unload_all() {
    whole_file_hash.clear();
    while (!bases_.empty()) {
        yield();
        bases_.back()->unload();
        bases_.pop_back();
    }
    for (auto& e : std_entries_) e = dummy_addr_;
    psw_addr_ = 0;
    if (pages_) {
        if (env_) env_->pages = nullptr;
        pages_->release_all();
        pages_.reset();
    }
    kernel_send(msg::kDone, nullptr);
}

// --- loading ----------------------------------------------------------------------

int CBaseWork::load_set(const char* set_path) {
    if (!initialised()) return 0;
    LPS& l = lps();
    data_->stop = 0;
    // The clearing also wipes the two path pointers, so they are set again right after it.
    std::memset(&l, 0, sizeof l);
    g_lps_base_path[0] = '\0';
    l.base_path = g_lps_base_path;
    l.set_path = set_path_;
    if (set_path != nullptr) copy_bounded(set_path_, sizeof set_path_, set_path);

    unload_all();
    if (set_path == nullptr) return 1;

    // Without the code pages nothing can be linked: answering success here
    // would have the host scan every file against no bases at all.
    try {
        pages_ = std::make_unique<PageAllocator>(*cpu_);
        // The pages start out writable for linking and turn executable at the end of the load.
        pages_->init(PageAllocator::flag_read | PageAllocator::flag_write);
        env_->pages = pages_.get();
    } catch (const std::bad_alloc&) {
        pages_.reset();
        return 0;
    }

    char path_a[512];
    char* name_part = nullptr;
    qivio::split_file_name(set_path, sizeof path_a, path_a, &name_part);
    // The folder length includes the separator, since base names are appended to it directly:
    // "C:\bases\" counts 9.
    const size_t folder_length = static_cast<size_t>(name_part - path_a);

    // A nonzero answer tries again. An answer of 0 ends the waiting but not the load; the read
    // below then fails and leaves the list of bases empty.
    for (;;) {
        yield();
        if (can_open(path_a)) break;
        if (kernel_send(msg::kSetOpenFailed, path_a) == 0) break;
    }

    std::vector<uint8_t> set_bytes;
    const bool set_readable = read_file_bytes(path_a, set_bytes);
    bool read_set = false;
    // The bytes just read are what the host judges. For a bad signature of the set file, an answer
    // of 0 means use it anyway.
    const uint32_t answer = check_signature(path_a, set_bytes);
    if (answer == kSignatureCannotOpen || answer == kSignatureUnusable) {
        kernel_send(msg::kCannotOpen, set_path_);
    } else if (answer == 0) {
        read_set = true;
    } else {
        read_set = kernel_send(msg::kSetSignatureBad, path_a) == 0;
    }

    std::vector<std::string> list;
    // The folder must leave at least 2 bytes of the path buffer, room for one character and the
    // NUL.
    if (read_set && set_readable && folder_length < sizeof path_a - 1) {
        // The last argument is the room left for a name after the folder: 503 for a folder of 9
        // characters.
        const SetFileContents contents =
            parse_set_file(set_bytes.data(), set_bytes.size(), sizeof path_a - folder_length);
        l.verdicts = contents.verdicts;
        for (const std::string& line : contents.bases) {
            list.push_back(std::string(path_a, folder_length) + line);
        }
    }
    set_bytes.clear();

    size_t counted = 0;  // base files whose size is in the running total
    for (size_t i = 0; i < list.size(); ++i) {
        char path_b[512];
        copy_bounded(path_b, sizeof path_b, list[i].c_str());
        // The same retry as for the set file; when the host gives up, the failed read is dealt
        // with below.
        for (;;) {
            if (can_open(path_b)) break;
            if (kernel_send(msg::kBaseOpenFailed, path_b) == 0) break;
        }
        for (; counted <= i; ++counted) {
            yield();
            const int64_t size = file_length(list[counted].c_str());
            if (size < 0) break;
            l.total_processed += static_cast<uint32_t>(size);
        }
        yield();
        std::vector<uint8_t> bytes;
        const bool readable = read_file_bytes(path_b, bytes);
        const uint32_t verdict = check_signature(path_b, bytes);
        if (verdict == kSignatureCannotOpen || verdict == kSignatureUnusable) {
            kernel_send(msg::kCannotOpen, path_b);
            continue;
        }
        // Unlike for the set file, no answer accepts a bad base: 0 skips this one and goes on,
        // anything else ends the loop. Bases loaded before it stay.
        if (verdict != 0) {
            if (kernel_send(msg::kBaseSignatureBad, path_b) != 0) break;
            continue;
        }
        auto base = std::make_unique<LoadedBase>(*this);
        bases_.push_back(std::move(base));
        LoadedBase& loaded = *bases_.back();
        // Zero means that no block was read, or that the host or the index refused the base.
        if (load_base_file(loaded, path_b, bytes, readable) == 0) {
            // Destroyed without unload messages: nothing of it was announced.
            bases_.pop_back();
        }
    }

    int result = 1;
    // Done after the last base, because an entry may be supplied by any of them.
    resolve_std_entries(result);
    const uint32_t psw_register = name_table_find(*names_, "_PswRegister", false);
    // Base code's own variable receives the address of the kernel's register area, provided 4
    // bytes there are writable.
    if (psw_register != 0 && cpu_->writable(psw_register, 4)) {
        cpu_->write_u32(psw_register, psw_register_addr_);
    }
    psw_addr_ = name_table_find(*names_, "_Psw", false);
    // Comes after linking and after the write to _PswRegister, both of which need writable memory.
    pages_->protect(PageAllocator::flag_exec);
    kernel_send(msg::kDone, nullptr);
    return result;
}

// One missing entry sets the result to 0 but doesn't end the loop, so the host hears of all the
// missing ones in a single load.
void CBaseWork::resolve_std_entries(int& result) {
    for (int e = 0; e < kStdEntryCount; ++e) {
        const uint32_t address = name_table_find(*names_, kStdEntryNames[e], false);
        if (address != 0) {
            std_entries_[e] = address;
        } else {
            std_entries_[e] = dummy_addr_;
            result = 0;
            kernel_send(msg::kEntryMissing, kStdEntryNames[e]);
        }
    }
}

// Returns the number of blocks read, or 0 when the base is not to be kept. The header comes first,
// then the whole descriptor table, then the blocks, and the names last.
uint32_t CBaseWork::load_base_file(LoadedBase& base, const std::string& path,
                                   const std::vector<uint8_t>& bytes, bool readable) {
    LPS& l = lps();
    base.path = path;
    if (!readable) {
        kernel_send(msg::kCannotOpen, path.c_str());
        return 0;
    }
    // Set before any progress message, since the host reads the path through the record's pointer.
    copy_bounded(g_lps_base_path, sizeof g_lps_base_path, path.c_str());
    l.file_processed = 0;
    l.file_size = static_cast<uint32_t>(bytes.size());
    l.file_processed = static_cast<uint32_t>(std::min<size_t>(bytes.size(), kHeaderProbeSize));

    uint32_t blocks_read = 0;
    bool finished_early = false;
    bool bad = false;
    const std::optional<BaseHeader> header = find_base_header(bytes.data(), bytes.size());
    if (!header) {
        kernel_send(msg::kBadBase, path.c_str());
        finished_early = true;
    } else if (header->block_count == 0) {
        finished_early = true;
    }

    if (!finished_early) {
        l.base_files += 1;
        l.current = to_lps(header->date);
        // The host sees the date first and can decline the base with a nonzero answer; a declined
        // base doesn't raise the newest date.
        if (kernel_send(msg::kBaseDate, &l) != 0) {
            finished_early = true;
        } else {
            kernel_send(msg::kProgress, &l);
            yield();
            if (from_lps(l.newest) < header->date) l.newest = to_lps(header->date);
        }
    }

    if (!finished_early) {
        std::vector<BlockDescriptor> descriptors;
        // The table is read completely before any block is placed, so a truncated table leaves
        // nothing half loaded. A huge block count is harmless to memory, because the loop ends at
        // the first descriptor outside the file.
        for (uint32_t i = 0; i < header->block_count; ++i) {
            const auto d =
                read_block_descriptor(bytes.data(), bytes.size(), header->table_offset, i);
            if (!d) {
                bad = true;
                break;
            }
            add_processed(l, kBlockDescriptorSize);
            descriptors.push_back(*d);
        }
        // Shared by the blocks in turn; read_block clears it before filling it.
        std::vector<uint8_t> data;
        for (size_t i = 0; !bad && i < descriptors.size(); ++i) {
            const BlockDescriptor& d = descriptors[i];
            yield();
            add_processed(l, d.stored_size);
            if (d.type != kBlockRecords && d.type != kBlockModules && d.type != kBlockNames)
                continue;
            // Records or modules of a kind this engine has no table for (bases
            // made for a newer engine) are skipped, provided the block fits.
            if (d.type != kBlockNames && d.kind >= kRecordKinds) {
                if (check_block_bounds(bytes.size(), d) != BlockError::kNone) {
                    bad = true;
                    break;
                }
                continue;
            }
            if (read_block(bytes.data(), bytes.size(), d, data, yield) != BlockError::kNone) {
                bad = true;
                break;
            }
            yield();
            ++blocks_read;
            if (!place_block(base, d, data)) {
                bad = true;
                break;
            }
            kernel_send(msg::kProgress, &l);
        }
        if (bad) {
            kernel_send(msg::kBadBase, path.c_str());
        } else {
            // Names are handled after the block loop because the names block may come after the
            // records that refer to it. Offsets can't be turned into addresses until it is in its
            // final place.
            finish_names(base);
            relocate_names(base);
        }
    }

    // Skipped or unread parts are counted as done, so the progress ends at the full size.
    l.file_processed = l.file_size;
    l.total_processed += l.file_size;
    kernel_send(msg::kProgress, &l);
    kernel_send(msg::kBaseDone, &l);
    kernel_send(msg::kDone, nullptr);
    if (finished_early) return 0;
    if (index_base != nullptr && !index_base(base)) return 0;
    return blocks_read;
}

// A second record or names block of the same kind replaces the first, while modules are added to
// the list. False makes the caller report the base as bad.
bool CBaseWork::place_block(LoadedBase& base, const BlockDescriptor& block,
                            std::vector<uint8_t>& data) {
    LPS& l = lps();
    if (block.type == kBlockNames) {
        const uint32_t size = static_cast<uint32_t>(data.size());
        // Two extra bytes hold a line feed in front and a NUL behind, so the text starts at
        // address plus 1.
        const uint32_t address = guest_alloc(size + 2, false);
        if (address == 0) return false;
        uint8_t* p = BaseCodeCpu::host_ptr(address);
        p[0] = '\n';
        if (size != 0) std::memcpy(p + 1, data.data(), size);
        p[size + 1] = '\0';
        // The old block is freed after the new one is secured, so a failed allocation leaves the
        // base as it was.
        guest_free(base.names_block);
        base.names_block = address;
        base.names_size = size;
        base.name_lines = block.count;
        return true;
    }
    // Record and module blocks index the eight tables of their kind.
    if (block.kind >= kRecordKinds) return false;
    const int kind = block.kind;
    if (block.type == kBlockRecords) {
        // Multiplied in 64 bits, so a large count can't wrap to a small size. 100 records of kind
        // 2 need 2500 bytes; spare bytes after them are ignored.
        const uint64_t bytes = uint64_t{block.count} * kRecordSize[kind];
        if (bytes > data.size()) return false;
        // A count of 0 leaves address 0, which the other methods take as no table.
        const uint32_t address = bytes == 0 ? 0 : guest_alloc(static_cast<uint32_t>(bytes), false);
        if (bytes != 0 && address == 0) return false;
        if (bytes != 0) std::memcpy(BaseCodeCpu::host_ptr(address), data.data(), bytes);
        guest_free(base.records[kind]);
        base.records[kind] = address;
        base.record_counts[kind] = block.count;
        l.records += block.count;
        l.records_per_kind[kind] += block.count;
        return true;
    }
    // Modules: u32 length of the entry, u32 n, n skipped bytes, COFF image.
    size_t pos = 0;
    for (uint32_t m = 0; m < block.count; ++m) {
        yield();
        // The position never passes the end of the data, because the length added to it is checked
        // against what remains.
        if (data.size() - pos < 8) return false;
        const uint32_t length = le32(data.data() + pos);
        const uint32_t skipped = le32(data.data() + pos + 4);
        // The length is compared with 8 first, or the subtraction would wrap. An entry of length
        // 100 with 12 skipped bytes has its image 20 bytes in, 80 bytes long.
        if (length < 8 || skipped > length - 8 || length > data.size() - pos) return false;
        std::span<const uint8_t> image(data.data() + pos + 8 + skipped, length - 8 - skipped);
        base.modules[kind].push_back(std::make_unique<LinkModule>(*names_));
        // A module that doesn't link is reported but stays in the list, and loading continues with
        // the next entry.
        if (engine_link_module(*base.modules[kind].back(), image) == 0) {
            kernel_send(msg::kModuleNotLinked, &l);
        }
        pos += length;
    }
    return true;
}

// Cuts the text into NUL-ended lines in place, so a name can be sent as a plain string. The byte
// count doesn't change, so the offsets in the records remain right.
void CBaseWork::finish_names(LoadedBase& base) {
    if (base.names_block == 0) return;
    LPS& l = lps();
    char* p = reinterpret_cast<char*>(BaseCodeCpu::host_ptr(base.names_block)) + 1;
    char* const end = p + base.names_size;
    // Stops at the declared number of lines or at the end of the text, whichever comes first.
    for (uint32_t i = 0; i < base.name_lines && p < end; ++i) {
        char* line = p;
        char* lf = static_cast<char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (lf != nullptr) {
            *lf = '\0';
            p = lf + 1;
        } else {
            p = end;  // the last line, ended by the NUL after the block
        }
        // Lines starting with # are cut like the others but neither counted nor sent.
        if (*line == '#') continue;
        yield();
        l.virus_names += 1;
        // The stop flag is read again for each line, so setting it during a message silences the
        // remaining names while the counting continues.
        if (callbackNames != 0 && data_->stop == 0) kernel_send(msg::kVirusName, line);
    }
}

// Turns the name offsets in the records into guest addresses. It must run once per base, since a
// second run would take addresses for offsets.
void CBaseWork::relocate_names(LoadedBase& base) {
    LPS& l = lps();
    // Kinds 0 and 1 have no name field.
    for (int kind = 2; kind < kRecordKinds; ++kind) {
        if (base.records[kind] == 0) continue;
        const int at = kRecordNameOffset[kind];
        bool valid = true;
        // All the offsets are checked before one is changed, so a refused table is never half
        // converted. With 100 bytes of names, 99 is accepted and 100 is not.
        for (uint32_t i = 0; i < base.record_counts[kind] && valid; ++i) {
            const uint32_t offset = le32(base.record(kind, i) + at);
            valid = base.names_block != 0 && offset < base.names_size;
        }
        if (!valid) {
            // A name outside the names block would send the host reading
            // anywhere; the table is refused as a whole.
            kernel_send(msg::kBadBase, base.path.c_str());
            // Takes back what place_block added, so the totals don't include the refused table.
            l.records -= base.record_counts[kind];
            l.records_per_kind[kind] -= base.record_counts[kind];
            guest_free(base.records[kind]);
            base.records[kind] = 0;
            base.record_counts[kind] = 0;
            continue;
        }
        for (uint32_t i = 0; i < base.record_counts[kind]; ++i) {
            uint8_t* field = base.record(kind, i) + at;
            // The 1 steps over the leading line feed: a block at 0x5000 and offset 0x20 give
            // 0x5021, an address owns_name accepts.
            put_le32(field, base.names_block + 1 + le32(field));
        }
    }
}

}  // namespace qivkernel
