/*
 * Turns task records into ipc values and request values back into task parameters. On the way in,
 * parseODSTaskParams has checkODSTaskBounds measure the whole value before it touches the record,
 * then reads the fields and refuses paths and masks holding forbidden characters. On the way out,
 * formatODSInfo builds one struct from the smaller format functions. The reader and the writer of
 * parameters use the same keys, so a new field has to be added to both. Temporary files of a task
 * are removed through the dispatcher.
 */
#include "middleware/ods_records.h"

#include <string_view>

#include "middleware/my_dispatcher.h"
#include "middleware/texts.h"
#include "middleware/value_bounds.h"

namespace mw {

namespace {

using ipc::Value;

bool has_any(std::string_view s, std::string_view chars) {
    return s.find_first_of(chars) != std::string_view::npos;
}

// The lengths are given because both sets contain a null character, at which a view built from the
// bare literal would end. The list set adds the colon: "/a:b" is accepted as an include path but
// refused as an excluded directory or mask.
constexpr std::string_view kLineChars("\r\n\0", 3);
constexpr std::string_view kListChars("\r\n\0:", 4);

// The elements of a list value: an array's elements, a struct's member values
// in key order; any other value gives none.
template <class F>
void for_each_element(const Value& list, F f) {
    if (list.is_type(Value::VT_ARRAY)) {
        for (const Value& v : list.as_array()) f(v);
    } else if (list.is_type(Value::VT_STRUCT)) {
        for (const auto& [key, v] : list.as_struct()) f(v);
    }
}

// The old content goes first and elements are added as they pass, so a refusal leaves a partial
// list: "*.o" followed by "a:b" throws with "*.o" already stored. Callers that must keep the old
// list pass a copy.
void read_strings(const Value& list, std::list<std::string>& out, const char* refusal) {
    out.clear();
    for_each_element(list, [&](const Value& v) {
        std::string s = v;
        if (has_any(s, kListChars)) throw ipc::Exception(refusal);
        out.push_back(std::move(s));
    });
}

Value string_array(const std::list<std::string>& list) {
    Value out{ipc::TypeTrait<Value::Array>()};
    for (const std::string& s : list) out.insert(Value(s));
    return out;
}

}  // namespace

// A task without a known file count reports 0 instead of dividing by zero. The conversion to
// double comes before the multiplication, so fractions survive: 1 file of 8 gives 12.5. The result
// is not capped at 100.
double ODSInfo::percent() const {
    if (total_files <= 0) return 0;
    return static_cast<double>(scanned_files) * 100.0 / static_cast<double>(total_files);
}

void ODSInfo::removeTempFiles() {
    for (const std::string& path : temp_files) MyDispatcher::instance().removeTempFile(path);
    // Emptying the list makes a second call do nothing.
    temp_files.clear();
}

void checkODSTaskBounds(const Value& value, const char* what) {
    checkValueBytes(value, kMaxTaskBytes, what);
    // A value that is no struct has no members to look at, so only its total size is checked.
    if (!value.is_type(Value::VT_STRUCT)) return;
    if (value.has_key("ext")) checkValueBytes(value["ext"], kMaxOwnValueBytes, text::kExtWhat);
    // Checks the length of each text under one key. text_of picks the string out of an element, or
    // returns null when there is none; missing keys and elements of another type are passed over
    // here, as this function judges sizes only.
    auto texts = [&](const char* key, const char* name, auto text_of) {
        if (!value.has_key(key)) return;
        for_each_element(value[key], [&](const Value& element) {
            const Value* t = text_of(element);
            if (t != nullptr && t->is_type(Value::VT_STRING)) checkPathBytes(t->as_string(), name);
        });
    };
    texts("include", text::kIncludePathWhat,
          [](const Value& e) -> const Value* { return e.has_key("path") ? &e["path"] : nullptr; });
    const auto itself = [](const Value& e) -> const Value* { return &e; };
    texts("exclude_dirs", text::kExcludeDirWhat, itself);
    texts("exclude_mask", text::kExcludeMaskWhat, itself);
}

// Fields are written one after another, so an exception from a later field leaves the earlier ones
// changed. A caller with a record to protect parses into a copy and stores it afterwards, as
// ODSChangeTask does.
void parseODSTaskParams(const Value& value, ODSTaskParams& params) {
    // Sizes first: a value too large to keep changes nothing.
    checkODSTaskBounds(value, text::kTaskParamsWhat);
    // The record may already hold entries when a task is being changed; without this the new paths
    // would be appended to the old ones.
    params.include.clear();
    for_each_element(value["include"], [&](const Value& element) {
        ODSIncludeEntry entry;
        entry.path = static_cast<std::string>(element["path"]);
        entry.recurse = element["recurse"];
        if (has_any(entry.path, kLineChars)) throw ipc::Exception(text::kBadIncludePath);
        params.include.push_back(std::move(entry));
    });
    read_strings(value["exclude_dirs"], params.exclude_dirs, text::kBadExcludeDir);
    read_strings(value["exclude_mask"], params.exclude_mask, text::kBadExcludeMask);
    params.groups = value["groups"];
    // Flags and names are paired by position: index 3 is cure in both, index 6 remove_on_curefail.
    // A new flag needs its name at the same index, and since the loop counts the flags, a shorter
    // name list would be read past its end.
    bool* const flags[] = {
        &params.heuristic, &params.follow_symlinks, &params.ask_gui,           &params.cure,
        &params.vcache,    &params.localfs,         &params.remove_on_curefail};
    const char* const names[] = {"heuristic", "follow_symlinks", "ask_gui",           "cure",
                                 "vcache",    "localfs",         "remove_on_curefail"};
    for (std::size_t i = 0; i < std::size(flags); ++i) *flags[i] = value[names[i]];
    params.bases = value["bases"];
    params.ext = value["ext"];
}

Value formatIncludeEntry(const ODSIncludeEntry& entry) {
    Value out{ipc::TypeTrait<Value::Struct>()};
    out.insert(Value(entry.path), "path");
    out.insert(Value(entry.recurse), "recurse");
    return out;
}

// Lists are written as arrays even when empty, so a reader finds every key whatever the task
// holds.
Value formatODSTaskParams(const ODSTaskParams& p) {
    Value out{ipc::TypeTrait<Value::Struct>()};
    Value include{ipc::TypeTrait<Value::Array>()};
    for (const ODSIncludeEntry& e : p.include) include.insert(formatIncludeEntry(e));
    out.insert(include, "include");
    out.insert(string_array(p.exclude_dirs), "exclude_dirs");
    out.insert(string_array(p.exclude_mask), "exclude_mask");
    out.insert(p.ext, "ext");
    out.insert(Value(p.groups), "groups");
    out.insert(Value(p.heuristic), "heuristic");
    out.insert(Value(p.follow_symlinks), "follow_symlinks");
    out.insert(Value(p.ask_gui), "ask_gui");
    out.insert(Value(p.cure), "cure");
    out.insert(Value(p.remove_on_curefail), "remove_on_curefail");
    out.insert(Value(p.vcache), "vcache");
    out.insert(Value(p.localfs), "localfs");
    out.insert(Value(p.bases), "bases");
    return out;
}

Value formatCurrentFile(const ODSCurrentFile& c) {
    Value out{ipc::TypeTrait<Value::Struct>()};
    out.insert(Value(c.name), "name");
    out.insert(Value(c.size), "size");
    out.insert(Value(static_cast<long>(c.started)), "started");
    return out;
}

Value formatWarnFile(const WarnFileRecord& r) {
    Value out{ipc::TypeTrait<Value::Struct>()};
    out.insert(Value(r.name), "name");
    out.insert(Value(r.res), "res");
    out.insert(Value(static_cast<long>(r.when)), "when");
    out.insert(string_array(r.warn), "warn");
    out.insert(string_array(r.virus), "virus");
    out.insert(string_array(r.susp), "susp");
    return out;
}

// The owner's uid, the temporary files and the percentage are not part of the result; a reader can
// work out the percentage from scanned_files and total_files. All warning records are copied, so
// the value grows with the number of files reported.
Value formatODSInfo(const ODSInfo& t) {
    Value out{ipc::TypeTrait<Value::Struct>()};
    out.insert(Value(static_cast<long>(t.start_time)), "start_time");
    out.insert(Value(static_cast<long>(t.finish_time)), "finish_time");
    out.insert(Value(t.total_dirs), "total_dirs");
    out.insert(Value(t.total_files), "total_files");
    out.insert(Value(t.scanned_files), "scanned_files");
    out.insert(Value(t.scanned_objects), "scanned_objects");
    out.insert(Value(t.total_size), "total_size");
    out.insert(Value(t.scanned_size), "scanned_size");
    out.insert(Value(t.failure), "failure");
    out.insert(formatCurrentFile(t.current), "current");
    out.insert(formatODSTaskParams(t.task), "task");
    out.insert(Value(t.status), "status");
    out.insert(Value(t.id), "id");
    Value warn{ipc::TypeTrait<Value::Array>()};
    for (const WarnFileRecord& r : t.warn_files) warn.insert(formatWarnFile(r));
    out.insert(warn, "warn_files");
    return out;
}

// Yields the pair that named_task reads, so an element of the root listing can be sent back as the
// argument of a root stop or get.
Value formatTaskKey(const ODSInfo& t) {
    Value out{ipc::TypeTrait<Value::Struct>()};
    out.insert(Value(t.uid), "uid");
    out.insert(Value(t.id), "id");
    return out;
}

}  // namespace mw
