// Stand-in for the agent's parameter trees (prefix VRPAR): counted trees of
// named values (wide string, bool, int, long, long long, time, nested
// Params) and their byte form. A tree is used by one thread at a time; the
// counts are interlocked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "vrstd.h"

namespace VRPAR {

class Params;

// One value; the kinds are those of param_entry_t.
class VRSDK_API Value {
public:
    using Data = std::variant<std::monostate, std::wstring, bool, int, long, long long,
                              VRSTD::precise_time_t, VRSTD::CAutoPtr<Params>>;
    explicit Value(Data data) : data_(std::move(data)) {}
    explicit Value(std::wstring text) : data_(std::move(text)) {}
    const Data& data() const { return data_; }

private:
    Data data_;
};

class VRSDK_API Params : public VRSTD::VRBaseImpl<VRSTD::VRBaseQI> {
public:
    Params();
    bool QueryInterface(VRSTD::VRSTD_IID iid, void** ppObject) override;
    // Adds (or replaces) the value of name.
    virtual void AddValue(const wchar_t* name, const Value& value);
    // Removes the value of name, if any.
    virtual void RemoveValue(const wchar_t* name);
    // Adds every value of other (replacing those of the same names).
    virtual void CopyFrom(const Params* other);

    // Null when absent. The pointer stays valid until the value changes.
    const Value* Find(const std::wstring& name) const;
    const std::vector<std::pair<std::wstring, Value>>& Entries() const { return entries_; }

protected:
    ~Params() override;

private:
    std::vector<std::pair<std::wstring, Value>> entries_;
};

struct VRSDK_API param_entry_t {
    const wchar_t* name;
    Value::Data value;
};

// Builds a new Params (one reference) from count entries into *ppParams.
VRSDK_API void CreateParamsBody(const param_entry_t* entries, std::size_t count, Params** ppParams);
VRSDK_API const Value* GetValue(const Params* params, const wchar_t* name);
VRSDK_API bool GetBoolValue(const Value* value);
VRSDK_API int GetIntValue(const Value* value);
VRSDK_API long GetLongValue(const Value* value);
VRSDK_API long long GetLongLongValue(const Value* value);
VRSDK_API VRSTD::precise_time_t GetTimeValue(const Value* value);
VRSDK_API std::wstring GetStringValue(const Value* value);
// The nested Params, without a reference added (null for another kind).
VRSDK_API Params* GetParamsValue(const Value* value);
VRSDK_API Value CreateValue(const wchar_t* text);

}  // namespace VRPAR

VRSDK_API void VRPAR_CreateParams(VRPAR::Params** ppParams);
// The tree's byte form (a format of the stand-in's own: "VRP1", then the
// entries with explicit widths, little-endian), into a chunk the caller
// frees with VRPAR_FreeMemory.
VRSDK_API void VRPAR_SerializeToMemory(const VRPAR::Params* params, VRSTD::MemoryChunk* chunk);
// Reads the byte form back into a new Params (one reference); false, with
// *ppParams null, for bytes that are not a whole tree (every length is
// checked; nesting deeper than 32 is refused).
VRSDK_API bool VRPAR_DeserializeFromMemory(const void* data, std::size_t size,
                                           VRPAR::Params** ppParams);
VRSDK_API void VRPAR_FreeMemory(VRSTD::MemoryChunk* chunk);
VRSDK_API void VRPARLOG_LogParams(int level, const VRPAR::Params* params);
