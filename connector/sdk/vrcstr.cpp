// libvrcstr: parameter trees and schedules.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "vrpar.h"
#include "vrsch.h"
#include "vrstd.h"

namespace vrtest {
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

void Params::RemoveValue(const wchar_t* name) {
    const std::wstring key = name ? name : L"";
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                  [&](const auto& e) { return e.first == key; }),
                   entries_.end());
}

void Params::CopyFrom(const Params* other) {
    if (other == nullptr || other == this) return;
    for (const auto& e : other->entries_) AddValue(e.first.c_str(), e.second);
}

const Value* Params::Find(const std::wstring& name) const {
    for (const auto& e : entries_) {
        if (e.first == name) return &e.second;
    }
    return nullptr;
}

void CreateParamsBody(const param_entry_t* entries, std::size_t count, Params** ppParams) {
    Params* p = new Params;
    for (std::size_t i = 0; i < count; ++i) p->AddValue(entries[i].name, Value(entries[i].value));
    *ppParams = p;
}

const Value* GetValue(const Params* params, const wchar_t* name) {
    if (params == nullptr || name == nullptr) return nullptr;
    return params->Find(name);
}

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
Params* GetParamsValue(const Value* v) {
    if (v == nullptr) return nullptr;
    const auto* p = std::get_if<VRSTD::CAutoPtr<Params>>(&v->data());
    return p ? p->get() : nullptr;
}
Value CreateValue(const wchar_t* text) {
    return Value(std::wstring(text ? text : L""));
}

}  // namespace VRPAR

void VRPAR_CreateParams(VRPAR::Params** ppParams) {
    *ppParams = new VRPAR::Params;
}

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
