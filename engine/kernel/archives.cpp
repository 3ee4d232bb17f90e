#include "kernel/archives.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "files/file_layer.h"
#include "files/temp_files.h"
#include "kernel/cached_file.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_api.h"
#include "kernel/engine_callback.h"
#include "kernel/matching.h"
#include "kernel/scan_flags.h"

namespace qivkernel {

namespace po = page_offset;

namespace {

constexpr uint32_t kAccessReadWrite = 0xC0000000u;
constexpr uint32_t kShareRead = 1;
constexpr uint32_t kShareAll = 3;
constexpr uint32_t kArchiveHeader = 64;
constexpr uint32_t kEntryFlagsKept = 0x2E020;
constexpr uint32_t kResultNotCopied = result::kCannotOpen | result::kNotCured;
constexpr size_t kEntryNameMax = 488;
constexpr size_t kEntryNameCut = 482;
constexpr size_t kFullNameMax = 495;
constexpr char kEllipsis[] = " ... ";

uint64_t g_unpacked_total = 0;
uint64_t g_unpacked_limit = kMaxUnpackedTotal;
std::vector<uint32_t> g_outputs;  // tokens of open unpacking and extraction outputs
bool g_budget_hit = false;        // a write was refused for the budget

struct TempFile {
    char name[512] = {};
    CachedFile* file = nullptr;
    uint32_t token = kNoFile;
};

// Creates a kernel temporary file ("OVU" prefix, no early synchronisation).
bool create_temp(KernelData& d, TempFile& t) {
    qivio::make_temp_file_name(d.temp_folder, "OVU", nullptr, t.name, sizeof t.name);
    t.file = CachedFile::open(t.name, kAccessReadWrite, kShareRead, nullptr,
                              qivio::kDispCreateAlways, kCachedNoEarlySync, nullptr);
    if (t.file == nullptr) {
        qivio::delete_named_file(t.name);
        t.name[0] = '\0';
        return false;
    }
    t.token = d.files.add(t.file);
    return true;
}

void close_temp(KernelData& d, TempFile& t) {
    if (t.file != nullptr) {
        CachedFile::close(t.file);
        d.files.remove(t.token);
        g_outputs.erase(std::remove(g_outputs.begin(), g_outputs.end(), t.token), g_outputs.end());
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
    explicit TempFiles(KernelData& d) : d(d) {}
    ~TempFiles() {
        close_temp(d, output);
        close_temp(d, v_file);
    }
    KernelData& d;
    TempFile output;
    TempFile v_file;
};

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

std::string record_name(CBaseWork& k, const uint8_t* record, int kind) {
    const uint32_t name = record_fields(kind, record).name;
    return name == 0 ? std::string() : k.cpu().read_cstring(name, 511);
}

int rotate_hook(void* kernel, int flag) {
    CBaseWork& k = *static_cast<CBaseWork*>(kernel);
    kernel_send(flag != 0 ? msg::kYield : msg::kDone, k.page_object());
    return k.data().stop != 0 || k.data().disk_full != 0 ? 1 : 0;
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

uint64_t& unpacked_total() {
    return g_unpacked_total;
}
uint64_t& unpacked_limit() {
    return g_unpacked_limit;
}

bool output_write_allowed(uint32_t token, uint64_t end) {
    if (std::find(g_outputs.begin(), g_outputs.end(), token) == g_outputs.end()) return true;
    if (g_unpacked_total + end <= g_unpacked_limit) return true;
    g_budget_hit = true;
    return false;
}

int process_packed(CBaseWork& k, ScanObject& o) {
    KernelData& d = k.data();
    EnginePage& page = k.page();
    if (d.stop != 0) return 0;
    CachedFile* packed = k.current_file();
    if (packed == nullptr) return 0;
    CachedFile::seek(packed, 0, 0);
    const uint8_t* record = find_record(k, 6);
    if (record == nullptr) return 0;
    LoadedBase* base = d.current_base;
    const uint32_t record_name_ptr = record_fields(6, record).name;
    const uint16_t module = record_fields(6, record).module;

    o.result &= ~result::kSuspicious;
    {
        const uint32_t saved = o.finding_name;
        o.finding_name = record_name_ptr;
        o.result |= page.u32(po::kRFlags);
        kernel_send(msg::kPackedFound, &o);
        o.finding_name = saved;
    }
    page.set_u32(po::kRFlags, page.u32(po::kRFlags) & ~result::kPackedData);
    if (nesting(o) + 1 > kMaxNestingDepth || g_unpacked_total >= g_unpacked_limit) {
        // Deeper than the bound: the packed object is not looked into.
        o.result |= result::kNotChecked;
        return 0;
    }

    TempFiles temps(d);
    const uint32_t saved_current = page.u32(po::kCurrentFile);
    const uint32_t saved_p = page.u32(po::kPFile);
    const uint32_t saved_v = page.u32(po::kVFile);
    auto restore_files = [&] {
        page.set_u32(po::kCurrentFile, saved_current);
        d.current_file = saved_current;
        page.set_u32(po::kPFile, saved_p);
        page.set_u32(po::kVFile, saved_v);
    };
    if (CachedFile* v = k.page_file(po::kVFile)) {
        cut_to_zero(v);
    } else if (create_temp(d, temps.v_file)) {
        page.set_u32(po::kVFile, temps.v_file.token);
    } else {
        page.set_u32(po::kRFlags, page.u32(po::kRFlags) | result::kWriteFailed);
        return 0;
    }
    page.set_u32(po::kPFile, saved_current);
    if (!create_temp(d, temps.output)) {
        page.set_u32(po::kRFlags, page.u32(po::kRFlags) | result::kWriteFailed);
        restore_files();
        return 0;
    }
    g_outputs.push_back(temps.output.token);
    page.set_u32(po::kCurrentFile, temps.output.token);
    d.current_file = temps.output.token;

    kernel_send(msg::kUnpackerStarts, &page);
    cut_to_zero(temps.output.file);
    page.set_u32(po::kPartNumber, 1);
    g_budget_hit = false;
    bool exists = false;
    const uint16_t answer =
        base != nullptr ? call_record_module(k, *base, 6, module, 0, exists) : 0xFFFF;
    bool unpacked = answer == 0 || answer == 1 || answer == 3;
    if (g_budget_hit) {
        // The object would outgrow the budget: it is not checked half-written.
        o.result |= result::kNotChecked;
        unpacked = false;
    }
    if (answer == 3 || d.disk_full != 0) {
        page.set_u32(po::kRFlags, page.u32(po::kRFlags) | result::kWriteFailed | result::kDiskFull);
    }
    const int64_t out_length = length_of(temps.output.file);
    if (answer == 1) {
        if (d.disk_full == 0) {
            const uint32_t saved = o.finding_name;
            o.finding_name = record_name_ptr;
            kernel_send(msg::kContainerDamaged, &o);
            o.finding_name = saved;
        }
        if (out_length == page.u32(po::kFileLength)) unpacked = false;
    }
    if (out_length == 0) unpacked = false;
    int checked = 0;
    if (unpacked) {
        const std::string name = record_name(k, record, 6);
        char* zip = reinterpret_cast<char*>(page.at(po::kZipName));
        std::strncpy(zip, name.c_str(), po::kZipNameSize - 1);
        zip[po::kZipNameSize - 1] = '\0';
        kernel_send(msg::kUnpacked, &page);
        if ((o.options & option::kPageMessages) != 0) {
            CachedFile::flush(temps.output.file);
            if (CachedFile* v = k.page_file(po::kVFile)) CachedFile::flush(v);
            CachedFile::flush(packed);
            kernel_send(msg::kAfterUnpack, &page);
        }
        g_unpacked_total += static_cast<uint64_t>(out_length);

        const uint32_t saved_handle = o.handle;
        const uint32_t saved_result = o.result;
        uint8_t saved_head[4];
        std::memcpy(saved_head, &o, 4);
        o.handle = temps.output.token;
        o.packed_depth += 1;
        o.result = 0;
        std::memset(&o, 0, 4);
        if (kernel_send(msg::kBeforeNested, &page) == 0) {
            engine_process_object(k, o);
            checked = 1;
        }
        std::memcpy(&o, saved_head, 4);
        o.packed_depth -= 1;
        o.handle = saved_handle;

        if ((o.result & result::kCured) != 0) {
            CachedFile::flush(temps.output.file);
            if (saved_handle != 0) {
                // The host's own file gets the cured object.
                const int64_t n = cached_file_copy(packed, temps.output.file, rotate_hook, &k);
                if (n < 0 || n != out_length) o.result |= kResultNotCopied;
            } else {
                const std::string path =
                    o.real_path != 0 ? k.cpu().read_cstring(o.real_path, 4095)
                                     : std::string(o.name, strnlen(o.name, kObjectNameSize));
                CachedFile::close(packed);
                d.files.remove(saved_current);
                struct stat st;
                const bool have_mode = ::stat(path.c_str(), &st) == 0;
                if (have_mode && (st.st_mode & S_IWUSR) == 0)
                    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
                if (!CachedFile::copy_to_path(temps.output.file, path.c_str()))
                    o.result |= kResultNotCopied;
                if (have_mode && (st.st_mode & S_IWUSR) == 0)
                    ::chmod(path.c_str(), st.st_mode & 07777);
                packed = CachedFile::open(path.c_str(), qivio::kAccessRead, kShareAll, nullptr,
                                          qivio::kDispOpenExisting, 0, nullptr);
                uint32_t token = kNoFile;
                if (packed == nullptr) {
                    o.result |= kResultNotCopied;
                } else {
                    token = d.files.add(packed);
                }
                // The reopened file takes the place of the packed one.
                page.set_u32(po::kPFile, saved_p == saved_current ? token : saved_p);
                restore_files();
                page.set_u32(po::kCurrentFile, token);
                d.current_file = token;
                o.result |= saved_result;
                kernel_send(msg::kUnpackDone, &o);
                o.result &= ~result::kPackedData;
                return checked;
            }
            o.result |= saved_result;
        } else {
            o.result |= saved_result;
        }
    }
    restore_files();
    {
        const uint32_t saved = o.finding_name;
        o.finding_name = record_name_ptr;
        kernel_send(msg::kUnpackDone, &o);
        o.finding_name = saved;
    }
    o.result &= ~result::kPackedData;
    return checked;
}

uint32_t process_archive(CBaseWork& k, ScanObject& o, uint32_t offset) {
    KernelData& d = k.data();
    EnginePage& page = k.page();
    page.set_u32(po::kPartNumber, offset);
    const uint32_t asked = kernel_send(msg::kArchiveAt, &page);
    page.set_u32(po::kPartNumber, 0);
    if (asked != 0) return asked;

    CachedFile* file = k.current_file();
    if (file == nullptr) return 0;
    std::memset(page.at(po::kHeader), 0, kArchiveHeader);
    uint32_t n = 0;
    if (CachedFile::seek(file, offset, 0) < 0) return 0;
    CachedFile::read(file, page.at(po::kHeader), kArchiveHeader, &n);
    CachedFile::seek(file, offset, 0);
    if (n == 0) return 0;
    const uint32_t checksum =
        CalcSum(page.at(po::kHeader), kArchiveHeader) ^ (page.u32(po::kFileLength) - offset);
    if (checksum != 0 && (checksum == d.last_archive_checksum || checksum == o.archive_checksum)) {
        o.result |= result::kContainer;
        return 2;
    }
    const uint8_t* record = find_record(k, 7);
    if (record == nullptr) return 0;
    LoadedBase* base = d.current_base;
    const RecordFields fields = record_fields(7, record);
    LinkModule* module = base != nullptr && fields.module < base->modules[7].size()
                             ? base->modules[7][fields.module].get()
                             : nullptr;
    const std::string extractor = record_name(k, record, 7);
    d.last_archive_checksum = checksum;
    o.archive_checksum = checksum;
    o.result &= ~result::kContainer;
    o.result |= result::kInArchive;

    {
        const uint32_t saved_offset = o.archive_offset;
        const uint32_t saved_finding = o.finding_name;
        o.archive_offset = offset;
        o.finding_name = fields.name;
        const uint32_t answer = kernel_send(msg::kArchiveFound, &o);
        kernel_send(msg::kObjectName, o.name);
        o.archive_offset = saved_offset;
        o.finding_name = saved_finding;
        if (answer != 0) return 0;
    }
    if (nesting(o) + 1 > kMaxNestingDepth || g_unpacked_total >= g_unpacked_limit) {
        // Deeper than the bound: the archive is reported, its entries are not
        // looked into.
        o.result |= result::kNotChecked;
        return 1;
    }

    const uint32_t copy_address = k.guest_alloc(sizeof(ScanObject));
    const uint32_t entry_address = k.guest_alloc(sizeof(ScanObject));
    struct Blocks {
        CBaseWork& k;
        uint32_t a, b;
        ~Blocks() {
            k.guest_free(a);
            k.guest_free(b);
        }
    } blocks{k, copy_address, entry_address};
    if (copy_address == 0 || entry_address == 0) return 0;
    ScanObject& copy = *reinterpret_cast<ScanObject*>(BaseCodeCpu::host_ptr(copy_address));
    ScanObject& entry = *reinterpret_cast<ScanObject*>(BaseCodeCpu::host_ptr(entry_address));
    std::memcpy(&copy, &o, sizeof o);

    const uint32_t saved_current = page.u32(po::kCurrentFile);
    const uint32_t saved_p = page.u32(po::kPFile);
    const uint32_t saved_object = page.u32(po::kObject);
    const uint32_t saved_rflags = page.u32(po::kRFlags);
    const uint16_t saved_aflags = page.u16(po::kAFlags);
    uint8_t saved_names[po::kFullNameSize + 8];
    std::memcpy(saved_names, page.at(po::kFullName), po::kFullNameSize);
    const uint32_t saved_name_ptr = page.u32(po::kName);
    const uint32_t saved_ext_ptr = page.u32(po::kExt);
    const bool top = o.packed_depth == 0 && o.archive_depth == 0;

    TempFiles temps(d);
    page.set_u32(po::kPFile, saved_current);
    if (!create_temp(d, temps.output)) {
        page.set_u32(po::kRFlags, page.u32(po::kRFlags) | result::kWriteFailed);
    } else {
        g_outputs.push_back(temps.output.token);
        kernel_send(msg::kExtractorStarts, &page);
        for (;;) {
            page.set_u32(po::kCurrentFile, temps.output.token);
            d.current_file = temps.output.token;
            page.set_u32(po::kPFile, saved_current);
            page.set_u32(po::kObject, saved_object);
            copy.result = 0;
            page.set_u32(po::kRFlags, 0);
            cut_to_zero(temps.output.file);
            std::memcpy(page.at(po::kFullName), saved_names, po::kFullNameSize);
            page.set_u32(po::kName, saved_name_ptr);
            page.set_u32(po::kExt, saved_ext_ptr);
            page.set_u32(po::kFileLength, static_cast<uint32_t>(length_of(file)));
            page.set_u32(po::kPartNumber, 1);
            g_budget_hit = false;
            bool exists = false;
            const uint16_t answer = base != nullptr
                                        ? call_record_module(k, *base, 7, fields.module, 0, exists)
                                        : 0xFFFF;
            const uint32_t rflags = page.u32(po::kRFlags);
            if (g_budget_hit) {
                o.result |= result::kNotChecked;
                break;
            }
            if (answer != 0 && answer != 1 && answer != 3) {
                o.result |= rflags & kEntryFlagsKept;
                break;
            }
            if (answer == 3 || d.disk_full != 0) {
                page.set_u32(po::kRFlags, rflags | result::kWriteFailed | result::kDiskFull);
            }
            if (answer == 1 && (rflags & kEntryFlagsKept) == 0) {
                const uint32_t saved = o.finding_name;
                o.finding_name = fields.name;
                kernel_send(msg::kContainerDamaged, &o);
                o.finding_name = saved;
            }
            const int64_t out_length = length_of(temps.output.file);
            const bool report_only = (page.u32(po::kRFlags) & result::kNoExtract) != 0;
            if (out_length > 0 || report_only) {
                g_unpacked_total += static_cast<uint64_t>(out_length);
                if (g_unpacked_total > g_unpacked_limit) {
                    // The budget of unpacked bytes is used up: the rest of the archive
                    // stays unchecked.
                    o.result |= result::kNotChecked;
                    break;
                }
                kernel_send(msg::kEntryExtracted, &page);
                if ((o.options & option::kPageMessages) != 0) {
                    CachedFile::flush(temps.output.file);
                    kernel_send(msg::kAfterExtract, &page);
                }
                if (d.stop != 0) break;
                std::memcpy(&entry, &copy, sizeof entry);
                entry.disk = 0;
                entry.drive = 0;
                entry.type = 0;
                entry.real_path = 0;
                const std::string name = archive_entry_name(
                    o.name, reinterpret_cast<const char*>(page.at(po::kZipName)));
                std::memset(entry.name, 0, sizeof entry.name);
                std::memcpy(entry.name, name.data(), name.size());
                entry.packed_depth = 0;
                entry.archive_depth = static_cast<uint16_t>(o.archive_depth + 1);
                entry.handle = temps.output.token;
                entry.result = 0;
                entry.size = static_cast<uint32_t>(std::min<int64_t>(out_length, 0xFFFFFFFF));
                entry.archive_checksum = d.last_archive_checksum;
                if (report_only) {
                    kernel_send(msg::kObjectBegin, &entry);
                    entry.result |= page.u32(po::kRFlags);
                    kernel_send(msg::kObjectDone, &entry);
                } else {
                    bool check = true;
                    if (module != nullptr && module->cure_entry != 0 &&
                        extractor.compare(0, 4, "Embe") == 0) {
                        entry.result |= result::kEmbedded;
                    } else {
                        check = kernel_send(msg::kBeforeNested, &page) == 0;
                    }
                    if (check && nesting(entry) > kMaxNestingDepth) {
                        o.result |= result::kNotChecked;
                        check = false;
                    }
                    if (check) engine_process_object(k, entry);
                    d.last_archive_checksum = entry.archive_checksum;
                    page.set_u32(po::kObject, saved_object);
                    page.set_u16(po::kAFlags, saved_aflags);
                    o.result |= entry.result &
                                ~(result::kContainer | result::kEmbedded | result::kBaseMark);
                    if ((entry.result & result::kInfected) != 0) {
                        o.finding_name = entry.finding_name;
                        if (top && (entry.result & result::kCured) == 0) break;
                    } else if ((entry.result & result::kWarning) != 0) {
                        o.warning_name = entry.warning_name;
                        o.finding_name = entry.warning_name;
                    } else if ((entry.result & result::kSuspicious) != 0) {
                        o.suspicion_name = entry.suspicion_name;
                        o.finding_name = entry.suspicion_name;
                    }
                }
                if (d.stop != 0) break;
            }
            if (answer != 0) break;
        }
        close_temp(d, temps.output);
    }
    page.set_u32(po::kCurrentFile, saved_current);
    d.current_file = saved_current;
    page.set_u32(po::kPFile, saved_p);
    page.set_u32(po::kObject, saved_object);
    page.set_u32(po::kRFlags, saved_rflags);
    std::memcpy(page.at(po::kFullName), saved_names, po::kFullNameSize);
    page.set_u32(po::kName, saved_name_ptr);
    page.set_u32(po::kExt, saved_ext_ptr);

    uint32_t outcome = 1;
    if ((o.result & result::kNotCured) != 0 && module != nullptr && module->cure_entry != 0) {
        outcome = 0;
        CachedFile* current = k.current_file();
        if (o.handle == 0 && current != nullptr) {
            // The archive itself is cured by its extractor: reopen it writable.
            const std::string path = o.real_path != 0
                                         ? k.cpu().read_cstring(o.real_path, 4095)
                                         : std::string(o.name, strnlen(o.name, kObjectNameSize));
            CachedFile::close(current);
            d.files.remove(saved_current);
            CachedFile* reopened = CachedFile::open(path.c_str(), kAccessReadWrite, kShareRead,
                                                    nullptr, qivio::kDispOpenExisting, 0, nullptr);
            if (reopened == nullptr) {
                o.result |= kResultNotCopied;
                reopened = CachedFile::open(path.c_str(), qivio::kAccessRead, kShareAll, nullptr,
                                            qivio::kDispOpenExisting, 0, nullptr);
            }
            const uint32_t token = reopened != nullptr ? d.files.add(reopened) : kNoFile;
            page.set_u32(po::kCurrentFile, token);
            d.current_file = token;
            if (saved_p == saved_current) page.set_u32(po::kPFile, token);
            current = reopened;
        }
        uint16_t answer = 0xFFFF;
        if (o.archive_depth == 0 && current != nullptr) {
            page.set_u32(po::kFileLength, static_cast<uint32_t>(length_of(current)));
            bool exists = false;
            answer = call_record_module(k, *base, 7, fields.module, 1, exists);
        }
        if (answer == 3) {
            o.result = (o.result & ~result::kNotCured) | result::kCured;
            kernel_send(msg::kCuredObject, &o);
        } else if (answer == 5) {
            page.set_u32(po::kRFlags, page.u32(po::kRFlags) | result::kNoCure);
            if (kernel_send(msg::kCureImpossible, &o) == 2) o.result |= result::kDeleteRequested;
        } else {
            o.result |= result::kNotCured;
            kernel_send(msg::kNotCured, &o);
            if (kernel_send(msg::kCureImpossible, &o) == 2) o.result |= result::kDeleteRequested;
        }
    }
    {
        const uint32_t saved_entry = o.entry_number;
        const uint32_t saved_finding = o.finding_name;
        o.entry_number = offset;
        o.finding_name = fields.name;
        kernel_send(msg::kArchiveDone, &o);
        o.entry_number = saved_entry;
        o.finding_name = saved_finding;
    }
    return outcome;
}

}  // namespace qivkernel
