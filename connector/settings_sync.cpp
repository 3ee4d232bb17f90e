/*
 * Translates one settings section between the agent's parameter tree and the broker's requests. A
 * read asks the broker for the monitor's state and fields, remembers the two strings the section
 * cannot show exactly, starts or stops the monitor, then builds the tree. A write checks and
 * converts the agent's values before the first request, fills in the remembered strings, sends the
 * settings and lastly the permanent flag. Those remembered strings, guarded by a mutex, are the
 * only state shared between calls; a write that finds no hash type remembered fetches both first.
 */
#include "settings_sync.h"

#include <climits>
#include <cwchar>
#include <exception>
#include <variant>
#include <vector>

#include "ipc/response.h"
#include "tasks_sync.h"
#include "text_conv.h"

namespace {

const wchar_t* const kSection = L"monitor";

// The section's values, in the order of the section.
const wchar_t* const kMonitorEnabled = L"MonitorEnabled";
const wchar_t* const kExcludeDirs = L"ExcludeDirs";
const wchar_t* const kExcludeMask = L"ExcludeMask";
const wchar_t* const kIncludeDirs = L"IncludeDirs";
const wchar_t* const kSelfExtArchives = L"SelfExtArchives";
const wchar_t* const kMailBases = L"MailBases";
const wchar_t* const kMailPlain = L"MailPlain";
const wchar_t* const kPacked = L"Packed";
const wchar_t* const kArchives = L"Archives";
const wchar_t* const kCure = L"Cure";
const wchar_t* const kHeuristic = L"Heuristic";
const wchar_t* const kVcache = L"Vcache";
const wchar_t* const kFileCacheSize = L"FileCacheSize";
const wchar_t* const kKernelCacheSize = L"KernelCacheSize";
const wchar_t* const kCheckFilesLimit = L"CheckFilesLimit";
const wchar_t* const kUseAVbasesSet = L"UseAVbasesSet";

// PutSection strips these names from its copy of the agent's data, and what is left is reported as
// unsupported. A value that is written but missing here would be reported back as unknown.
const wchar_t* const kSectionValues[] = {
    kMonitorEnabled, kExcludeDirs, kExcludeMask,   kIncludeDirs,     kSelfExtArchives,
    kMailBases,      kMailPlain,   kPacked,        kArchives,        kCure,
    kHeuristic,      kVcache,      kFileCacheSize, kKernelCacheSize, kCheckFilesLimit,
    kUseAVbasesSet};

// The broker's bit of each group flag in "groups".
constexpr int kArchivesBit = 0x01, kPackedBit = 0x02, kSelfExtBit = 0x04, kMailBasesBit = 0x08,
              kMailPlainBit = 0x10;

const char* const kStandardSet = "standard";
const char* const kExtendedSet = "extended";
// Read as 1 like "extended"; kept when 1 is written back.
const char* const kRedundantSet = "redundant";

ipc::Response request(const std::string& name, std::vector<ipc::Value> values = {}) {
    ipc::Response r(ipc::Response::RT_REQUEST, name, "");
    r.values = std::move(values);
    return r;
}

// The strings of a broker list joined with ":".
std::wstring joined(const ipc::Value& list) {
    // Joined as narrow text and converted once at the end: "/proc" and "/sys" become "/proc:/sys",
    // which split turns back into a list.
    std::string out;
    for (const ipc::Value& item : list.as_array()) {
        if (!out.empty()) out += ":";
        out += item.as_string();
    }
    return string2wstring(out);
}

ipc::Value split(const std::wstring& text) {
    std::vector<ipc::Value> items;
    colon_tokenize(wstring2string(text), items);
    return ipc::Value(ipc::Value::Array(std::move(items)));
}

// Typed reads of the agent's values: a missing value, or one of another
// type, is error 1187 with the value's name.
const VRPAR::Value::Data& required(const VRPAR::Params* data, const wchar_t* name) {
    // The returned reference points into the caller's tree, so it holds only while that value is
    // unchanged.
    const VRPAR::Value* v = VRPAR::GetValue(data, name);
    if (v == nullptr) CONNTSTDLL::throw_error(CONNTSTDLL::kErrArgument, name);
    return v->data();
}
bool flag(const VRPAR::Params* data, const wchar_t* name) {
    // Only a real bool passes; an int 1 is refused, so GetSection must store its flags as bool for
    // a tree it built to be accepted here.
    const auto* b = std::get_if<bool>(&required(data, name));
    if (b == nullptr) CONNTSTDLL::throw_error(CONNTSTDLL::kErrArgument, name);
    return *b;
}
// Any integer kind; the broker's fields are int.
int number(const VRPAR::Params* data, const wchar_t* name) {
    const auto& d = required(data, name);
    long long n = 0;
    if (const auto* i = std::get_if<int>(&d)) {
        n = *i;
    } else if (const auto* l = std::get_if<long>(&d)) {
        n = *l;
    } else if (const auto* ll = std::get_if<long long>(&d)) {
        n = *ll;
    } else {
        CONNTSTDLL::throw_error(CONNTSTDLL::kErrArgument, name);
    }
    // Without this check the cast below would wrap: a long long of 4294967296 would reach the
    // broker as 0.
    if (n < INT_MIN || n > INT_MAX) CONNTSTDLL::throw_error(CONNTSTDLL::kErrArgument, name);
    return static_cast<int>(n);
}
std::wstring text(const VRPAR::Params* data, const wchar_t* name) {
    const auto* s = std::get_if<std::wstring>(&required(data, name));
    if (s == nullptr) CONNTSTDLL::throw_error(CONNTSTDLL::kErrArgument, name);
    return *s;
}

// The broker's name of the bases set written as `value`: 0 is "standard";
// 1 keeps the set the broker last named when that was "redundant" (which
// reads as 1 too); anything else is "extended".
std::string bases_set_of(int value, const std::string& last) {
    // GetSection shows every set but "standard" as 1, so writing an unchanged section back would
    // otherwise turn "redundant" into "extended". With "redundant" remembered, 1 gives "redundant"
    // and 2 gives "extended"; with "standard" remembered, 1 gives "extended".
    if (value == 0) return kStandardSet;
    if (value == 1 && last == kRedundantSet) return kRedundantSet;
    return kExtendedSet;
}

}  // namespace

namespace CONNTSTDLL {

SettingsSynchronizerImpl::Kept SettingsSynchronizerImpl::kept() const {
    // Returns a copy, so the lock is not held while a caller talks to the broker.
    std::lock_guard<std::mutex> lock(kept_mtx_);
    return kept_;
}

void SettingsSynchronizerImpl::keep(const Kept& values) {
    std::lock_guard<std::mutex> lock(kept_mtx_);
    kept_ = values;
}

void SettingsSynchronizerImpl::GetSectionsList(VRSTD::CCWSTRARR& list) {
    guarded([&] {
        const wchar_t* const names[] = {kSection};
        // The agent frees this array. The count is set after the allocation, so one that throws
        // leaves the count untouched.
        list.strings = VRSTD_AllocArrayWSTR(1, names);
        list.count = 1;
    });
}

void SettingsSynchronizerImpl::GetSection(const wchar_t* section, VRPAR::Params*,
                                          VRPAR::Params** ppSettings) {
    guarded([&] {
        if (section == nullptr || *section == 0) throw_error(kErrArgument, L"szwSection");
        if (ppSettings == nullptr) throw_error(kErrArgument, L"ppSettings");
        // This and the argument checks stand outside the try below, so they surface as errors and
        // are not turned into a null result.
        if (std::wcscmp(section, kSection) != 0) throw_error(kErrFailed);
        *ppSettings = nullptr;
        try {
            const ipc::Response stats = mw_call(request("get-statistics"));
            const bool enabled = static_cast<long long>(stats[0]["mon_permanent"]) != 0;
            const ipc::Response got = mw_call(request("root-monitor-get"));
            const ipc::Value& m = got[0];
            // All fields are converted to locals before anything is kept or the monitor is
            // touched, so a conversion that throws changes neither.
            const std::wstring excludeDirs = joined(m["exclude_dirs"]);
            const std::wstring excludeMask = joined(m["exclude_mask"]);
            const std::wstring includeDirs = joined(m["include_dirs"]);
            const int groups = m["groups"];
            Kept read;
            read.avbases_set = m["avbases_set"].as_string();
            const bool cure = m["cure"];
            const bool heuristic = m["heuristic"];
            const bool vcache = m["vcache"];
            const int fileCache = m["file_cache_size"];
            const int kernelCache = m["kernel_cache_size"];
            const int checkLimit = m["check_files_limit"];
            read.hash_type = m["hash_type"].as_string();
            keep(read);

            // Sent on every read that gets this far, whether or not the monitor already runs as
            // wanted. If it throws a std::exception, the caller gets null although the values
            // above are already kept.
            mw_call(request(enabled ? "root-monitor-start" : "root-monitor-stop"));

            // Groups of 9 (0x01 + 0x08) show Archives and MailBases as true and the other three as
            // false. The sizes and the limit go out as long, which number() accepts on the way
            // back.
            const VRPAR::param_entry_t entries[] = {
                {kMonitorEnabled, enabled},
                {kExcludeDirs, excludeDirs},
                {kExcludeMask, excludeMask},
                {kIncludeDirs, includeDirs},
                {kSelfExtArchives, (groups & kSelfExtBit) != 0},
                {kMailBases, (groups & kMailBasesBit) != 0},
                {kMailPlain, (groups & kMailPlainBit) != 0},
                {kPacked, (groups & kPackedBit) != 0},
                {kArchives, (groups & kArchivesBit) != 0},
                {kCure, cure},
                {kHeuristic, heuristic},
                {kVcache, vcache},
                {kFileCacheSize, static_cast<long>(fileCache)},
                {kKernelCacheSize, static_cast<long>(kernelCache)},
                {kCheckFilesLimit, static_cast<long>(checkLimit)},
                {kUseAVbasesSet, static_cast<long>(read.avbases_set == kStandardSet ? 0 : 1)},
            };
            VRPAR::CreateParamsBody(entries, std::size(entries), ppSettings);
        } catch (const std::exception&) {
            *ppSettings = nullptr;
        }
    });
}

void SettingsSynchronizerImpl::PutSection(const wchar_t* section, VRPAR::Params* data,
                                          VRPAR::Params** ppUnsuported) {
    guarded([&] {
        if (section == nullptr || *section == 0) throw_error(kErrArgument, L"szwSection");
        if (data == nullptr) throw_error(kErrArgument, L"pData_");
        if (ppUnsuported == nullptr) throw_error(kErrArgument, L"ppUnsuported");
        VRSTD::CAutoPtr<VRPAR::Params> copy;
        {
            VRPAR::Params* p = nullptr;
            VRPAR_CreateParams(&p);
            // Attach takes over the one reference the new tree starts with; the pointer
            // constructor would add a second and leak the tree. From here any throw releases the
            // copy.
            copy.Attach(p);
        }
        copy->CopyFrom(data);
        if (std::wcscmp(section, kSection) != 0) {
            // The check only records the report and returns, so the whole copy still goes to the
            // caller as unsupported.
            VRSTD::assertion_check(false, "!\"Unknown section name\"", __FILE__, __LINE__);
            *ppUnsuported = copy.Detach();
            return;
        }

        const bool enabled = flag(data, kMonitorEnabled);
        ipc::Value::Struct s;
        // All five arguments are plain flags, so the compiler would not notice two swapped ones;
        // they follow the order of the bits, from 0x01 up to 0x10.
        s["groups"] = ipc::Value(group_from_params(flag(data, kArchives), flag(data, kPacked),
                                                   flag(data, kSelfExtArchives),
                                                   flag(data, kMailBases), flag(data, kMailPlain)));
        s["exclude_dirs"] = split(text(data, kExcludeDirs));
        s["exclude_mask"] = split(text(data, kExcludeMask));
        s["include_dirs"] = split(text(data, kIncludeDirs));
        s["cure"] = ipc::Value(flag(data, kCure));
        s["heuristic"] = ipc::Value(flag(data, kHeuristic));
        s["vcache"] = ipc::Value(flag(data, kVcache));
        s["kernel_cache_size"] = ipc::Value(number(data, kKernelCacheSize));
        s["file_cache_size"] = ipc::Value(number(data, kFileCacheSize));
        s["check_files_limit"] = ipc::Value(number(data, kCheckFilesLimit));
        // Used only further down, but read here so that a missing or mistyped value fails before
        // any request is sent.
        const int basesSet = number(data, kUseAVbasesSet);
        s["active"] = ipc::Value(enabled);
        // Only the copy shrinks; the agent's own tree is left as it came.
        for (const wchar_t* name : kSectionValues) copy->RemoveValue(name);

        // The broker takes only a hash type it knows: before any read of
        // the section, ask it for the one it has.
        Kept known = kept();
        // An empty hash type means that neither a read nor a write has stored one yet. Once one is
        // kept, later writes skip this extra request.
        if (known.hash_type.empty()) {
            const ipc::Response got = mw_call(request("root-monitor-get"));
            known.hash_type = got[0]["hash_type"].as_string();
            known.avbases_set = got[0]["avbases_set"].as_string();
            keep(known);
        }
        // Both members are strings, so their order must match the declaration of Kept.
        const Kept sent{known.hash_type, bases_set_of(basesSet, known.avbases_set)};
        s["hash_type"] = ipc::Value(sent.hash_type);
        s["avbases_set"] = ipc::Value(sent.avbases_set);

        // Settings the broker refuses leave "mon_permanent" as it was.
        if (!mw_call(request("root-monitor-set", {ipc::Value(std::move(s))})).error.empty()) {
            throw_error(kErrFailed);
        }
        // Kept only once the broker has accepted the settings, so a refused write does not alter
        // what later writes build on. After an accepted 0 the remembered set is "standard", and a
        // later 1 then gives "extended".
        keep(sent);
        // Comes last because the refusal above must leave this option alone. GetSection reads it
        // back as the MonitorEnabled value.
        mw_call(request("set-statistics-opt",
                        {ipc::Value("mon_permanent"), ipc::Value(enabled ? 1LL : 0LL)}));
        *ppUnsuported = copy.Detach();
    });
}

// The section name is ignored, so null is accepted too.
void SettingsSynchronizerImpl::DeleteSection(const wchar_t*) {
    CONNTSTDLL_CheckThread();
}

}  // namespace CONNTSTDLL
