// libvrcstr: parameter trees, their byte form, task serialisation and
// schedules.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "vrpar.h"
#include "vrprts.h"
#include "vrsch.h"
#include "vrstd.h"

namespace vrtest {
// Defined in the base library. Declared here so that both libraries count parameter trees in one
// counter.
std::atomic<long>& live_params_counter();
}

namespace VRPAR {

Params::Params() {
    ++vrtest::live_params_counter();
}
Params::~Params() {
    --vrtest::live_params_counter();
}

bool Params::QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) {
    if (ppObject == nullptr) return false;
    *ppObject = nullptr;
    if (iid != nullptr && std::strcmp(iid, "VRPAR::Params") == 0) {
        AddRef();
        *ppObject = this;
    }
    return *ppObject != nullptr;
}

// Names are unique: adding a known name replaces its value in place and keeps its position, which
// is also the order put_tree writes. A null name counts as the empty name.
void Params::AddValue(const wchar_t* name, const Value& value) {
    const std::wstring key = name ? name : L"";
    for (auto& e : entries_) {
        if (e.first == key) {
            e.second = value;
            return;
        }
    }
    entries_.emplace_back(key, value);
}

// A name that is not present leaves the tree unchanged.
void Params::RemoveValue(const wchar_t* name) {
    const std::wstring key = name ? name : L"";
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return e.first == key; }),
                   entries_.end());
}

// Merges rather than replaces: {a=1, b=2} copied from {b=3, c=4} becomes {a=1, b=3, c=4}. Nested
// trees are held by counted pointer, so both trees then share them and a change inside one shows
// in the other.
void Params::CopyFrom(const Params* other) {
    if (other == nullptr || other == this) return;
    for (const auto& e : other->entries_) AddValue(e.first.c_str(), e.second);
}

// The pointer leads into this tree's own entries, so use it before the tree is next changed or
// released.
const Value* Params::Find(const std::wstring& name) const {
    for (const auto& e : entries_) {
        if (e.first == name) return &e.second;
    }
    return nullptr;
}

// Goes through AddValue, so of two entries with one name the later value wins. The caller owns the
// new tree.
void CreateParamsBody(const param_entry_t* entries, std::size_t count, Params** ppParams) {
    Params* p = new Params;
    for (std::size_t i = 0; i < count; ++i) p->AddValue(entries[i].name, Value(entries[i].value));
    *ppParams = p;
}

// Accepts null for either argument, so lookups can be chained through GetParamsValue without a
// check at each step.
const Value* GetValue(const Params* params, const wchar_t* name) {
    if (params == nullptr || name == nullptr) return nullptr;
    return params->Find(name);
}

// Needs the exact stored type and converts nothing: an int 5 read with GetLongValue gives 0, and
// long and long long differ even where both have 64 bits. A missing value also gives 0, so a
// caller that must tell the cases apart has to look at the Value itself.
template <class T>
static T get_as(const Value* v) {
    if (v == nullptr) return T{};
    const T* t = std::get_if<T>(&v->data());
    return t ? *t : T{};
}
bool GetBoolValue(const Value* v) {
    return get_as<bool>(v);
}
int GetIntValue(const Value* v) {
    return get_as<int>(v);
}
long GetLongValue(const Value* v) {
    return get_as<long>(v);
}
long long GetLongLongValue(const Value* v) {
    return get_as<long long>(v);
}
VRSTD::precise_time_t GetTimeValue(const Value* v) {
    return get_as<VRSTD::precise_time_t>(v);
}
std::wstring GetStringValue(const Value* v) {
    return get_as<std::wstring>(v);
}
// Returns a borrowed pointer without adding a reference; it lasts only as long as the value that
// holds it.
Params* GetParamsValue(const Value* v) {
    if (v == nullptr) return nullptr;
    const auto* p = std::get_if<VRSTD::CAutoPtr<Params>>(&v->data());
    return p ? p->get() : nullptr;
}
// Null becomes an empty text rather than an empty value, so the entry still passes a check for the
// text type.
Value CreateValue(const wchar_t* text) {
    return Value(std::wstring(text ? text : L""));
}

}  // namespace VRPAR

void VRPAR_CreateParams(VRPAR::Params** ppParams) {
    *ppParams = new VRPAR::Params;
}

// Traces only the names of the top level. Values are left out and nested trees are not entered.
void VRPARLOG_LogParams(int level, const VRPAR::Params* params) {
    if (params == nullptr) return;
    for (const auto& e : params->Entries()) {
        VRSTD::Trace(level, L"VRPAR", L"%ls", e.first.c_str());
    }
}

namespace VRSCH {
int Schedule::GetType() const {
    return type;
}
VRSTD::precise_time_t Schedule::GetStartTime() const {
    return start;
}
long Schedule::GetPeriod() const {
    return period;
}
// Hands out the raw fields, without checking their ranges or carrying one into the next.
void Schedule::GetTimeOfDay(int& d, int& h, int& m, int& s) const {
    d = day;
    h = hour;
    m = minute;
    s = second;
}
Schedule::~Schedule() = default;
const Schedule& Task::GetSchedule() const {
    return schedule;
}
Task::~Task() = default;
}  // namespace VRSCH

// The byte form of a tree: "VRP1", then a tree: u32 count, then per entry
// the name (u32 length, then 4-byte characters), a kind byte and the value.
namespace {

// These numbers, 0 for kNone to 7 for kTree, are written into the byte form. New kinds must go at
// the end, or data serialised earlier would be read as other types.
enum Kind : unsigned char { kNone, kText, kBool, kInt, kLong, kLongLong, kTime, kTree };
// Limits the reader's recursion, so that nested input cannot exhaust the stack. The root has depth
// 0, so 32 levels below it are accepted and a 33rd is refused.
constexpr int kMaxDepth = 32;
const char kMagic[4] = {'V', 'R', 'P', '1'};

// Least significant byte first whatever the host's order: 0x01020304 is written as 04 03 02 01.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void put_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// The length counts characters, not bytes: "ab" is written as the number 2 and two 4-byte
// characters, 12 bytes in all.
void put_text(std::string& out, const std::wstring& t) {
    put_u32(out, static_cast<std::uint32_t>(t.size()));
    for (wchar_t c : t) put_u32(out, static_cast<std::uint32_t>(c));
}

// A tree with the one entry "a" = true takes 14 bytes: 4 for the count, 4 for the name's length, 4
// for its character, 1 for the kind and 1 for the value. A change here needs the matching change
// in Reader::tree.
void put_tree(std::string& out, const VRPAR::Params& p) {
    put_u32(out, static_cast<std::uint32_t>(p.Entries().size()));
    for (const auto& [name, value] : p.Entries()) {
        put_text(out, name);
        const auto& d = value.data();
        if (const auto* t = std::get_if<std::wstring>(&d)) {
            out.push_back(kText);
            put_text(out, *t);
        } else if (const auto* b = std::get_if<bool>(&d)) {
            out.push_back(kBool);
            out.push_back(*b ? 1 : 0);
        } else if (const auto* i = std::get_if<int>(&d)) {
            out.push_back(kInt);
            // Negative numbers keep their bit pattern: -1 becomes four ff bytes, and the reader's
            // cast turns them back into -1.
            put_u32(out, static_cast<std::uint32_t>(*i));
        } else if (const auto* l = std::get_if<long>(&d)) {
            out.push_back(kLong);
            // Written as 64 bits even where long is narrower, so the layout does not depend on the
            // platform.
            put_u64(out, static_cast<std::uint64_t>(*l));
        } else if (const auto* ll = std::get_if<long long>(&d)) {
            out.push_back(kLongLong);
            put_u64(out, static_cast<std::uint64_t>(*ll));
        } else if (const auto* tm = std::get_if<VRSTD::precise_time_t>(&d)) {
            out.push_back(kTime);
            put_u64(out, static_cast<std::uint64_t>(tm->ms));
        } else if (const auto* sub = std::get_if<VRSTD::CAutoPtr<VRPAR::Params>>(&d);
                   sub && sub->get()) {
            out.push_back(kTree);
            put_tree(out, *sub->get());
        } else {
            // Reached by an empty value and by a tree value whose pointer is null; both read back
            // as empty.
            out.push_back(kNone);
        }
    }
}

// Reads with every length checked against what is left.
class Reader {
public:
    // Only borrows the bytes, so they must outlive the reader. p_ and left_ always move together,
    // which is what makes the length checks hold.
    Reader(const unsigned char* p, std::size_t n) : p_(p), left_(n) {}
    bool u8(unsigned char& v) {
        if (left_ < 1) return false;
        v = *p_++;
        --left_;
        return true;
    }
    bool u32(std::uint32_t& v) {
        // A short read fails before anything is consumed.
        if (left_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[i]) << (8 * i);
        p_ += 4;
        left_ -= 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (left_ < 8) return false;
        v = 0;
        for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p_[i]) << (8 * i);
        p_ += 8;
        left_ -= 8;
        return true;
    }
    bool text(std::wstring& t) {
        std::uint32_t n;
        // Checked before the resize, so a false length cannot cause a huge allocation. Dividing
        // what is left, instead of multiplying n, avoids overflow: with 10 bytes left, at most 2
        // characters are accepted.
        if (!u32(n) || n > left_ / 4) return false;
        t.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            std::uint32_t c = 0;
            if (!u32(c)) return false;
            t[i] = static_cast<wchar_t>(c);
        }
        return true;
    }
    // Fills p as it goes, so on false p may hold some of the entries and the caller must discard
    // it. count needs no check of its own: an entry takes at least 5 bytes, so an excessive count
    // fails once the input runs out.
    bool tree(VRPAR::Params& p, int depth) {
        std::uint32_t count;
        if (depth > kMaxDepth || !u32(count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::wstring name;
            unsigned char kind;
            if (!text(name) || !u8(kind)) return false;
            std::uint64_t n = 0;
            VRPAR::Value::Data d;
            switch (kind) {
                case kNone:
                    break;
                case kText: {
                    std::wstring t;
                    if (!text(t)) return false;
                    d = std::move(t);
                    break;
                }
                case kBool: {
                    unsigned char b;
                    // Only 0 and 1 are accepted, as those are the values put_tree writes.
                    if (!u8(b) || b > 1) return false;
                    d = b == 1;
                    break;
                }
                case kInt: {
                    std::uint32_t v;
                    if (!u32(v)) return false;
                    d = static_cast<int>(v);
                    break;
                }
                case kLong:
                case kLongLong:
                case kTime:
                    // The three kinds share one 8-byte layout, but the kind decides the stored
                    // type. The getters match types exactly, so a long stored as long long would
                    // read as 0.
                    if (!u64(n)) return false;
                    if (kind == kLong) d = static_cast<long>(n);
                    if (kind == kLongLong) d = static_cast<long long>(n);
                    if (kind == kTime) d = VRSTD::precise_time_t{static_cast<std::int64_t>(n)};
                    break;
                case kTree: {
                    VRSTD::CAutoPtr<VRPAR::Params> sub;
                    // Attach takes over the reference the new object starts with, so the subtree
                    // is freed if reading it fails.
                    sub.Attach(new VRPAR::Params);
                    if (!tree(*sub.get(), depth + 1)) return false;
                    d = std::move(sub);
                    break;
                }
                default:
                    // The length of an unknown kind's value is not known, so it cannot be skipped
                    // and the whole read has to fail.
                    return false;
            }
            // If the input repeats a name, the last value wins.
            p.AddValue(name.c_str(), VRPAR::Value(std::move(d)));
        }
        return true;
    }
    bool at_end() const { return left_ == 0; }

private:
    const unsigned char* p_;
    std::size_t left_;
};

}  // namespace

// A null tree is written like an empty one, as 8 bytes: the magic and a zero count. The chunk's
// former contents are overwritten, not freed, so pass one that holds nothing and release it later
// with VRPAR_FreeMemory.
void VRPAR_SerializeToMemory(const VRPAR::Params* params, VRSTD::MemoryChunk* chunk) {
    std::string out(kMagic, 4);
    if (params != nullptr) {
        put_tree(out, *params);
    } else {
        put_u32(out, 0);
    }
    chunk->data = new unsigned char[out.size()];
    std::memcpy(chunk->data, out.data(), out.size());
    chunk->size = out.size();
}

bool VRPAR_DeserializeFromMemory(const void* data, std::size_t size, VRPAR::Params** ppParams) {
    *ppParams = nullptr;
    // The size test must come before memcmp, which reads four bytes.
    if (data == nullptr || size < 4 || std::memcmp(data, kMagic, 4) != 0) return false;
    VRSTD::CAutoPtr<VRPAR::Params> p;
    p.Attach(new VRPAR::Params);
    Reader r(static_cast<const unsigned char*>(data) + 4, size - 4);
    // The input must be used up exactly, so bytes after the tree also mean failure. On failure the
    // smart pointer frees the partial tree and the caller's pointer stays null.
    if (!r.tree(*p.get(), 0) || !r.at_end()) return false;
    *ppParams = p.Detach();
    return true;
}

// Resets the chunk, so a second call on it does nothing harmful.
void VRPAR_FreeMemory(VRSTD::MemoryChunk* chunk) {
    if (chunk == nullptr) return;
    delete[] static_cast<unsigned char*>(chunk->data);
    chunk->data = nullptr;
    chunk->size = 0;
}

// A serialised task: "product", "version", "type" (texts), "schedule" (a
// tree of the schedule's fields), "params" and "taskinfo" (copies).
namespace {
// Gives a tree even for null, so "params" and "taskinfo" are always present as trees, as reading a
// task back requires. Only the top level is copied; nested trees stay shared.
VRSTD::CAutoPtr<VRPAR::Params> copy_tree(const VRPAR::Params* from) {
    VRSTD::CAutoPtr<VRPAR::Params> p;
    p.Attach(new VRPAR::Params);
    p->CopyFrom(from);
    return p;
}
}  // namespace

// The caller owns the resulting tree, and the inputs are left unchanged.
void VRPRTS_SerializeTaskToParams(const wchar_t* product, const wchar_t* version,
                                  const wchar_t* taskType, const VRSCH::Task* task,
                                  const VRPAR::Params* params, const VRPAR::Params* taskInfo,
                                  VRPAR::Params** ppOut) {
    auto* out = new VRPAR::Params;
    out->AddValue(L"product", VRPAR::CreateValue(product));
    out->AddValue(L"version", VRPAR::CreateValue(version));
    out->AddValue(L"type", VRPAR::CreateValue(taskType));
    // Without a task the fields of a default schedule are written, so the "schedule" tree is
    // complete either way.
    const VRSCH::Schedule s = task ? task->GetSchedule() : VRSCH::Schedule();
    VRSTD::CAutoPtr<VRPAR::Params> sched;
    sched.Attach(new VRPAR::Params);
    // The stored types must match the getters used when reading back: time for start, long for
    // period, int for the rest. Changing one side alone would make that field read as zero.
    sched->AddValue(L"type", VRPAR::Value(VRPAR::Value::Data(s.type)));
    sched->AddValue(L"start", VRPAR::Value(VRPAR::Value::Data(s.start)));
    sched->AddValue(L"period", VRPAR::Value(VRPAR::Value::Data(s.period)));
    sched->AddValue(L"day", VRPAR::Value(VRPAR::Value::Data(s.day)));
    sched->AddValue(L"hour", VRPAR::Value(VRPAR::Value::Data(s.hour)));
    sched->AddValue(L"minute", VRPAR::Value(VRPAR::Value::Data(s.minute)));
    sched->AddValue(L"second", VRPAR::Value(VRPAR::Value::Data(s.second)));
    out->AddValue(L"schedule", VRPAR::Value(VRPAR::Value::Data(sched)));
    out->AddValue(L"params", VRPAR::Value(VRPAR::Value::Data(copy_tree(params))));
    out->AddValue(L"taskinfo", VRPAR::Value(VRPAR::Value::Data(copy_tree(taskInfo))));
    *ppOut = out;
}

// The tree is checked first, so on false no output has been written. Each output pointer may be
// null when that part is not wanted; what is returned belongs to the caller.
bool VRPRTS_DeserializeTaskFromParams(const VRPAR::Params* in, void*, void*, wchar_t** taskType,
                                      VRSCH::Task** ppTask, VRPAR::Params** ppParams,
                                      VRPAR::Params** ppTaskInfo) {
    const VRPAR::Value* type = VRPAR::GetValue(in, L"type");
    // sched, params and info are borrowed from in. A null in makes every lookup null and so ends
    // in the false return below.
    VRPAR::Params* sched = VRPAR::GetParamsValue(VRPAR::GetValue(in, L"schedule"));
    VRPAR::Params* params = VRPAR::GetParamsValue(VRPAR::GetValue(in, L"params"));
    VRPAR::Params* info = VRPAR::GetParamsValue(VRPAR::GetValue(in, L"taskinfo"));
    // Only the type text and the presence of the three trees are required. Product and version are
    // not looked at, and a schedule field that is missing or of another type reads as zero.
    if (type == nullptr || !std::holds_alternative<std::wstring>(type->data()) || !sched ||
        !params || !info) {
        return false;
    }
    if (taskType) *taskType = VRSTD_AllocWSTR(VRPAR::GetStringValue(type).c_str());
    if (ppTask) {
        auto* t = new VRSCH::Task;
        VRSCH::Schedule& s = t->schedule;
        s.type = VRPAR::GetIntValue(VRPAR::GetValue(sched, L"type"));
        s.start = VRPAR::GetTimeValue(VRPAR::GetValue(sched, L"start"));
        s.period = VRPAR::GetLongValue(VRPAR::GetValue(sched, L"period"));
        s.day = VRPAR::GetIntValue(VRPAR::GetValue(sched, L"day"));
        s.hour = VRPAR::GetIntValue(VRPAR::GetValue(sched, L"hour"));
        s.minute = VRPAR::GetIntValue(VRPAR::GetValue(sched, L"minute"));
        s.second = VRPAR::GetIntValue(VRPAR::GetValue(sched, L"second"));
        *ppTask = t;
    }
    // The caller gets a fresh top level, so adding or removing entries there leaves in unchanged.
    // Detach hands over the reference without releasing it.
    if (ppParams) *ppParams = copy_tree(params).Detach();
    if (ppTaskInfo) *ppTaskInfo = copy_tree(info).Detach();
    return true;
}
