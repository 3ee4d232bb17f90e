#include "kernel/archives.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "files/file_layer.h"
#include "files/temp_files.h"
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

constexpr uint32_t kArchiveHeader = 64;
constexpr uint32_t kEntryFlagsKept = 0x2E020;
constexpr uint32_t kResultNotCopied = result::kCannotOpen | result::kNotCured;
constexpr size_t kEntryNameMax = 488;
constexpr size_t kEntryNameCut = 482;
constexpr size_t kFullNameMax = 495;
constexpr char kEllipsis[] = " ... ";
constexpr uint16_t kNoAnswer = 0xFFFF;

// --- temporary files -------------------------------------------------------------

struct TempFile {
    char name[512] = {};
    CachedFile* file = nullptr;
    uint32_t token = kNoFile;
};

// Creates a kernel temporary file and adds it to the file table.
bool create_temp(KernelData& d, TempFile& t) {
    t.file = create_kernel_temp(d.temp_folder_path(), t.name, sizeof t.name);
    if (t.file == nullptr) {
        t.name[0] = '\0';
        return false;
    }
    t.token = d.files.add(t.file);
    return true;
}

void close_temp(CBaseWork& k, TempFile& t) {
    if (t.file != nullptr) {
        CachedFile::close(t.file);
        k.data().files.remove(t.token);
        std::vector<uint32_t>& outputs = k.check().outputs;
        outputs.erase(std::remove(outputs.begin(), outputs.end(), t.token), outputs.end());
        t.file = nullptr;
        t.token = kNoFile;
    }
    if (t.name[0] != '\0') {
        qivio::delete_named_file(t.name);
        t.name[0] = '\0';
    }
}

// Owns the temporary files of one operation: they are closed and deleted
// on every path, also when the host's callback throws.
struct TempFiles {
    explicit TempFiles(CBaseWork& k) : k(k) {}
    ~TempFiles() {
        close_temp(k, output);
        close_temp(k, v_file);
    }
    TempFiles(const TempFiles&) = delete;
    TempFiles& operator=(const TempFiles&) = delete;

    // Creates the output and counts it against the check's budget.
    bool create_output() {
        if (!create_temp(k.data(), output)) return false;
        k.check().outputs.push_back(output.token);
        return true;
    }

    CBaseWork& k;
    TempFile output;
    TempFile v_file;
};

// --- the page around nested objects ------------------------------------------------

// The fields of the page that describe the object being examined: its files,
// its names and kind, its length, flags and part number. Taken when a nested
// object or an extraction begins and put back when the snapshot goes away,
// whatever way the code in between leaves (an exception of the host, a fault
// of base code, the budget). The working areas of base code (`_Header`,
// `_Page_A` ...) are not part of it.
class PageSnapshot {
public:
    enum class Fields { kFiles, kAll };

    explicit PageSnapshot(CBaseWork& k, Fields fields = Fields::kAll)
        : k_(k), fields_(fields), page_(k.page()) {
        current_ = page_.u32(po::kCurrentFile);
        p_file_ = page_.u32(po::kPFile);
        v_file_ = page_.u32(po::kVFile);
        if (fields_ == Fields::kAll) {
            std::memcpy(description_.data(), page_.at(po::kDisk), description_.size());
            std::memcpy(zip_name_.data(), page_.at(po::kZipName), zip_name_.size());
            part_number_ = page_.u32(po::kPartNumber);
            aflags_ = page_.u16(po::kAFlags);
        }
    }
    ~PageSnapshot() {
        if (armed_) restore();
    }
    PageSnapshot(const PageSnapshot&) = delete;
    PageSnapshot& operator=(const PageSnapshot&) = delete;

    // Puts the fields back now; the snapshot stays in force.
    void restore() {
        if (fields_ == Fields::kAll) {
            std::memcpy(page_.at(po::kDisk), description_.data(), description_.size());
            std::memcpy(page_.at(po::kZipName), zip_name_.data(), zip_name_.size());
            page_.set_u32(po::kPartNumber, part_number_);
            page_.set_u16(po::kAFlags, aflags_);
        }
        page_.set_u32(po::kCurrentFile, current_);
        k_.data().current_file = current_;
        page_.set_u32(po::kPFile, p_file_);
        page_.set_u32(po::kVFile, v_file_);
    }
    // Puts the fields back for the last time.
    void finish() {
        restore();
        armed_ = false;
    }
    // A file of the page was closed and `to` took its place.
    void replace_file(uint32_t from, uint32_t to) {
        for (uint32_t* f : {&current_, &p_file_, &v_file_}) {
            if (*f == from) *f = to;
        }
    }
    uint32_t current_file() const { return current_; }
    uint32_t p_file() const { return p_file_; }

private:
    // From `_Disk` to `_Area_Owner`: disk, drive, kind, sub-type, full name,
    // name and extension, current file, length, flags and object record.
    static constexpr uint32_t kDescriptionSize = po::kAreaOwner - po::kDisk;

    CBaseWork& k_;
    Fields fields_;
    EnginePage& page_;
    bool armed_ = true;
    uint32_t current_ = kNoFile;
    uint32_t p_file_ = kNoFile;
    uint32_t v_file_ = kNoFile;
    std::array<uint8_t, kDescriptionSize> description_{};
    std::array<uint8_t, po::kZipNameSize> zip_name_{};
    uint32_t part_number_ = 0;
    uint16_t aflags_ = 0;
};

// Checks a nested object (an archive entry or an unpacked object); the page
// is the container's again afterwards, however the check ends.
void check_nested(CBaseWork& k, ScanObject& nested) {
    PageSnapshot container(k);
    engine_process_object(k, nested);
}

// Sends a message about the record with one of its name fields pointing
// at `name` for the time of the message.
uint32_t send_with(uint32_t code, ScanObject& o, uint32_t ScanObject::*field, uint32_t name) {
    const uint32_t saved = o.*field;
    o.*field = name;
    const uint32_t answer = kernel_send(code, &o);
    o.*field = saved;
    return answer;
}

// --- small helpers -------------------------------------------------------------------

int64_t length_of(CachedFile* f) {
    const int64_t n = CachedFile::size(f);
    return n < 0 ? 0 : n;
}

bool cut_to_zero(CachedFile* f) {
    return CachedFile::seek(f, 0, 0) == 0 && CachedFile::set_end(f);
}

uint32_t nesting(const ScanObject& o) {
    return uint32_t{o.packed_depth} + o.archive_depth;
}

// Whether one more level below `o` would pass a bound of the check.
bool beyond_bounds(const CBaseWork& k, const ScanObject& o) {
    return nesting(o) + 1 > kMaxNestingDepth || k.check().unpacked_total >= k.unpacked_limit;
}

std::string record_name(CBaseWork& k, const uint8_t* record, int kind) {
    const uint32_t name = record_fields(kind, record).name;
    return name == 0 ? std::string() : k.cpu().read_cstring(name, 511);
}

std::string object_path(CBaseWork& k, const ScanObject& o) {
    return o.real_path != 0 ? k.cpu().read_cstring(o.real_path, 4095)
                            : std::string(o.name, strnlen(o.name, kObjectNameSize));
}

void add_rflags(EnginePage& page, uint32_t bits) {
    page.set_u32(po::kRFlags, page.u32(po::kRFlags) | bits);
}

void set_current(CBaseWork& k, uint32_t token) {
    k.page().set_u32(po::kCurrentFile, token);
    k.data().current_file = token;
}

int rotate_hook(void* kernel, int flag) {
    CBaseWork& k = *static_cast<CBaseWork*>(kernel);
    kernel_send(flag != 0 ? msg::kYield : msg::kDone, k.page_object());
    return k.data().stop != 0 || k.data().disk_full != 0 ? 1 : 0;
}

// Calls the unpacker or extractor module with `_P_N` = 1; a refused write
// for the budget is noted in `budget_hit`.
uint16_t run_module(CBaseWork& k, LoadedBase* base, int kind, uint16_t module, int mode,
                    bool& budget_hit) {
    k.check().budget_hit = false;
    bool exists = false;
    const uint16_t answer =
        base != nullptr ? call_record_module(k, *base, kind, module, mode, exists) : kNoAnswer;
    budget_hit = k.check().budget_hit;
    return answer;
}

// --- packed objects --------------------------------------------------------------------

// Unpacks one packed object into a temporary file and checks the result
// under the same object record.
class Unpacking {
public:
    Unpacking(CBaseWork& k, ScanObject& o, CachedFile* packed, const uint8_t* record)
        : k_(k),
          o_(o),
          packed_(packed),
          d_(k.data()),
          page_(k.page()),
          record_(record),
          base_(k.data().current_base),
          fields_(record_fields(6, record)),
          files_(k, PageSnapshot::Fields::kFiles),
          temps_(k) {}

    int run();

private:
    bool prepare_files();
    bool unpack(int64_t& out_length);
    void announce_unpacked();
    // Returns true when the cured object was written back to the packed
    // file and the unpacking is over.
    bool check_unpacked(int64_t out_length, int& checked);
    void write_back_to_path();

    CBaseWork& k_;
    ScanObject& o_;
    CachedFile* packed_;
    KernelData& d_;
    EnginePage& page_;
    const uint8_t* record_;
    LoadedBase* base_;
    RecordFields fields_;
    PageSnapshot files_;
    TempFiles temps_;
};

bool Unpacking::prepare_files() {
    if (CachedFile* v = k_.page_file(po::kVFile)) {
        cut_to_zero(v);
    } else if (create_temp(d_, temps_.v_file)) {
        page_.set_u32(po::kVFile, temps_.v_file.token);
    } else {
        add_rflags(page_, result::kWriteFailed);
        files_.finish();
        return false;
    }
    page_.set_u32(po::kPFile, files_.current_file());
    if (!temps_.create_output()) {
        add_rflags(page_, result::kWriteFailed);
        files_.finish();
        return false;
    }
    set_current(k_, temps_.output.token);
    return true;
}

// Runs the unpacker; true when its output is worth checking.
bool Unpacking::unpack(int64_t& out_length) {
    kernel_send(msg::kUnpackerStarts, &page_);
    cut_to_zero(temps_.output.file);
    page_.set_u32(po::kPartNumber, 1);
    bool budget_hit = false;
    const uint16_t answer = run_module(k_, base_, 6, fields_.module, 0, budget_hit);
    bool unpacked = answer == 0 || answer == 1 || answer == 3;
    if (budget_hit) {
        // The object would outgrow the budget: it is not checked half-written.
        o_.result |= result::kNotChecked;
        unpacked = false;
    }
    if (answer == 3 || d_.disk_full != 0)
        add_rflags(page_, result::kWriteFailed | result::kDiskFull);
    out_length = length_of(temps_.output.file);
    if (answer == 1) {
        if (d_.disk_full == 0)
            send_with(msg::kContainerDamaged, o_, &ScanObject::finding_name, fields_.name);
        if (out_length == page_.u32(po::kFileLength)) unpacked = false;
    }
    return unpacked && out_length != 0;
}

void Unpacking::announce_unpacked() {
    const std::string name = record_name(k_, record_, 6);
    char* zip = reinterpret_cast<char*>(page_.at(po::kZipName));
    std::strncpy(zip, name.c_str(), po::kZipNameSize - 1);
    zip[po::kZipNameSize - 1] = '\0';
    kernel_send(msg::kUnpacked, &page_);
    if ((o_.options & option::kPageMessages) != 0) {
        CachedFile::flush(temps_.output.file);
        if (CachedFile* v = k_.page_file(po::kVFile)) CachedFile::flush(v);
        CachedFile::flush(packed_);
        kernel_send(msg::kAfterUnpack, &page_);
    }
}

// The record is checked again for the unpacked object: the same record with
// the output as its file, one level deeper, its results starting empty.
class UnpackedRecord {
public:
    UnpackedRecord(ScanObject& o, uint32_t output) : o_(o), handle_(o.handle), result_(o.result) {
        std::memcpy(head_, &o_, sizeof head_);
        o_.handle = output;
        o_.packed_depth += 1;
        o_.result = 0;
        std::memset(&o_, 0, sizeof head_);
    }
    ~UnpackedRecord() {
        std::memcpy(&o_, head_, sizeof head_);
        o_.packed_depth -= 1;
        o_.handle = handle_;
    }
    UnpackedRecord(const UnpackedRecord&) = delete;
    UnpackedRecord& operator=(const UnpackedRecord&) = delete;
    uint32_t saved_result() const { return result_; }

private:
    ScanObject& o_;
    uint32_t handle_;
    uint32_t result_;
    uint8_t head_[4];  // disk, drive and kind
};

bool Unpacking::check_unpacked(int64_t out_length, int& checked) {
    announce_unpacked();
    k_.check().unpacked_total += static_cast<uint64_t>(out_length);
    uint32_t saved_result = 0;
    {
        UnpackedRecord nested(o_, temps_.output.token);
        saved_result = nested.saved_result();
        if (kernel_send(msg::kBeforeNested, &page_) == 0) {
            check_nested(k_, o_);
            checked = 1;
        }
    }
    const bool cured = (o_.result & result::kCured) != 0;
    if (cured) CachedFile::flush(temps_.output.file);
    if (cured && o_.handle != 0) {
        // The host's own file gets the cured object.
        const int64_t n = cached_file_copy(packed_, temps_.output.file, rotate_hook, &k_);
        if (n < 0 || n != out_length) o_.result |= kResultNotCopied;
    } else if (cured) {
        write_back_to_path();
        o_.result |= saved_result;
        kernel_send(msg::kUnpackDone, &o_);
        o_.result &= ~result::kPackedData;
        return true;
    }
    o_.result |= saved_result;
    return false;
}

// The cured object replaces the packed file on disk, which is opened again
// and takes the packed file's place in the page.
void Unpacking::write_back_to_path() {
    const std::string path = object_path(k_, o_);
    const uint32_t packed_token = files_.current_file();
    CachedFile::close(packed_);
    packed_ = nullptr;
    d_.files.remove(packed_token);
    struct stat st;
    const bool have_mode = ::stat(path.c_str(), &st) == 0;
    const bool add_write = have_mode && (st.st_mode & S_IWUSR) == 0;
    if (add_write) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
    if (!CachedFile::copy_to_path(temps_.output.file, path.c_str())) o_.result |= kResultNotCopied;
    if (add_write) ::chmod(path.c_str(), st.st_mode & 07777);
    CachedFile* packed = CachedFile::open(path.c_str(), qivio::kAccessRead, kShareAll, nullptr,
                                          qivio::kDispOpenExisting, 0, nullptr);
    uint32_t token = kNoFile;
    if (packed == nullptr) {
        o_.result |= kResultNotCopied;
    } else {
        token = d_.files.add(packed);
    }
    files_.replace_file(packed_token, token);
    files_.finish();
}

int Unpacking::run() {
    if (!prepare_files()) return 0;
    int64_t out_length = 0;
    int checked = 0;
    if (unpack(out_length) && check_unpacked(out_length, checked)) return checked;
    files_.finish();
    send_with(msg::kUnpackDone, o_, &ScanObject::finding_name, fields_.name);
    o_.result &= ~result::kPackedData;
    return checked;
}

// --- archives ----------------------------------------------------------------------------

// Examines one archive at an offset of the current file: its extractor
// writes one entry at a time into a temporary file, and each entry is
// checked as an object of its own.
class Extraction {
public:
    Extraction(CBaseWork& k, ScanObject& o, uint32_t offset)
        : k_(k), o_(o), d_(k.data()), page_(k.page()), offset_(offset) {}

    uint32_t run();

private:
    // 0 no archive here, 1 examine it, 2 the same archive as around it, or
    // the host's own answer to 782 (in `answer`).
    bool recognise(uint32_t& answer);
    void extract_entries(ScanObject& copy, ScanObject& entry);
    // False ends the loop over the entries.
    bool extract_one(ScanObject& copy, ScanObject& entry, PageSnapshot& archive);
    bool check_entry(ScanObject& copy, ScanObject& entry, int64_t out_length, bool report_only);
    uint32_t cure_archive();

    CBaseWork& k_;
    ScanObject& o_;
    KernelData& d_;
    EnginePage& page_;
    uint32_t offset_;
    LoadedBase* base_ = nullptr;
    RecordFields fields_{};
    LinkModule* module_ = nullptr;
    std::string extractor_;
    uint32_t archive_file_ = kNoFile;  // token of the file holding the archive
    uint32_t archive_p_file_ = kNoFile;
    CachedFile* file_ = nullptr;
    TempFile* output_ = nullptr;
    bool top_ = false;
};

bool Extraction::recognise(uint32_t& answer) {
    answer = 0;
    page_.set_u32(po::kPartNumber, offset_);
    const uint32_t asked = kernel_send(msg::kArchiveAt, &page_);
    page_.set_u32(po::kPartNumber, 0);
    if (asked != 0) {
        answer = asked;
        return false;
    }
    file_ = k_.current_file();
    if (file_ == nullptr) return false;
    std::memset(page_.at(po::kHeader), 0, kArchiveHeader);
    uint32_t n = 0;
    if (CachedFile::seek(file_, offset_, 0) < 0) return false;
    CachedFile::read(file_, page_.at(po::kHeader), kArchiveHeader, &n);
    CachedFile::seek(file_, offset_, 0);
    if (n == 0) return false;
    const uint32_t checksum =
        CalcSum(page_.at(po::kHeader), kArchiveHeader) ^ (page_.u32(po::kFileLength) - offset_);
    if (checksum != 0 &&
        (checksum == d_.last_archive_checksum || checksum == o_.archive_checksum)) {
        o_.result |= result::kContainer;
        answer = 2;
        return false;
    }
    const uint8_t* record = find_record(k_, 7);
    if (record == nullptr) return false;
    base_ = d_.current_base;
    fields_ = record_fields(7, record);
    module_ = base_ != nullptr && fields_.module < base_->modules[7].size()
                  ? base_->modules[7][fields_.module].get()
                  : nullptr;
    extractor_ = record_name(k_, record, 7);
    d_.last_archive_checksum = checksum;
    o_.archive_checksum = checksum;
    o_.result &= ~result::kContainer;
    o_.result |= result::kInArchive;

    const uint32_t saved_offset = o_.archive_offset;
    o_.archive_offset = offset_;
    answer = send_with(msg::kArchiveFound, o_, &ScanObject::finding_name, fields_.name);
    kernel_send(msg::kObjectName, o_.name);
    o_.archive_offset = saved_offset;
    if (answer != 0) {
        answer = 0;
        return false;
    }
    return true;
}

bool Extraction::extract_one(ScanObject& copy, ScanObject& entry, PageSnapshot& archive) {
    // Every entry starts from the archive's page, with the output as the
    // current file and the archive as the P file.
    archive.restore();
    set_current(k_, output_->token);
    page_.set_u32(po::kPFile, archive_file_);
    page_.set_u32(po::kRFlags, 0);
    page_.set_u32(po::kFileLength, static_cast<uint32_t>(length_of(file_)));
    page_.set_u32(po::kPartNumber, 1);
    copy.result = 0;
    cut_to_zero(output_->file);

    bool budget_hit = false;
    const uint16_t answer = run_module(k_, base_, 7, fields_.module, 0, budget_hit);
    const uint32_t rflags = page_.u32(po::kRFlags);
    if (budget_hit) {
        o_.result |= result::kNotChecked;
        return false;
    }
    if (answer != 0 && answer != 1 && answer != 3) {
        o_.result |= rflags & kEntryFlagsKept;
        return false;
    }
    if (answer == 3 || d_.disk_full != 0)
        page_.set_u32(po::kRFlags, rflags | result::kWriteFailed | result::kDiskFull);
    if (answer == 1 && (rflags & kEntryFlagsKept) == 0)
        send_with(msg::kContainerDamaged, o_, &ScanObject::finding_name, fields_.name);
    const int64_t out_length = length_of(output_->file);
    const bool report_only = (page_.u32(po::kRFlags) & result::kNoExtract) != 0;
    if ((out_length > 0 || report_only) && !check_entry(copy, entry, out_length, report_only))
        return false;
    return answer == 0;
}

// Counts, announces and checks one extracted entry; false ends the loop.
bool Extraction::check_entry(ScanObject& copy, ScanObject& entry, int64_t out_length,
                             bool report_only) {
    CheckContext& check = k_.check();
    check.unpacked_total += static_cast<uint64_t>(out_length);
    if (check.unpacked_total > k_.unpacked_limit) {
        // The budget of unpacked bytes is used up: the rest of the archive
        // stays unchecked.
        o_.result |= result::kNotChecked;
        return false;
    }
    kernel_send(msg::kEntryExtracted, &page_);
    if ((o_.options & option::kPageMessages) != 0) {
        CachedFile::flush(output_->file);
        kernel_send(msg::kAfterExtract, &page_);
    }
    if (d_.stop != 0) return false;
    std::memcpy(&entry, &copy, sizeof entry);
    entry.disk = 0;
    entry.drive = 0;
    entry.type = 0;
    entry.real_path = 0;
    const std::string name =
        archive_entry_name(o_.name, reinterpret_cast<const char*>(page_.at(po::kZipName)));
    std::memset(entry.name, 0, sizeof entry.name);
    std::memcpy(entry.name, name.data(), name.size());
    entry.packed_depth = 0;
    entry.archive_depth = static_cast<uint16_t>(o_.archive_depth + 1);
    entry.handle = output_->token;
    entry.result = 0;
    entry.size = static_cast<uint32_t>(std::min<int64_t>(out_length, 0xFFFFFFFF));
    entry.archive_checksum = d_.last_archive_checksum;
    if (report_only) {
        kernel_send(msg::kObjectBegin, &entry);
        entry.result |= page_.u32(po::kRFlags);
        kernel_send(msg::kObjectDone, &entry);
        return d_.stop == 0;
    }
    bool check_it = true;
    if (module_ != nullptr && module_->cure_entry != 0 && extractor_.compare(0, 4, "Embe") == 0) {
        entry.result |= result::kEmbedded;
    } else {
        check_it = kernel_send(msg::kBeforeNested, &page_) == 0;
    }
    if (check_it && nesting(entry) > kMaxNestingDepth) {
        o_.result |= result::kNotChecked;
        check_it = false;
    }
    if (check_it) check_nested(k_, entry);
    d_.last_archive_checksum = entry.archive_checksum;
    o_.result |= entry.result & ~(result::kContainer | result::kEmbedded | result::kBaseMark);
    if ((entry.result & result::kInfected) != 0) {
        o_.finding_name = entry.finding_name;
        if (top_ && (entry.result & result::kCured) == 0) return false;
    } else if ((entry.result & result::kWarning) != 0) {
        o_.warning_name = entry.warning_name;
        o_.finding_name = entry.warning_name;
    } else if ((entry.result & result::kSuspicious) != 0) {
        o_.suspicion_name = entry.suspicion_name;
        o_.finding_name = entry.suspicion_name;
    }
    return d_.stop == 0;
}

void Extraction::extract_entries(ScanObject& copy, ScanObject& entry) {
    PageSnapshot archive(k_);
    TempFiles temps(k_);
    page_.set_u32(po::kPFile, archive_file_);
    if (!temps.create_output()) return;
    output_ = &temps.output;
    kernel_send(msg::kExtractorStarts, &page_);
    while (extract_one(copy, entry, archive)) {
    }
    close_temp(k_, temps.output);
    output_ = nullptr;
}

// The extractor cures the archive when an entry could not be cured in it.
uint32_t Extraction::cure_archive() {
    CachedFile* current = k_.current_file();
    if (o_.handle == 0 && current != nullptr) {
        // The archive itself is cured by its extractor: reopen it writable.
        const std::string path = object_path(k_, o_);
        CachedFile::close(current);
        d_.files.remove(archive_file_);
        CachedFile* reopened = CachedFile::open(path.c_str(), kAccessReadWrite, kShareRead, nullptr,
                                                qivio::kDispOpenExisting, 0, nullptr);
        if (reopened == nullptr) {
            o_.result |= kResultNotCopied;
            reopened = CachedFile::open(path.c_str(), qivio::kAccessRead, kShareAll, nullptr,
                                        qivio::kDispOpenExisting, 0, nullptr);
        }
        const uint32_t token = reopened != nullptr ? d_.files.add(reopened) : kNoFile;
        set_current(k_, token);
        if (archive_p_file_ == archive_file_) page_.set_u32(po::kPFile, token);
        current = reopened;
    }
    uint16_t answer = kNoAnswer;
    if (o_.archive_depth == 0 && current != nullptr) {
        page_.set_u32(po::kFileLength, static_cast<uint32_t>(length_of(current)));
        bool exists = false;
        answer = call_record_module(k_, *base_, 7, fields_.module, 1, exists);
    }
    if (answer == 3) {
        o_.result = (o_.result & ~result::kNotCured) | result::kCured;
        kernel_send(msg::kCuredObject, &o_);
    } else if (answer == 5) {
        add_rflags(page_, result::kNoCure);
        if (kernel_send(msg::kCureImpossible, &o_) == 2) o_.result |= result::kDeleteRequested;
    } else {
        o_.result |= result::kNotCured;
        kernel_send(msg::kNotCured, &o_);
        if (kernel_send(msg::kCureImpossible, &o_) == 2) o_.result |= result::kDeleteRequested;
    }
    return 0;
}

uint32_t Extraction::run() {
    uint32_t answer = 0;
    if (!recognise(answer)) return answer;
    if (beyond_bounds(k_, o_)) {
        // Deeper than the bound: the archive is reported, its entries are not
        // looked into.
        o_.result |= result::kNotChecked;
        return 1;
    }

    const uint32_t copy_address = k_.guest_alloc(sizeof(ScanObject));
    const uint32_t entry_address = k_.guest_alloc(sizeof(ScanObject));
    struct Blocks {
        CBaseWork& k;
        uint32_t a, b;
        ~Blocks() {
            k.guest_free(a);
            k.guest_free(b);
        }
    } blocks{k_, copy_address, entry_address};
    if (copy_address == 0 || entry_address == 0) return 0;
    ScanObject& copy = *reinterpret_cast<ScanObject*>(BaseCodeCpu::host_ptr(copy_address));
    ScanObject& entry = *reinterpret_cast<ScanObject*>(BaseCodeCpu::host_ptr(entry_address));
    std::memcpy(&copy, &o_, sizeof o_);

    archive_file_ = page_.u32(po::kCurrentFile);
    archive_p_file_ = page_.u32(po::kPFile);
    top_ = o_.packed_depth == 0 && o_.archive_depth == 0;
    extract_entries(copy, entry);

    uint32_t outcome = 1;
    if ((o_.result & result::kNotCured) != 0 && module_ != nullptr && module_->cure_entry != 0)
        outcome = cure_archive();
    const uint32_t saved_entry = o_.entry_number;
    o_.entry_number = offset_;
    send_with(msg::kArchiveDone, o_, &ScanObject::finding_name, fields_.name);
    o_.entry_number = saved_entry;
    return outcome;
}

}  // namespace

// The name of an archive entry: archive name, "/" and entry name, with
// over-long parts cut and marked.
std::string archive_entry_name(const char* archive, const char* entry) {
    std::string e(entry, strnlen(entry, po::kZipNameSize - 1));
    if (e.size() > kEntryNameMax) e = e.substr(0, kEntryNameCut) + kEllipsis;
    std::string a(archive, strnlen(archive, kObjectNameSize - 1));
    if (a.size() + e.size() > kFullNameMax) {
        const size_t keep = e.size() < kEntryNameMax ? kEntryNameMax - e.size() : 0;
        a = a.substr(0, std::min(keep, a.size())) + kEllipsis;
    }
    std::string name = a + "/" + e;
    if (name.size() > kObjectNameSize - 1) name.resize(kObjectNameSize - 1);
    return name;
}

bool output_write_allowed(CBaseWork& k, uint32_t token, uint64_t end) {
    CheckContext& check = k.check();
    if (std::find(check.outputs.begin(), check.outputs.end(), token) == check.outputs.end())
        return true;
    if (check.unpacked_total + end <= k.unpacked_limit) return true;
    check.budget_hit = true;
    return false;
}

int process_packed(CBaseWork& k, ScanObject& o) {
    KernelData& d = k.data();
    if (d.stop != 0) return 0;
    CachedFile* packed = k.current_file();
    if (packed == nullptr) return 0;
    CachedFile::seek(packed, 0, 0);
    const uint8_t* record = find_record(k, 6);
    if (record == nullptr) return 0;

    EnginePage& page = k.page();
    o.result &= ~result::kSuspicious;
    o.result |= page.u32(po::kRFlags);
    send_with(msg::kPackedFound, o, &ScanObject::finding_name, record_fields(6, record).name);
    page.set_u32(po::kRFlags, page.u32(po::kRFlags) & ~result::kPackedData);
    if (beyond_bounds(k, o)) {
        // Deeper than the bound: the packed object is not looked into.
        o.result |= result::kNotChecked;
        return 0;
    }
    Unpacking unpacking(k, o, packed, record);
    return unpacking.run();
}

uint32_t process_archive(CBaseWork& k, ScanObject& o, uint32_t offset) {
    Extraction extraction(k, o, offset);
    return extraction.run();
}

}  // namespace qivkernel
