// Values the task tests send: a complete, valid parameter struct and small
// builders of structs and arrays.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "ipc/value.h"

namespace mwtest {

inline ipc::Value strct(std::vector<std::pair<std::string, ipc::Value>> members = {}) {
    ipc::Value v{ipc::TypeTrait<ipc::Value::Struct>()};
    for (auto& [k, m] : members) v.insert(m, k);
    return v;
}
inline ipc::Value arr(std::vector<ipc::Value> elements = {}) {
    ipc::Value v{ipc::TypeTrait<ipc::Value::Array>()};
    for (auto& e : elements) v.insert(e);
    return v;
}
inline ipc::Value include_entry(const std::string& path, bool recurse) {
    return strct({{"path", ipc::Value(path)}, {"recurse", ipc::Value(recurse)}});
}

// A complete parameter struct; "ext" as given.
inline ipc::Value params(const ipc::Value& ext = strct({{"tag", ipc::Value(7)}})) {
    ipc::Value p = strct({
        {"include", arr({include_entry("/srv/a", true), include_entry("/srv/b/*.doc", false)})},
        {"exclude_dirs", arr({ipc::Value("/srv/a/tmp")})},
        {"exclude_mask", arr({ipc::Value("*.iso"), ipc::Value("*.img")})},
        {"ext", ext},
        {"groups", ipc::Value(0x25)},  // bit 5 is kept as it is
        {"bases", ipc::Value(3)},
    });
    const char* flags[] = {"heuristic", "follow_symlinks",    "ask_gui", "cure",
                           "vcache",    "remove_on_curefail", "localfs"};
    bool on = true;
    for (const char* f : flags) {
        p.insert(ipc::Value(on), f);
        on = !on;
    }
    return p;
}

}  // namespace mwtest
