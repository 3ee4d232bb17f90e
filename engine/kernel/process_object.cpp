// The object scan: one file, boot record or memory object checked against
// the loaded bases, with the base code stepping through the object's
// entries, the record matching of every entry, the decision on a finding
// (report, cure, delete or ask the host) and the hand-over of packed objects
// and archives, which come back here as nested calls.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "files/disk_io.h"
#include "files/file_layer.h"
#include "kernel/archives.h"
#include "kernel/cached_file.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_api.h"
#include "kernel/engine_callback.h"
#include "kernel/file_access.h"
#include "kernel/matching.h"
#include "kernel/scan_flags.h"

namespace qivkernel {

namespace po = page_offset;

namespace {

constexpr uint32_t kUnknownLength = 0x100000;
constexpr uint32_t kHeaderRead = 64;
constexpr uint32_t kAnswerSkip = 17;
constexpr uint32_t kSectorLength = 512;
// A cure is followed by a new check of the whole object; a cure that
// "succeeds" while the record keeps matching would go on for ever. After
// this many passes the object counts as not cured (the same bound holds for
// boot records).
constexpr uint32_t kMaxCurePasses = 13;

// Reads byte by byte, since record fields lie at odd offsets such as 17: the bytes 34 12 (hex)
// give 0x1234.
uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

enum class Action { kReport, kCure, kDelete };
// Where a file scan goes next. kFinish is used while this scan has no file open, so run() neither
// closes one nor restores a mode; kClose does both. Inside the entry loop of file_pass(),
// kContainerChecks from a handler only means that the entry goes on.
enum class Go { kNewPass, kContainerChecks, kClose, kFinish };

// Findings travel in two steps: work on an entry raises bits in the page's flags, and merge() adds
// them to the object's result before the page's bits are cleared for the next entry. run() picks
// the path by object type. The file path repeats file_pass() for as long as a cure asks for a new
// pass, then goes on to container_checks(), the close and finish().
class ObjectScan {
public:
    ObjectScan(CBaseWork& k, ScanObject& o)
        : k_(k), o_(o), d_(k.data()), page_(k.page()), exceptions_(std::uncaught_exceptions()) {}
    // The host's callback may end the scan by throwing: the file it opened is
    // closed and gets its mode back.
    ~ObjectScan() {
        // Comparing with the count at construction keeps a scan that was started during another
        // unwinding from taking that one for its own failure.
        if (std::uncaught_exceptions() > exceptions_) close_current();
        if (restore_) ::chmod(path().c_str(), saved_mode_);
        borrowed_.attach_descriptor(-1);  // the caller's, never closed here
    }
    ObjectScan(const ObjectScan&) = delete;
    ObjectScan& operator=(const ObjectScan&) = delete;

    uint32_t run();

private:
    uint32_t rflags() const { return page_.u32(po::kRFlags); }
    void set_rflags(uint32_t v) { page_.set_u32(po::kRFlags, v); }
    void add_rflags(uint32_t bits) { set_rflags(rflags() | bits); }
    void clear_rflags(uint32_t bits) { set_rflags(rflags() & ~bits); }
    // Only adds bits: one cleared in the page stays in the result, so code that withdraws a flag
    // has to clear it in both places.
    void merge() { o_.result |= rflags(); }
    bool stopped() const { return d_.stop != 0; }
    bool nested_packed() const { return o_.packed_depth != 0; }
    bool top() const { return o_.packed_depth == 0 && o_.archive_depth == 0; }
    // A file that came with a handle stays the caller's: it is neither opened, closed nor given
    // another mode here.
    bool owns_file() const { return o_.handle == 0; }
    uint32_t mode() const { return o_.options & option::kModeMask; }

    std::string path() const {
        if (o_.real_path != 0) return k_.cpu().read_cstring(o_.real_path, 4095);
        return std::string(o_.name, strnlen(o_.name, kObjectNameSize));
    }
    std::string entry_name() const {
        const char* full = reinterpret_cast<const char*>(page_.at(po::kFullName));
        const uint32_t name = page_.u32(po::kName);
        const uint32_t base = k_.page_address() + po::kFullName;
        // The pointer lies in guest memory, so it is used only while it points into the full-name
        // field; otherwise the whole field is the name.
        if (name < base || name >= base + po::kFullNameSize) return full;
        return std::string(full + (name - base));
    }

    // Base code: a fault of base code counts as the answer 0.
    template <typename F>
    uint32_t base_call(F&& f) {
        try {
            return f();
        } catch (const BaseCodeFault&) {
            // Only faults of base code are caught; an exception of the host passes through. The
            // flag tells this 0 from a real answer of 0.
            add_rflags(result::kUnknownAnswer);
            return 0;
        }
    }

    void set_names(bool split);
    bool open_current(uint32_t access, uint32_t share);
    void close_current();
    void restore_mode();
    bool read_only() const;
    bool make_writable();
    Action decide_action();
    // Reports the finding of a record to the host and decides what to do:
    // inside an archive only a report is possible.
    Action announce_found();

    Go file_start();
    Go file_pass(bool first_pass);
    Go file_record_found(const uint8_t* record);
    Go sector_record_found();
    Go cure_file(const uint8_t* record);
    uint32_t cure_file_object(const uint8_t* record);
    Go container_checks();
    void end_of_entry();

    void boot_path();
    uint32_t cure_sector_object(const uint8_t* record, uint8_t method, const uint8_t* params);
    void finish();

    CBaseWork& k_;
    ScanObject& o_;
    // The handle of the caller's descriptor while the file is read through it.
    qivio::TFileNode borrowed_{nullptr};
    KernelData& d_;
    EnginePage& page_;
    // The host's answer to kBeforeObject: the value 1 leaves out the record checks, the whole-file
    // scan and the warnings, the value 2 the search for archives.
    uint32_t answer_577_ = 0;
    int32_t entry_index_ = -1;
    // Set by the search itself, match or not: sector records are tried at most once a pass, at the
    // first entry without a file record whose sub-type has none of the bits 0x30.
    bool sector_looked_ = false;
    const uint8_t* unpacker_ = nullptr;        // of the current entry
    const uint8_t* first_unpacker_ = nullptr;  // of the first entry
    // Holds over all passes: after one match the file path tries neither exclusion nor heuristic
    // records again for this object.
    bool exclusion_matched_ = false;
    bool arch_offs_asked_ = false;
    // 0xFFFFFFFF and 0 both mean that there is no offset to try.
    uint32_t arch_offs_ = 0xFFFFFFFF;
    uint32_t passes_ = 0;
    bool restore_ = false;
    mode_t saved_mode_ = 0;
    bool reported_ = false;
    int exceptions_ = 0;
};

// Points the page's name and extension into its full-name field, as guest addresses. For
// "/a/b.txt" the name starts at offset 3 and the extension at 4, with its dot. The dot is sought
// after the last separator, so "/a.d/b" gets an empty extension at its end. Without `split` the
// field is used as run() filled it.
void ObjectScan::set_names(bool split) {
    char* full = reinterpret_cast<char*>(page_.at(po::kFullName));
    if (split) {
        char* name = nullptr;
        qivio::split_file_name(o_.name, po::kFullNameSize, full, &name);
    }
    full[po::kFullNameSize - 1] = '\0';
    const char* name = full;
    for (const char* p = full; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') name = p + 1;
    }
    const char* dot = std::strrchr(name, '.');
    const char* ext = dot != nullptr ? dot : name + std::strlen(name);
    const uint32_t base = k_.page_address() + po::kFullName;
    page_.set_u32(po::kName, base + static_cast<uint32_t>(name - full));
    page_.set_u32(po::kExt, base + static_cast<uint32_t>(ext - full));
}

// A caller's handle is only looked up. Otherwise a read goes through the caller's descriptor if
// there is one, while a write, or a read without a descriptor, opens the path. The token is stored
// in both the page and the kernel data, and close_current() resets both, so that the two agree.
bool ObjectScan::open_current(uint32_t access, uint32_t share) {
    uint32_t token = kNoFile;
    if (!owns_file()) {
        if (d_.files.get(o_.handle) == nullptr) return false;
        token = o_.handle;
    } else {
        CachedFile* f = nullptr;
        int64_t size = -1;
        const unsigned char* prefix = nullptr;
        uint32_t prefix_length = 0;
        const int fd = access == qivio::kAccessRead
                           ? engine_object_descriptor(&o_, &size, &prefix, &prefix_length)
                           : -1;
        if (fd >= 0) {
            // Read through the caller's descriptor, which the node only
            // lends, at explicit offsets and with the length the caller knows
            // (and the first bytes when the caller has read them already).
            borrowed_.attach_descriptor(fd);
            f = CachedFile::borrow(&borrowed_, size, prefix, prefix_length);
            if (f == nullptr) borrowed_.attach_descriptor(-1);
        } else {
            f = CachedFile::open(path().c_str(), access, share, nullptr, qivio::kDispOpenExisting,
                                 0, nullptr);
        }
        if (f == nullptr) return false;
        token = d_.files.add(f);
    }
    page_.set_u32(po::kCurrentFile, token);
    d_.current_file = token;
    return true;
}

void ObjectScan::close_current() {
    const uint32_t token = page_.u32(po::kCurrentFile);
    // The caller's handle is only forgotten, not closed. A close that fails counts as a failed
    // cure, since written data may not have reached the file.
    if (token != o_.handle && token != kNoFile && token != 0) {
        if (CachedFile* f = d_.files.get(token)) {
            if (!CachedFile::close(f)) add_rflags(result::kNotCured);
            d_.files.remove(token);
        }
        borrowed_.attach_descriptor(-1);
    }
    page_.set_u32(po::kCurrentFile, kNoFile);
    d_.current_file = kNoFile;
}

// Only the owner's write bit is added for a cure or a delete, and the exact
// mode is given back afterwards: the file never becomes writable for others,
// not even for a moment.
bool ObjectScan::make_writable() {
    struct stat st;
    const std::string p = path();
    if (::stat(p.c_str(), &st) != 0) return false;
    // A second call before the restore must not take the widened mode for the original: a file
    // with 0444 becomes 0644 and has to get 0444 back.
    if (!restore_) saved_mode_ = st.st_mode & 07777;
    if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return false;
    restore_ = true;
    page_.set_u8(po::kRestore, 1);
    return true;
}

// Read-only: the owner's write bit is missing, or this process may not write
// the file.
bool ObjectScan::read_only() const {
    const std::string p = path();
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) return true;
    return (qivio::get_file_attributes(p.c_str()) & qivio::kAttrReadOnly) != 0;
}

void ObjectScan::restore_mode() {
    if (!owns_file() || !restore_) return;
    // When this fails the flag stays set, and the destructor tries once more.
    if (::chmod(path().c_str(), saved_mode_) == 0) {
        restore_ = false;
        page_.set_u8(po::kRestore, 0);
    }
}

Action ObjectScan::decide_action() {
    switch (option::action(o_.options)) {
        case 1:
            return Action::kReport;
        case 2:
            return Action::kCure;
        case 3:
            return Action::kDelete;
        default:
            break;
    }
    if (stopped()) return Action::kReport;
    switch (kernel_send(msg::kAskAction, &o_)) {
        case 1:
            return Action::kCure;
        case 2:
            return Action::kDelete;
        default:
            return Action::kReport;
    }
}

// --- file path ---------------------------------------------------------------

Go ObjectScan::file_start() {
    if (o_.real_path == 0 && o_.handle == 0) {
        set_names(true);
        o_.attributes = qivio::get_file_attributes(o_.name);
        if ((o_.attributes & qivio::kAttrDirectory) != 0) {
            o_.result |= result::kCannotOpen | result::kNotChecked;
            return Go::kFinish;
        }
    } else {
        set_names(false);
    }
    return Go::kNewPass;
}

// One full check of the file from its first entry. The state of a single pass is reset at the top,
// while exclusion_matched_, the archive offset and the pass count live on. A cure returns
// kNewPass, and the next call starts over on the changed file.
Go ObjectScan::file_pass(bool first_pass) {
    entry_index_ = -1;
    // 0xFF has the bits 0x30 set, so the sector-record search below stays off until another
    // sub-type is stored.
    page_.set_u8(po::kSubType, 0xFF);
    sector_looked_ = false;
    unpacker_ = nullptr;
    first_unpacker_ = nullptr;

    const std::string name = entry_name();
    if (!nested_packed() && (o_.options & option::kSkipExcluded) != 0 &&
        name_matches_masks(name.c_str(), o_.name, k_.exclusion_masks())) {
        o_.result |= result::kNotChecked;
        return Go::kFinish;
    }
    if (!open_current(qivio::kAccessRead, kShareAll)) {
        o_.result |= result::kCannotOpen;
        return Go::kFinish;
    }
    CachedFile* file = k_.current_file();
    if ((o_.options & option::kOpenOnly) != 0) {
        o_.result |= result::kSwitchedOff;
        return Go::kClose;
    }
    const int64_t size = CachedFile::size(file);
    if (size == 0) return Go::kClose;
    const uint32_t length =
        size < 0 ? kUnknownLength : static_cast<uint32_t>(std::min<int64_t>(size, 0xFFFFFFFF));
    page_.set_u32(po::kFileLength, length);
    // Clearing first leaves zeros behind the content of a file shorter than 64 bytes, not bytes of
    // the object before it.
    std::memset(page_.at(po::kHeader), 0, kHeaderRead);
    uint32_t n = 0;
    if (CachedFile::seek(file, 0, 0) < 0 ||
        !CachedFile::read(file, page_.at(po::kHeader), kHeaderRead, &n)) {
        o_.result |= result::kCannotOpen;
        return Go::kClose;
    }
    kernel_send(msg::kYield, &o_);
    if (stopped()) return Go::kClose;
    // In mode 3 the name decides: a file outside the program masks skips its entries but still
    // gets the container checks.
    if (!nested_packed() && mode() == 3 &&
        !name_matches_masks(name.c_str(), o_.name, k_.program_masks())) {
        o_.result |= result::kNotChecked;
        return Go::kContainerChecks;
    }
    CachedFile::seek(file, 0, 0);
    if (!nested_packed()) {
        set_rflags(0);
        // Asked in the first pass only, so a cured file is checked again whatever it looks like
        // now. In mode 0 every nonzero answer is enough, while mode 1 also needs the lowest bit:
        // an answer of 2 goes on in mode 0 but not in mode 1. A fault counts as 0.
        if (first_pass && (mode() == 0 || mode() == 1)) {
            const uint32_t answer = base_call([&] { return uint32_t{k_.is_program()}; });
            if (answer == 0 || (mode() == 1 && (answer & 1) == 0)) {
                o_.result |= result::kNotChecked;
                return Go::kContainerChecks;
            }
        }
    }
    answer_577_ = kernel_send(msg::kBeforeObject, &o_);
    if ((answer_577_ & 1) != 0) {
        o_.result |= result::kNotChecked;
        return Go::kContainerChecks;
    }
    // Unlike a refusal of kBeforeObject, this answer skips the container checks too.
    if (kernel_send(msg::kObjectName, o_.name) == kAnswerSkip) {
        o_.result |= result::kNotChecked;
        return Go::kClose;
    }
    ++passes_;

    if (base_call([&] { return k_.get_first_entry(); }) == 0) return Go::kClose;
    // The cell of this name is zeroed at the start of each pass; when the name is not found or the
    // cell cannot be written, nothing happens.
    const uint32_t gr01 = name_table_find(k_.names(), "_gr01", false);
    if (gr01 != 0 && k_.cpu().writable(gr01, 4)) k_.cpu().write_u32(gr01, 0);

    for (;;) {
        // a.
        merge();
        // Cleared only after the merge, or flags raised while base code stepped to this entry
        // would be lost.
        set_rflags(0);
        unpacker_ = nullptr;
        ++entry_index_;
        kernel_send(msg::kYield, &o_);
        if (stopped()) return Go::kClose;
        if ((o_.options & option::kEveryEntry) != 0)
            o_.entry_number = static_cast<uint32_t>(entry_index_);
        // b.
        d_.sums_header.reset(page_.at(po::kHeader));
        d_.sums_a.reset(page_.at(po::kPageA));
        d_.sums_b.reset(page_.at(po::kPageB));
        // The sums have to be reset before this first search, as the bytes they cover can differ
        // from the last entry's. The result points at the record's body, five bytes into the
        // stored record; the handler gets the stored record, because its offsets count from there.
        const uint8_t* record = find_record(k_, 4);
        kernel_send(msg::kYield, &o_);
        if (stopped()) return Go::kClose;

        if (record != nullptr) {
            // c.
            const Go go = file_record_found(record - kFileRecordKey);
            if (go != Go::kContainerChecks) return go;  // new pass or close
        } else if (!sector_looked_ && (page_.u8(po::kSubType) & 0x30) == 0 &&
                   (sector_looked_ = true, find_record(k_, 3) != nullptr)) {
            // d.
            const Go go = sector_record_found();
            if (go != Go::kContainerChecks) return go;
        } else {
            // e.
            if (entry_index_ == 0 && (o_.options & option::kUnpack) != 0) {
                // Looked for at the first entry only; container_checks() compares the last entry's
                // unpacker record with this one.
                unpacker_ = find_record(k_, 6);
                first_unpacker_ = unpacker_;
            }
            bool excluded_now = false;
            if (!exclusion_matched_) {
                if (check_exclusion_records(k_) != 0) {
                    exclusion_matched_ = true;
                    excluded_now = true;
                    // Suspicion from earlier entries is already in the result, so both places are
                    // cleared.
                    clear_rflags(result::kSuspicious | result::kWarning);
                    o_.result &= ~(result::kSuspicious | result::kWarning);
                } else if ((o_.options & option::kHeuristics) != 0 && unpacker_ == nullptr &&
                           ((o_.options & option::kEveryEntry) != 0 ||
                            ((o_.result | rflags()) & (result::kSuspicious | result::kWarning)) ==
                                0)) {
                    check_heuristic_records(k_);
                }
            }
            // Asked once for the object, at the first entry that gets here without a fresh
            // exclusion match; later passes use the same answer.
            if (!excluded_now && !arch_offs_asked_ && o_.type != kObjectRecordsOnly) {
                arch_offs_asked_ = true;
                arch_offs_ = base_call([&] { return k_.get_arch_offs(); });
            }
        }
        end_of_entry();
        // g.
        if ((o_.result & result::kInfected) != 0 &&
            (o_.result & (result::kCured | result::kDeleted)) == 0 &&
            (o_.options & option::kEveryEntry) == 0) {
            return Go::kContainerChecks;
        }
        const uint32_t psw = k_.psw_address();
        if (psw != 0 && k_.cpu().writable(psw, 1)) {
            const std::string text = k_.cpu().read_cstring(psw, 511);
            if (!text.empty()) {
                kernel_send(msg::kPassword, text.c_str());
                // Ending the text at its first byte keeps it from being sent again at the next
                // entry.
                BaseCodeCpu::host_ptr(psw)[0] = 0;
            }
        }
        if (base_call([&] { return k_.get_next_entry(); }) == 0) return Go::kContainerChecks;
    }
}

void ObjectScan::end_of_entry() {
    if ((o_.options & option::kPageMessages) != 0 && top()) kernel_send(msg::kSavePages, &page_);
    merge();
    // With an unpacker record on this entry the lesser flags are dropped, also those merged before
    // it.
    if (unpacker_ != nullptr)
        o_.result &= ~(result::kSuspicious | result::kWarning | result::kBaseMark);
    // The host hears of a base mark only when it stands alone; next to a finding it is dropped.
    if ((o_.result & result::kBaseMark) != 0) {
        if ((o_.result & (result::kInfected | result::kSuspicious | result::kWarning)) != 0) {
            o_.result &= ~result::kBaseMark;
        } else {
            kernel_send(msg::kBaseMark, &page_);
        }
    }
    set_rflags(0);
}

Action ObjectScan::announce_found() {
    merge();
    kernel_send(msg::kFound, &o_);
    Action action = decide_action();
    // Inside an archive a cure becomes a report, while a delete passes through as a request that
    // finish() then deals with.
    if (o_.archive_depth > 0 && action != Action::kReport) {
        add_rflags(result::kNotCured);
        if (action == Action::kCure) action = Action::kReport;
    }
    return action;
}

// `record` is the whole stored record: module index at 17, method at 23, parameters from 24 on. A
// plain report lets the entry loop carry on, whereas a delete ends the scan of the file at once.
Go ObjectScan::file_record_found(const uint8_t* record) {
    const uint8_t method = record[23];
    const uint16_t module = le16(record + 17);
    add_rflags(result::kInfected);
    clear_rflags(result::kCured);
    // When a record matches again after a cure, the earlier success must not stay in the result.
    o_.result &= ~result::kCured;
    // Raised before the host is asked, so it can know: methods 1 and 2 set it in any case, method
    // 0 only when the record names no module.
    if (method == 1 || method == 2 || (method == 0 && module == kNoModule))
        add_rflags(result::kNoCure);
    Action action = announce_found();
    switch (action) {
        case Action::kCure:
            return cure_file(record);
        case Action::kDelete:
            add_rflags(result::kDeleteRequested);
            return Go::kClose;
        case Action::kReport:
            break;
    }
    return Go::kContainerChecks;  // the entry goes on to its end
}

// A sector record that matches inside a file offers no cure: the wish for one goes back to the
// host as kCureImpossible, and the answer 2 turns it into a delete.
Go ObjectScan::sector_record_found() {
    add_rflags(result::kInfected | result::kNoCure);
    clear_rflags(result::kCured);
    Action action = announce_found();
    switch (action) {
        case Action::kCure:
            if (kernel_send(msg::kCureImpossible, &o_) == 2) {
                add_rflags(result::kDeleteRequested);
                return Go::kClose;
            }
            add_rflags(result::kNotCured);
            break;
        case Action::kDelete:
            add_rflags(result::kDeleteRequested);
            return Go::kClose;
        case Action::kReport:
            break;
    }
    return Go::kContainerChecks;
}

Go ObjectScan::cure_file(const uint8_t* record) {
    // passes_ already counts this pass, so up to 12 cures are tried and a match on pass 13 gives
    // up.
    if (passes_ >= kMaxCurePasses) {
        // The record still matches after every cure so far.
        add_rflags(result::kNotCured);
        return Go::kClose;
    }
    if (owns_file()) {
        // The entries are read without write access, so the file is closed and opened again for
        // writing, with the write bit added only if it is missing. If that fails, it is opened for
        // reading once more, so that the remaining entries can still be checked.
        close_current();
        bool writable = true;
        if (read_only()) writable = make_writable();
        if (!writable || !open_current(kAccessReadWrite, kShareRead)) {
            add_rflags(result::kNotCured | result::kCannotOpen);
            if (!open_current(qivio::kAccessRead, kShareAll)) return Go::kClose;
            return Go::kContainerChecks;
        }
    }
    const uint32_t answer = cure_file_object(record);
    if (answer == 1) {
        if (owns_file()) {
            const uint32_t token = page_.u32(po::kCurrentFile);
            CachedFile* f = d_.files.get(token);
            // Closed here and not by close_current() because the outcome decides the next step:
            // when the close fails, the host gets no kCuredObject and no new pass starts. A file
            // missing from the table counts as closed.
            const int closed = f != nullptr ? CachedFile::close(f) : 1;
            d_.files.remove(token);
            page_.set_u32(po::kCurrentFile, kNoFile);
            d_.current_file = kNoFile;
            if (!closed) {
                add_rflags(result::kNotCured);
                return Go::kClose;
            }
        }
        clear_rflags(result::kWarning | result::kSuspicious);
        merge();
        kernel_send(msg::kCuredObject, &o_);
        if (stopped()) return Go::kClose;
        return Go::kNewPass;
    }
    if (answer != 2) add_rflags(result::kNotCured);
    return Go::kClose;
}

// Gives 1 when cured, 2 when the host wants a delete and 0 otherwise. The record's module is tried
// first: its answer 3 means cured, 4 hands over to the record's standard method and 5 says there
// is no cure. Every outcome but a cure ends in the question kCureImpossible.
uint32_t ObjectScan::cure_file_object(const uint8_t* record) {
    const uint16_t module = le16(record + 17);
    const uint8_t method = record[23];
    // Still the base of the match, since find_record() leaves it current; another search in
    // between could change it.
    LoadedBase* base = d_.current_base;
    bool standard = module == kNoModule;
    if (!standard) {
        bool exists = false;
        const uint16_t answer =
            base != nullptr ? call_record_module(k_, *base, 4, module, 1, exists) : 0xFFFF;
        if (!exists) {
            add_rflags(result::kNotCured);
        } else if (answer == 3) {
            add_rflags(result::kCured);
            return 1;
        } else if (answer == 4) {
            standard = true;
        } else if (answer == 5) {
            add_rflags(result::kNoCure);
        } else {
            add_rflags(result::kUnknownAnswer);
        }
    }
    if (standard) {
        uint16_t params[5];
        for (int i = 0; i < 5; ++i) params[i] = le16(record + 24 + 2 * i);
        const uint32_t answer = base_call([&] { return k_.cure_std_file(method, params); });
        if (answer == 3) {
            add_rflags(result::kCured);
            return 1;
        }
        add_rflags(answer == 5 ? result::kNoCure : result::kNotCured);
    }
    if (kernel_send(msg::kCureImpossible, &o_) == 2) {
        add_rflags(result::kDeleteRequested);
        return 2;
    }
    return 0;
}

// Looks inside the object once its entries are done: unpackers first, then archives, then the
// whole-file scan and the pending warnings. Nested work can change the result, so infected() and
// cured() read it anew at every step.
Go ObjectScan::container_checks() {
    auto infected = [&] { return (o_.result & result::kInfected) != 0; };
    auto cured = [&] { return (o_.result & result::kCured) != 0; };
    // a.
    if (!infected() && k_.current_file() != nullptr) {
        const uint8_t* last = nullptr;
        // The page still shows the last entry here, which may match another unpacker record than
        // the first entry did.
        if (entry_index_ > 0 && (o_.options & option::kUnpack) != 0) last = find_record(k_, 6);
        if (last != nullptr && last != first_unpacker_) process_packed(k_, o_);
        if (!infected() && first_unpacker_ != nullptr) {
            // The page shows a later entry by now; it has to show the first one again before that
            // is unpacked.
            if (entry_index_ != 0) base_call([&] { return k_.get_first_entry(); });
            process_packed(k_, o_);
        }
    }
    // b.
    bool archive = false;
    const bool executable = std::memcmp(page_.at(po::kHeader), "MZ", 2) == 0 ||
                            std::memcmp(page_.at(po::kHeader), "ZM", 2) == 0;
    if ((answer_577_ & 2) == 0 && (!infected() || cured()) && k_.current_file() != nullptr) {
        uint32_t found = process_archive(k_, o_, 0);
        if (executable && found == 0 &&
            (o_.options & (option::kExtractPacked | option::kExtractArchives |
                           option::kExtractMailParts | option::kExtractMail)) != 0) {
            // The header gives the image as 512-byte pages and the bytes used in the last one. 3
            // pages with 80 bytes in the last end at 2 * 512 + 80 = 1104; with 0 the last page is
            // full and the end is 1536. When the file goes on behind that end, an archive is
            // looked for there.
            const uint32_t last_page = le16(page_.at(po::kHeader + 2)) & 0x1FF;
            uint32_t pages = le16(page_.at(po::kHeader + 4));
            if (last_page != 0 && pages != 0) pages -= 1;
            const uint32_t end = pages * 512 + last_page;
            if (end < page_.u32(po::kFileLength) && end != arch_offs_)
                found = process_archive(k_, o_, end);
        }
        if (found == 0 && arch_offs_ != 0xFFFFFFFF && arch_offs_ != 0) {
            found = process_archive(k_, o_, arch_offs_);
        }
        merge();
        archive = found != 0;
        if (found == 1 && !executable) o_.result |= result::kContainer;
        if (infected() && !cured()) return Go::kClose;
    }
    // c.
    if ((answer_577_ & 1) == 0) {
        if (!archive && !nested_packed() && (o_.options & option::kWholeFile) != 0 &&
            k_.current_file() != nullptr) {
            scan_whole_file(k_, o_);
        }
        merge();
        if (!nested_packed() && !infected()) {
            // A warning goes before a suspicion, and at most one of the two is sent. With
            // kEveryNearMiss the warning is left out here, but a suspicion set beside it is still
            // sent.
            if ((o_.result & result::kWarning) != 0 && (o_.options & option::kEveryNearMiss) == 0) {
                o_.result |= result::kNoCure;
                kernel_send(msg::kWarning, &o_);
            } else if ((o_.result & result::kSuspicious) != 0) {
                o_.result |= result::kNoCure;
                kernel_send(msg::kSuspicion, &o_);
            }
        }
    }
    return Go::kClose;
}

// --- boot records ---------------------------------------------------------------

uint32_t ObjectScan::cure_sector_object(const uint8_t* record, uint8_t method,
                                        const uint8_t* params) {
    // Returns 1 when cured, else 0. With kDeleteRequested set, method 2 is used at once with the
    // caller's parameters. Otherwise the record decides anew: a module's answer 3 means cured, 4
    // takes the variant for the sub-type and 5 takes method 2. Without a module the variant is
    // used.
    if ((rflags() & result::kDeleteRequested) != 0) {
        method = 2;
    } else {
        const uint16_t module = le16(record + 16);
        if (module != kNoModule) {
            bool exists = false;
            LoadedBase* base = d_.current_base;
            const uint16_t answer =
                base != nullptr ? call_record_module(k_, *base, 3, module, 1, exists) : 0xFFFF;
            if (!exists) {
                add_rflags(result::kNotCured);
                return 0;
            }
            if (answer == 3) {
                add_rflags(result::kCured);
                return 1;
            }
            if (answer == 4) {
                method = 0;
            } else if (answer == 5) {
                method = 2;
            } else {
                add_rflags(result::kUnknownAnswer);
                return 0;
            }
        } else {
            method = 0;
        }
        if (method == 0) {
            // The variant for this sub-type gives the method and its parameters.
            const uint8_t sub = page_.u8(po::kSubType);
            const uint8_t* variant = nullptr;
            // A variant is six bytes: sub-type bits in the high half of the first, the method in
            // its low half, then two 16-bit values and one byte. A first byte of 0x13 serves
            // sub-type 0x10 with method 3.
            for (int at : {22, 28}) {
                if ((record[at] & 0xF0 & sub) != 0) {
                    variant = record + at;
                    break;
                }
            }
            if (variant == nullptr) return 0;
            method = variant[0] & 0x0F;
            params = variant + 1;
            // Method 2 in a variant counts as no cure; boot_path() then asks the host before it is
            // used.
            if (method == 2) return 0;
        }
    }
    // Without a matching variant the caller's parameters are null, and zeros are passed.
    const uint16_t p1 = params != nullptr ? le16(params) : 0;
    const uint16_t p2 = params != nullptr ? le16(params + 2) : 0;
    const uint8_t p3 = params != nullptr ? params[4] : 0;
    if (base_call([&] { return k_.cure_std_sector(method, p1, p2, p3); }) == 3) {
        add_rflags(result::kCured);
        return 1;
    }
    add_rflags(result::kNotCured);
    return 0;
}

// Has its own loop instead of file_pass(): sector records first, then exclusion and heuristic
// records for an entry without a match. After a cure the entries start over, to see whether a
// record still matches. Early returns rely on finish() to merge the flags still in the page.
void ObjectScan::boot_path() {
    uint16_t cx = 0;
    uint8_t dh = 0;
    if (!qivio::get_disk_geometry(o_.disk, o_.drive, &cx, &dh)) {
        o_.result |= result::kCannotOpen | result::kNotChecked;
        return;
    }
    page_.set_u16(po::kDiskMaxCX, cx);
    page_.set_u16(po::kDiskMaxDH, dh);
    if ((kernel_send(msg::kBeforeObject, &o_) & 1) != 0 ||
        kernel_send(msg::kObjectName, o_.name) == kAnswerSkip) {
        o_.result |= result::kNotChecked;
        return;
    }
    std::memcpy(page_.at(po::kFullName), o_.name, po::kFullNameSize);
    page_.set_u8(po::kFullName + po::kFullNameSize - 1, 0);
    page_.set_u32(po::kName, k_.page_address() + po::kFullName);
    const uint32_t end = k_.page_address() + po::kFullName +
                         static_cast<uint32_t>(strnlen(o_.name, po::kFullNameSize - 1));
    page_.set_u32(po::kExt, end);
    page_.set_u32(po::kFileLength, kSectorLength);
    uint32_t pass_counter = 0;
    bool new_pass = true;
    while (new_pass) {
        new_pass = false;
        entry_index_ = -1;
        set_rflags(0);
        if (base_call([&] { return k_.get_first_entry(); }) == 0) return;
        bool more = true;
        while (more && !new_pass) {
            merge();
            set_rflags(0);
            ++entry_index_;
            d_.sums_a.reset(page_.at(po::kPageA));
            const uint8_t* record = find_record(k_, 3);
            auto restart = [&]() {
                ++pass_counter;
                // The last count allowed is 12, so a boot record gets 13 passes at most. When a
                // restart after a cure is refused, the caller marks the object as not cured.
                if (!stopped() && pass_counter <= kMaxCurePasses - 1) {
                    new_pass = true;
                    return true;
                }
                return false;
            };
            if (record != nullptr) {
                add_rflags(result::kInfected);
                clear_rflags(result::kCured);
                const uint8_t sub = page_.u8(po::kSubType);
                uint8_t method = 2;
                const uint8_t* params = nullptr;
                for (int at : {22, 28}) {
                    if ((record[at] & 0xF0 & sub) != 0) {
                        method = record[at] & 0x0F;
                        params = record + at + 1;
                        break;
                    }
                }
                const uint16_t module = le16(record + 16);
                if (method == 1 || method == 2 || (method == 0 && module == kNoModule))
                    add_rflags(result::kNoCure);
                merge();
                kernel_send(msg::kFound, &o_);
                // Held as the host's own number, not as an Action, because the answer 7 has a
                // meaning here: check again without a cure.
                uint32_t action = 0;
                switch (option::action(o_.options)) {
                    case 1:
                        action = 0;
                        break;
                    case 2:
                        action = 1;
                        break;
                    case 3:
                        action = 2;
                        break;
                    default:
                        action = kernel_send(msg::kAskAction, &o_);
                        break;
                }
                const uint32_t cleared =
                    result::kSuspicious | result::kWarning | result::kDeleteRequested;
                if (action == 7) {
                    clear_rflags(cleared | result::kNotCured);
                    o_.result &= ~result::kNotCured;
                    restart();
                } else if (action != 0) {
                    bool overwrite = action == 2;
                    if (!overwrite) {
                        if (cure_sector_object(record, method, params) == 1) {
                            clear_rflags(result::kWarning | result::kSuspicious);
                            merge();
                            kernel_send(msg::kCuredObject, &o_);
                            if (!restart()) add_rflags(result::kNotCured);
                        } else if (kernel_send(msg::kCureImpossible, &o_) == 2) {
                            overwrite = true;
                        } else {
                            // A sector whose record has no cure for it stays infected.
                            add_rflags(result::kNotCured);
                        }
                    }
                    if (overwrite) {
                        // This flag is what makes cure_sector_object() take method 2; after a
                        // success it is cleared again, after a failure it stays.
                        add_rflags(result::kDeleteRequested);
                        if (cure_sector_object(record, method, params) == 1) {
                            clear_rflags(cleared | result::kNotCured);
                            merge();
                            kernel_send(msg::kCuredObject, &o_);
                            if (!restart()) add_rflags(result::kNotCured);
                        } else {
                            add_rflags(result::kNotCured);
                        }
                    }
                }
            } else if (check_exclusion_records(k_) == 0) {
                merge();
                if ((o_.options & option::kHeuristics) != 0 &&
                    ((o_.options & option::kEveryEntry) != 0 ||
                     (o_.result & (result::kSuspicious | result::kWarning)) == 0)) {
                    const uint8_t sub = page_.u8(po::kSubType);
                    // The heuristic search runs with sub-type 1; the entry's own value is put back
                    // for the code that reads it afterwards.
                    page_.set_u8(po::kSubType, 1);
                    check_heuristic_records(k_);
                    page_.set_u8(po::kSubType, sub);
                }
                const uint32_t flags = o_.result | rflags();
                if (!reported_ && (flags & result::kInfected) == 0) {
                    if ((flags & result::kWarning) != 0 &&
                        (o_.options & option::kEveryNearMiss) == 0) {
                        reported_ = true;
                        o_.result |= result::kNoCure | result::kWarning;
                        kernel_send(msg::kWarning, &o_);
                    } else if ((flags & result::kSuspicious) != 0 &&
                               (flags & result::kWarning) == 0) {
                        reported_ = true;
                        o_.result |= result::kNoCure | result::kSuspicious;
                        kernel_send(msg::kSuspicion, &o_);
                    }
                }
            }
            if (new_pass) break;
            // End of entry.
            if ((o_.options & option::kPageMessages) != 0) kernel_send(msg::kSavePages, &page_);
            // Without kEveryEntry the first entry is the only one checked; flags not merged yet
            // are taken over by finish().
            if ((o_.options & option::kEveryEntry) == 0) return;
            o_.entry_number = static_cast<uint32_t>(entry_index_);
            merge();
            o_.result &= ~result::kContainer;
            reported_ = true;
            if ((o_.result & result::kNotCured) != 0) kernel_send(msg::kNotCured, &o_);
            kernel_send(msg::kObjectDone, &o_);
            if (stopped()) return;
            set_rflags(0);
            more = base_call([&] { return k_.get_next_entry(); }) != 0;
        }
    }
}

// --- finish ------------------------------------------------------------------------

void ObjectScan::finish() {
    merge();
    if ((o_.result & result::kDeleteRequested) != 0 && o_.type == kObjectFile) {
        // For an unpacked object or an archive entry nothing is deleted by name: the request stays
        // in the result with kContainer added, or, for an archive entry, is dropped unless
        // kKeepEntryDelete is set.
        if (nested_packed()) {
            o_.result |= result::kContainer;
        } else if (o_.archive_depth > 0) {
            if ((o_.options & option::kKeepEntryDelete) == 0)
                o_.result &= ~result::kDeleteRequested;
        } else {
            const std::string p = path();
            int deleted = qivio::delete_named_file(p.c_str());
            // Removing a name needs write access to its folder, not to the file;
            // the file's own mode is left alone.
            if (deleted) {
                o_.result |= result::kDeleted;
                // Cleared in both places, so that a deleted file is not reported as uncured just
                // below.
                clear_rflags(result::kNotCured);
                o_.result &= ~result::kNotCured;
                kernel_send(msg::kDeletedObject, &o_);
            }
        }
    }
    if (d_.disk_full != 0) o_.result |= result::kDiskFull;
    if (!nested_packed() && (o_.result & result::kNotCured) != 0 && o_.archive_depth == 0) {
        kernel_send(msg::kNotCured, &o_);
    }
    kernel_send(msg::kObjectDone, &o_);
}

uint32_t ObjectScan::run() {
    // The length is noted so that what gets appended to this file during the scan can be cut off
    // again at the end.
    CachedFile* s_file = d_.files.get(d_.s_file_token);
    const int64_t s_length = s_file != nullptr ? CachedFile::size(s_file) : -1;
    kernel_send(msg::kObjectBegin, &o_);
    if (top()) {
        // Only a top-level scan clears the stop and the page. A nested one leaves the stop as it
        // is, so a stop that comes up inside also ends the scan around it.
        d_.stop = 0;
        d_.last_archive_checksum = 0;
        page_.clear();
        k_.bind_page_owner();
        page_.set_u32(po::kCurrentFile, kNoFile);
    }
    std::memcpy(page_.at(po::kFullName), o_.name, po::kFullNameSize);
    page_.set_u8(po::kFullName + po::kFullNameSize - 1, 0);
    page_.set_u32(po::kObject, k_.cpu().guest_addr(&o_));
    k_.bind_page_owner();
    page_.set_u8(po::kDisk, o_.disk);
    page_.set_u8(po::kDrive, o_.drive);
    page_.set_u16(po::kObjectType, o_.type);
    page_.set_u8(po::kSubType, 0xFF);
    d_.disk_full = 0;
    d_.temp_folder[0] = '\0';

    switch (o_.type) {
        case kObjectRecordsOnly:
            // The options are changed in the caller's record itself, so container_checks() sees no
            // unpacking either. With arch_offs_asked_ set, arch_offs_ keeps the value that means
            // none.
            o_.options &= ~(option::kUnpack | option::kExtractArchives | option::kHeuristics);
            arch_offs_asked_ = true;
            [[fallthrough]];
        case kObjectFile: {
            Go go = file_start();
            bool first = true;
            while (go == Go::kNewPass) {
                go = file_pass(first);
                first = false;
            }
            // container_checks() answers kClose, so the file is closed and its mode restored
            // before finish() can delete it.
            if (go == Go::kContainerChecks) go = container_checks();
            if (go == Go::kClose) {
                close_current();
                restore_mode();
            }
            break;
        }
        case kObjectMasterBoot:
            o_.drive = o_.disk;
            page_.set_u8(po::kDrive, o_.drive);
            [[fallthrough]];
        case kObjectBoot:
            boot_path();
            break;
        case kObjectMemory:
            // No real-mode memory image exists on this platform: nothing to check.
            if ((kernel_send(msg::kBeforeObject, &o_) & 1) != 0 ||
                kernel_send(msg::kObjectName, o_.name) == kAnswerSkip) {
                o_.result |= result::kNotChecked;
            }
            break;
        default:
            o_.result |= rflags() | result::kBadType;
            return 1;
    }
    finish();
    // The token is looked up anew because the file may have been closed during the scan; only the
    // same file gets its old length back.
    if (s_file != nullptr && d_.files.get(d_.s_file_token) == s_file && s_length >= 0 &&
        CachedFile::size(s_file) != s_length) {
        CachedFile::seek(s_file, s_length, 0);
        CachedFile::set_end(s_file);
    }
    return static_cast<uint32_t>(d_.stop);
}

// Holds the check's state for as long as an object scan runs: the
// top-level scan starts it fresh and drops it, with the blocks base code
// took with `_New`, when it ends, whichever way.
class CheckScope {
public:
    explicit CheckScope(CBaseWork& k) : k_(k) {
        CheckContext& check = k_.check();
        if (check.depth == 0) check = CheckContext{};
        ++check.depth;
    }
    ~CheckScope() {
        CheckContext& check = k_.check();
        if (--check.depth != 0) return;
        check = CheckContext{};
        KernelData& d = k_.data();
        for (uint32_t block : d.new_blocks) k_.guest_free(block);
        // Emptied after the freeing, so that the next check cannot free a block twice.
        d.new_blocks.clear();
    }
    CheckScope(const CheckScope&) = delete;
    CheckScope& operator=(const CheckScope&) = delete;

private:
    CBaseWork& k_;
};

}  // namespace

uint32_t engine_process_object(CBaseWork& kernel, ScanObject& object) {
    if (kernel.cpu().guest_addr(&object) == 0) {
        // Base code reaches the record through the page: it must live in guest
        // memory (engine_new_object).
        object.result |= result::kCannotOpen | result::kNotChecked;
        return 0;
    }
    // Declared before the scan so that it is destroyed after it: the scan's cleanup is over before
    // the blocks of base code are freed.
    CheckScope check(kernel);
    ObjectScan scan(kernel, object);
    return scan.run();
}

}  // namespace qivkernel
