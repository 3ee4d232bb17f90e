/*
 * Searches the loaded bases for a record that fits the data in the engine page. find_record goes
 * through the bases in order and match_records picks the search for the record kind; a typical
 * record passes a cheap first check, then an optional module call, then a second checksum. Results
 * travel through the page flags, the names in the scan object and messages to the host. File
 * records are reached through an index that build_file_record_index has to make first, while
 * scan_whole_file builds its own hash on first use and slides a window over the file.
 */
#include "kernel/matching.h"

#include <cstring>
#include <new>
#include <string>

#include "kernel/cached_file.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_callback.h"
#include "kernel/scan_flags.h"

namespace qivkernel {

namespace po = page_offset;

namespace {

// The sector form has no mask byte (-1), so the fields after that place sit one byte earlier than
// in the file form.
constexpr RecordLayout kSectorLayout{0, 1, 3, -1, 5, 9, 10, 12, 16, 18};
constexpr RecordLayout kFileLayout{0, 1, 3, 5, 6, 10, 11, 13, 17, 19};

// Sub-type values that have a run list, in index order.
constexpr uint8_t kIndexedSubTypes[9] = {0, 1, 2, 4, 8, 16, 32, 64, 128};

// Must stay a power of two, because buckets are chosen with "& (kHashBuckets - 1)".
constexpr uint32_t kHashBuckets = 4096;
constexpr uint32_t kWholeFileMinK = 8;
constexpr uint32_t kWholeFileMaxOff2 = 5119;
// The scan position stays below this value within page C, so the bytes a record looks at beyond it
// are already loaded.
constexpr uint32_t kWindowStep = 16384;
constexpr uint16_t kCallInstruction = 0xE8;
constexpr uint32_t kCallCheckOffset = 0x5400;
constexpr uint32_t kTraceValue = 2;

uint16_t le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Only exact values have a slot. A combination such as 3 gives -1, and match_file_records then
// tests no record.
int index_slot(uint8_t sub_type) {
    for (int i = 0; i < 9; ++i) {
        if (kIndexedSubTypes[i] == sub_type) return i;
    }
    return -1;
}

bool in_page(uint64_t offset, uint64_t length) {
    // Both values are 64 bits wide, so 32-bit offsets from a record cannot wrap around and pass
    // the test.
    return offset + length <= po::kSize;
}

// The sum of `count` bytes at a page offset, from the prefix tables where
// they cover it.
uint32_t page_sum(CBaseWork& k, int kind, uint32_t offset, uint32_t count) {
    KernelData& d = k.data();
    const bool file_like = kind == 4 || kind == 5;
    // A table can answer only for a sum that starts exactly at its page area. Anything else, and
    // any longer count, is computed from the bytes.
    if (count < kPrefixTableSize) {
        if (file_like && offset == po::kHeader) return d.sums_header.sum(count);
        if ((file_like || kind == 3) && offset == po::kPageA) return d.sums_a.sum(count);
        if (file_like && offset == po::kPageB) return d.sums_b.sum(count);
    }
    return CalcSum(k.page().at(offset), count);
}

// The first check for k of 1 or more: byte, word, or word and sum.
bool first_check(CBaseWork& k, int kind, const RecordFields& f) {
    EnginePage& page = k.page();
    // With k of 1 only the low byte of val counts.
    if (f.k == 1) return in_page(f.off1, 1) && page.u8(f.off1) == static_cast<uint8_t>(f.val);
    if (!in_page(f.off1, f.k < 2 ? 2 : f.k)) return false;
    if (page.u16(f.off1) != f.val) return false;
    if (f.k == 2) return true;
    // The sum covers all k bytes from off1, including the two just compared as a word. The word
    // comes first because it rejects most candidates without computing a sum.
    return page_sum(k, kind, f.off1, f.k) == f.sum1;
}

// Callers test len2 before coming here, since a length of 0 means that the record has no second
// check.
bool second_check(CBaseWork& k, const RecordFields& f) {
    if (!in_page(f.off2, f.len2)) return false;
    return CalcSum(k.page().at(f.off2), f.len2) == f.sum2;
}

uint8_t sub_type(CBaseWork& k) {
    return k.page().u8(po::kSubType);
}

void add_rflags(CBaseWork& k, uint32_t bits) {
    EnginePage& page = k.page();
    page.set_u32(po::kRFlags, page.u32(po::kRFlags) | bits);
}

void trace(CBaseWork& k, const uint8_t* record, int kind) {
    if ((callbackRecords & 4) == 0) return;
    EnginePage& page = k.page();
    // The page itself is the message's argument, so its trace fields have to be filled before
    // sending.
    page.set_u32(po::kTraceRecord, k.cpu().guest_addr(record));
    page.set_u32(po::kTraceKind, static_cast<uint32_t>(kind));
    page.set_u32(po::kTraceValue, kTraceValue);
    kernel_send(msg::kRecordTrace, &page);
}

void found(CBaseWork& k, const uint8_t* record, int kind, const RecordFields& f) {
    // Only sector and file records name a finding. For heuristic records check_heuristic_records
    // stores the name in a separate field.
    if (kind == 3 || kind == 4) {
        if (ScanObject* object = k.page_object()) object->finding_name = f.name;
    }
    trace(k, record, kind);
}

// A near miss of a file or sector record: the warning flag and, for the
// highest level of this search, the warning name.
void near_miss(CBaseWork& k, const RecordFields& f) {
    add_rflags(k, result::kWarning);
    ScanObject* object = k.page_object();
    if (object == nullptr) return;
    if ((object->options & option::kEveryNearMiss) != 0) {
        // The name is swapped in just for this message and then put back, so reporting each near
        // miss does not disturb the name kept for the highest level.
        const uint32_t saved = object->warning_name;
        object->warning_name = f.name;
        kernel_send(msg::kWarning, object);
        object->warning_name = saved;
    }
    KernelData& d = k.data();
    // find_record resets the level to 0. Near misses with k 8, 20 and 12 therefore leave the name
    // of the record with k 20; on equal k the earlier one stays.
    if (f.k > d.warning_level) {
        d.warning_level = f.k;
        object->warning_name = f.name;
    }
}

const uint8_t* match_file_records(CBaseWork& k, LoadedBase& base) {
    const int slot = index_slot(sub_type(k));
    if (slot < 0 || base.records[4] == 0) return nullptr;
    const LoadedBase::FileRecordRuns& index = base.file_index[static_cast<size_t>(slot)];
    ScanObject* object = k.page_object();
    const bool records_only = object != nullptr && object->type == kObjectRecordsOnly;
    uint32_t position = index.first;
    // The runs are pairs of records to test and records to pass over. From position 1 the pairs
    // {2,2}, {1,0} test records 1, 2 and 5.
    for (size_t i = 0; i + 1 < index.runs.size(); i += 2) {
        const uint8_t test = index.runs[i];
        const uint8_t skip = index.runs[i + 1];
        if (test == 0 && skip == 0) break;
        for (uint32_t n = 0; n < test; ++n) {
            const uint8_t* record = base.record(4, position + n);
            if (record == nullptr) return nullptr;
            const RecordFields f = record_fields(4, record);
            bool first_passed = false;
            bool go_on = true;
            if (f.k == 0) {
                // Without a first check and without a module there is nothing to start from, so
                // the record is passed over.
                if (f.module == kNoModule) continue;
            } else {
                if (!first_check(k, 4, f)) continue;
                first_passed = true;
            }
            // An index beyond the loaded modules counts as no module here, and the second check
            // alone decides. In match_sector_records such a record is skipped instead.
            if (f.module != kNoModule && f.module < base.modules[4].size()) {
                // Objects of this type are matched by checksums alone, so a record that needs a
                // module call is passed over.
                if (records_only) continue;
                bool exists = false;
                const uint16_t answer = call_record_module(k, base, 4, f.module, 0, exists);
                if (answer == 1) {
                    found(k, record, 4, f);
                    return record + kFileRecordKey;
                }
                // Answer 1 is a match by itself, 2 hands the decision to the second check, and
                // anything else rejects the record.
                go_on = answer == 2;
            }
            if (!go_on || f.len2 == 0) continue;
            if (second_check(k, f)) {
                found(k, record, 4, f);
                // The result points kFileRecordKey bytes into the record, not at its start as in
                // the other searches, so it must not be given to record_fields as it is.
                return record + kFileRecordKey;
            }
            // A near miss needs a passed first check over at least 8 bytes; shorter agreements are
            // too likely to be chance.
            if (first_passed && f.k > 7 && sub_type(k) != 0x10) {
                const bool call_at_entry = f.off2 == kCallCheckOffset &&
                                           k.page().u16(kCallCheckOffset) == kCallInstruction;
                // This particular pattern is reported only when is_program gives a value other
                // than 0.
                if (call_at_entry && k.is_program() == 0) continue;
                near_miss(k, f);
            }
        }
        position += uint32_t{test} + skip;
    }
    return nullptr;
}

const uint8_t* match_sector_records(CBaseWork& k, LoadedBase& base) {
    for (uint32_t i = 0; i < base.record_counts[3]; ++i) {
        const uint8_t* record = base.record(3, i);
        const RecordFields f = record_fields(3, record);
        bool first_passed = false;
        if (f.k == 0) {
            if (f.module == kNoModule) continue;
        } else {
            if (!first_check(k, 3, f)) continue;
            first_passed = true;
        }
        if (f.module != kNoModule) {
            if (f.module >= base.modules[3].size()) continue;
            bool exists = false;
            const uint16_t answer = call_record_module(k, base, 3, f.module, 0, exists);
            if (answer == 1) {
                found(k, record, 3, f);
                return record;
            }
            // Only answer 2 goes on to the second check. A module that faulted answers 0xFFFF and
            // so rejects the record.
            if (answer != 2) continue;
        }
        if (f.len2 == 0) continue;
        if (second_check(k, f)) {
            found(k, record, 3, f);
            return record;
        }
        if (first_passed && f.k > 7) near_miss(k, f);
    }
    return nullptr;
}

bool mask_fits(CBaseWork& k, uint8_t mask) {
    // With this disk bit set the mask must be exactly 1. Otherwise one shared bit is enough: mask
    // 6 fits sub-type 4.
    if ((k.page().u8(po::kDisk) & 0x10) != 0) return mask == 1;
    return (mask & sub_type(k)) != 0;
}

const uint8_t* match_heuristic_records(CBaseWork& k, LoadedBase& base) {
    for (uint32_t i = 0; i < base.record_counts[5]; ++i) {
        const uint8_t* record = base.record(5, i);
        const RecordFields f = record_fields(5, record);
        // Records with a second length are exclusions and belong to check_exclusion_records; the
        // two functions divide the kind 5 records by len2.
        if (f.len2 != 0 || !mask_fits(k, f.mask)) continue;
        if (f.module != kNoModule && f.module < base.modules[5].size()) {
            bool exists = false;
            // Unlike in the file search, an answer other than 1 does not reject the record: the
            // checks below still get their chance.
            if (call_record_module(k, base, 5, f.module, 0, exists) == 1) {
                found(k, record, 5, f);
                return record;
            }
        }
        bool match = false;
        // A val of 0 means that there is no word to compare, so the sum over k bytes decides
        // alone.
        if (f.val == 0) {
            match = in_page(f.off1, f.k) && page_sum(k, 5, f.off1, f.k) == f.sum1;
        } else if (f.k != 0) {
            match = first_check(k, 5, f);
        }
        if (match) {
            found(k, record, 5, f);
            return record;
        }
    }
    return nullptr;
}

std::string record_name(CBaseWork& k, uint32_t name) {
    return name == 0 ? std::string() : k.cpu().read_cstring(name, 511);
}

bool extractor_allowed(CBaseWork& k, const std::string& name, uint32_t options) {
    if (name.compare(0, 4, "Embe") == 0 && (options & option::kSkipEmbedded) != 0) return false;
    // The exact name has to be tested before the prefix, because "Mail" and longer names starting
    // with it depend on different options.
    if (name == "Mail") return (options & option::kExtractMail) != 0;
    if (name.compare(0, 4, "Mail") == 0) return (options & option::kExtractMailParts) != 0;
    if ((options & option::kExtractArchives) != 0) return true;
    if ((options & option::kExtractPacked) == 0) return false;
    // With only the packed option set, the data must look packed: a header page starting with
    // "Pack", or a sub-type with bit 0x02 or 0x08 that is not 0xFF.
    if (std::memcmp(k.page().at(po::kHeader), "Pack", 4) == 0) return true;
    const uint8_t s = sub_type(k);
    return (s & 0x0A) != 0 && s != 0xFF;
}

const uint8_t* match_container_records(CBaseWork& k, LoadedBase& base, int kind) {
    ScanObject* object = k.page_object();
    const uint32_t options = object != nullptr ? object->options : 0;
    EnginePage& page = k.page();
    for (uint32_t i = 0; i < base.record_counts[kind]; ++i) {
        const uint8_t* record = base.record(kind, i);
        const RecordFields f = record_fields(kind, record);
        if ((f.mask & sub_type(k)) == 0) continue;
        if (kind == 7 && !extractor_allowed(k, record_name(k, f.name), options)) continue;
        if (f.k != 0 && !first_check(k, kind, f)) continue;
        if (f.len2 != 0 && !second_check(k, f)) continue;
        // The module does the actual work for these kinds, so a record without a usable one cannot
        // succeed even if its checks passed.
        if (f.module == kNoModule || f.module >= base.modules[kind].size()) continue;
        page.set_u32(po::kPartNumber, 0);
        const uint32_t saved_p = page.u32(po::kPFile);
        // The module sees the current file through this field for the length of the call. The old
        // value has to come back on both ways out, or later code would work on the wrong file.
        page.set_u32(po::kPFile, page.u32(po::kCurrentFile));
        page.set_u32(po::kRFlags, page.u32(po::kRFlags) & ~result::kPackedData);
        bool exists = false;
        uint16_t answer = 0xFFFF;
        // call_record_module already turns BaseCodeFault into an answer; this handler restores the
        // field for exceptions of other types that pass through.
        try {
            answer = call_record_module(k, base, kind, f.module, 0, exists);
        } catch (...) {
            page.set_u32(po::kPFile, saved_p);
            throw;
        }
        page.set_u32(po::kPFile, saved_p);
        // Success is 0 for these kinds, not 1 as in the other searches.
        if (answer == 0) {
            found(k, record, kind, f);
            return record;
        }
    }
    return nullptr;
}

void build_whole_file_hash(CBaseWork& k) {
    // The buckets hold plain pointers into the bases' records, so the hash has to be emptied
    // whenever the bases change. Once assigned it is not empty even without any records, so it is
    // built only once.
    k.whole_file_hash.assign(kHashBuckets, {});
    for (const auto& base : k.bases()) {
        // Records are added from last to first and scan_whole_file reads a bucket from its end.
        // Within one base the lower index is thus tried first, while later bases come before
        // earlier ones.
        for (uint32_t i = base->record_counts[4]; i-- > 0;) {
            const uint8_t* record = base->record(4, i);
            const RecordFields f = record_fields(4, record);
            if (f.k < kWholeFileMinK || f.module != kNoModule || f.off2 > kWholeFileMaxOff2)
                continue;
            // The low 12 bits of val choose the bucket: 0x3A12 goes to bucket 0xA12. Different
            // words share a bucket, so the scan compares the whole word again.
            k.whole_file_hash[f.val & (kHashBuckets - 1)].push_back(record);
        }
    }
}

}  // namespace

const RecordLayout& record_layout(int kind) {
    return kind == 3 ? kSectorLayout : kFileLayout;
}

RecordFields record_fields(int kind, const uint8_t* r) {
    const RecordLayout& l = record_layout(kind);
    RecordFields f;
    f.k = r[l.k];
    f.off1 = le16(r + l.off1);
    f.val = le16(r + l.val);
    // Sector records have no mask and report 0, so the mask must not be tested for them.
    f.mask = l.mask >= 0 ? r[l.mask] : 0;
    f.sum1 = le32(r + l.sum1);
    f.len2 = r[l.len2];
    f.off2 = le16(r + l.off2);
    f.sum2 = le32(r + l.sum2);
    f.module = le16(r + l.module);
    f.name = le32(r + l.name);
    return f;
}

uint16_t call_record_module(CBaseWork& k, LoadedBase& base, int kind, uint16_t index, int mode,
                            bool& found) {
    // The answer 0xFFFF alone is ambiguous: `found` stays false when there is no module to call
    // and is true when the module ran but faulted.
    found = false;
    if (kind < 0 || kind >= kRecordKinds || index >= base.modules[kind].size()) return 0xFFFF;
    LinkModule* module = base.modules[kind][index].get();
    if (module == nullptr) return 0xFFFF;
    found = true;
    ScanObject* object = k.page_object();
    ModuleCallContext context;
    context.object_type = object != nullptr ? object->type : 0;
    context.options = object != nullptr ? object->options : 0;
    context.record = object;
    try {
        // A fault in base code ends only this call, so one broken module does not stop the search
        // through the other records.
        return module->call(k.page().bytes, mode, context);
    } catch (const BaseCodeFault&) {
        return 0xFFFF;
    }
}

const uint8_t* match_records(CBaseWork& k, LoadedBase& base, int kind) {
    switch (kind) {
        case 3:
            return match_sector_records(k, base);
        case 4:
            return match_file_records(k, base);
        case 5:
            return match_heuristic_records(k, base);
        case 6:
        case 7:
            return match_container_records(k, base, kind);
        case 0:
        case 1:
            // No search by page contents exists for these two kinds, so asking for one leaves a
            // mark in the page flags. Kind 1 is handled by jump_records_dispatch.
            add_rflags(k, result::kUnknownAnswer);
            return nullptr;
        default:
            return nullptr;  // memory records: no memory image on this platform
    }
}

const uint8_t* find_record(CBaseWork& k, int kind) {
    KernelData& d = k.data();
    // Reset once for the whole search, so near misses of all bases compete for the one warning
    // name.
    d.warning_level = 0;
    for (const auto& base : k.bases()) {
        // Set before the search, and after a match it still names the base that holds the record.
        d.current_base = base.get();
        if (const uint8_t* r = match_records(k, *base, kind)) return r;
    }
    return nullptr;
}

// Builds the run pairs that match_file_records reads. If only records 1, 2 and 5 of seven fit,
// first is 1 and the runs are {2,2}, {1,0}, {0,0}. Must be repeated when the records change.
bool build_file_record_index(LoadedBase& base) {
    for (auto& slot : base.file_index) slot = {};
    const uint32_t count = base.record_counts[4];
    if (count == 0 || base.records[4] == 0) return true;
    try {
        for (int slot = 0; slot < 9; ++slot) {
            // The value 0 shares no bit with any mask, so its slot gets only the end pair.
            const uint8_t v = kIndexedSubTypes[slot];
            auto fits = [&](uint32_t i) { return (base.record(4, i)[kFileLayout.mask] & v) != 0; };
            uint32_t first = 0;
            while (first < count && !fits(first)) ++first;
            LoadedBase::FileRecordRuns& runs = base.file_index[static_cast<size_t>(slot)];
            runs.first = first;
            uint32_t i = first;
            while (i < count) {
                uint32_t tested = 0;
                while (i < count && fits(i)) ++tested, ++i;
                uint32_t skipped = 0;
                uint32_t j = i;
                while (j < count && !fits(j)) ++skipped, ++j;
                if (j == count) skipped = 0;  // nothing fits after this run
                i = j;
                // Counts are stored in bytes, so longer runs are split: 300 records to test become
                // {255,0} and {45,...}.
                while (tested > 255) {
                    runs.runs.push_back(255);
                    runs.runs.push_back(0);
                    tested -= 255;
                }
                runs.runs.push_back(static_cast<uint8_t>(tested));
                runs.runs.push_back(static_cast<uint8_t>(skipped > 255 ? 255 : skipped));
                // A gap of 600 after the tested run becomes 255, then {0,255} and {0,90}. The last
                // part is at least 1, so no {0,0} appears early and ends the list.
                if (skipped > 255) {
                    skipped -= 255;
                    while (skipped > 255) {
                        runs.runs.push_back(0);
                        runs.runs.push_back(255);
                        skipped -= 255;
                    }
                    runs.runs.push_back(0);
                    runs.runs.push_back(static_cast<uint8_t>(skipped));
                }
            }
            runs.runs.push_back(0);
            runs.runs.push_back(0);
        }
    } catch (const std::bad_alloc&) {
        // A partly built index would silently hide records. With empty slots the file search finds
        // nothing, and the caller learns of the failure from the result.
        for (auto& slot : base.file_index) slot = {};
        return false;
    }
    return true;
}

uint32_t jump_records_dispatch(CBaseWork& k, uint32_t code) {
    kernel_send(msg::kYield, nullptr);
    for (const auto& base : k.bases()) {
        for (uint32_t i = 0; i < base->record_counts[1]; ++i) {
            const uint8_t* r = base->record(1, i);
            const uint8_t n = r[0];
            // The pattern is taken from at most 64 bytes of code (two 32-bit
            // masks); a longer one is a broken record.
            if (n > kMaxJumpPattern) continue;
            const uint32_t mask1 = le32(r + 1);
            const uint32_t mask2 = le32(r + 5);
            const uint16_t val = le16(r + 9);
            const uint32_t sum = le32(r + 11);
            const uint16_t module = le16(r + 15);
            const uint8_t v1 = r[17];
            if (n != 0) {
                const uint8_t* bytes = k.cpu().read_span(code, n);
                uint8_t pattern[kMaxJumpPattern];
                for (uint32_t b = 0; b < n; ++b) {
                    const bool take =
                        b < 32 ? ((mask1 >> b) & 1) != 0 : ((mask2 >> (b - 32)) & 1) != 0;
                    // Bytes not chosen by the masks become 0 but keep their place, so the sum
                    // still runs over n bytes.
                    pattern[b] = take ? bytes[b] : 0;
                }
                if (val != 0) {
                    // A pattern of one byte must not be read as a word, because the second byte of
                    // the buffer was never set.
                    const uint16_t first = n == 1 ? pattern[0] : le16(pattern);
                    if (first != val) continue;
                }
                if (CalcSum(pattern, n) != sum) continue;
            }
            if (module != kNoModule) {
                bool exists = false;
                const uint16_t answer = call_record_module(k, *base, 1, module, 0, exists);
                if (!exists) continue;
                // With v1 of 0 the module's nonzero answer is the result itself. Otherwise the
                // module only gives permission, with answer 2, for do_std_jump to compute it.
                if (v1 == 0) {
                    if (answer != 0) return answer;
                    continue;
                }
                if (answer != 2) continue;
            }
            const uint32_t result =
                k.do_std_jump(code, v1, le16(r + 18), le16(r + 20), le16(r + 22));
            if (result != 0) return result;
        }
    }
    return 0;
}

// The name and the flag are set before the message, so the host finds both in place when it is
// called.
int check_heuristic_records(CBaseWork& k) {
    const uint8_t* r = find_record(k, 5);
    if (r == nullptr) return 0;
    if (ScanObject* object = k.page_object()) {
        object->suspicion_name = record_fields(5, r).name;
    }
    add_rflags(k, result::kSuspicious);
    kernel_send(msg::kSuspicionRecord, &k.page());
    return 1;
}

// Takes back earlier suspicion and warning marks when an exclusion record matches, so it has to
// run after the searches that set them.
int check_exclusion_records(CBaseWork& k) {
    KernelData& d = k.data();
    EnginePage& page = k.page();
    auto clear_marks = [&] {
        page.set_u32(po::kRFlags,
                     page.u32(po::kRFlags) & ~(result::kSuspicious | result::kWarning));
    };
    for (const auto& base : k.bases()) {
        d.current_base = base.get();
        for (uint32_t i = 0; i < base->record_counts[5]; ++i) {
            const uint8_t* record = base->record(5, i);
            const RecordFields f = record_fields(5, record);
            if (f.len2 == 0 || !mask_fits(k, f.mask)) continue;
            if (f.k == 0) {
                if (f.module == kNoModule) continue;
            } else if (f.val != 0 && f.k <= 2) {
                if (!first_check(k, 5, f)) continue;
            } else {
                if (f.val != 0 && (!in_page(f.off1, 2) || page.u16(f.off1) != f.val)) continue;
                if (!in_page(f.off1, f.k) || page_sum(k, 5, f.off1, f.k) != f.sum1) continue;
            }
            if (f.module != kNoModule && f.module < base->modules[5].size()) {
                bool exists = false;
                const uint16_t answer = call_record_module(k, *base, 5, f.module, 0, exists);
                if (answer == 1) {
                    clear_marks();
                    return 1;
                }
                // As in the file search, answer 2 leaves the decision to the second check and
                // other answers drop the record.
                if (answer != 2) continue;
            }
            if (second_check(k, f)) {
                clear_marks();
                return 1;
            }
        }
    }
    return 0;
}

// Tries the hashed records at each byte position of the file instead of at fixed page offsets.
// Page C is the window, so its former contents are lost, and the file's read position moves.
int scan_whole_file(CBaseWork& k, ScanObject& object) {
    if (k.whole_file_hash.empty()) build_whole_file_hash(k);
    CachedFile* file = k.current_file();
    if (file == nullptr) return 0;
    KernelData& d = k.data();
    EnginePage& page = k.page();
    const int64_t size = CachedFile::size(file);
    const uint64_t length = size < 0 ? 0 : static_cast<uint64_t>(size);
    uint8_t* window = page.at(po::kPageC);
    auto fill = [&](uint8_t* at, uint64_t from, uint32_t count) {
        // Clearing first makes bytes beyond the end of the file read as 0 and removes what an
        // earlier window left behind.
        std::memset(at, 0, count);
        uint32_t n = 0;
        if (from < length && CachedFile::seek(file, static_cast<int64_t>(from), 0) >= 0) {
            CachedFile::read(file, at, count, &n);
        }
    };
    fill(window, 0, po::kPageCSize);
    uint64_t window_start = 0;  // file offset of the start of page C
    uint32_t p = 0;             // position in page C
    for (uint64_t position = 0; position < length; ++position, ++p) {
        if (p == kWindowStep) {
            // The second half moves down and new data goes behind it. At the first step
            // window_start becomes 16384 and the fill reads from file offset 32768.
            std::memmove(window, window + kWindowStep, kWindowStep);
            window_start += kWindowStep;
            fill(window + kWindowStep, window_start + kWindowStep, kWindowStep);
            p = 0;
            kernel_send(msg::kYield, &object);
            // The host may have asked for a stop while it had control, so this is tested right
            // after the message.
            if (d.stop != 0 || d.disk_full != 0) return 0;
        }
        const uint32_t at = po::kPageC + p;
        const uint16_t word = page.u16(at);
        for (auto it = k.whole_file_hash[word & (kHashBuckets - 1)].rbegin();
             it != k.whole_file_hash[word & (kHashBuckets - 1)].rend(); ++it) {
            const RecordFields f = record_fields(4, *it);
            if (word != f.val || !in_page(at, f.k) || CalcSum(page.at(at), f.k) != f.sum1) continue;
            // The two checks keep their distance from the record: with off1 100 and off2 160 the
            // second lies 60 bytes after the first. Signed arithmetic is needed because off2 may
            // be the smaller one.
            const int64_t second = int64_t{at} + f.off2 - f.off1;
            if (second < 0 || !in_page(static_cast<uint64_t>(second), f.len2)) continue;
            if (CalcSum(page.at(static_cast<uint32_t>(second)), f.len2) != f.sum2) continue;
            object.finding_name = f.name;
            trace(k, *it, 4);
            // The flags are merged into the object before kFound is sent, so the host sees the
            // infected mark in the result. The first match ends the scan.
            add_rflags(k, result::kInfected);
            object.result |= page.u32(po::kRFlags);
            kernel_send(msg::kFound, &object);
            const uint32_t answer = kernel_send(msg::kAskAction, &object);
            if (answer == 1) add_rflags(k, result::kNotCured);
            if (answer == 2) add_rflags(k, result::kDeleteRequested);
            return 1;
        }
        if (d.stop != 0) return 0;
    }
    return 0;
}

}  // namespace qivkernel
