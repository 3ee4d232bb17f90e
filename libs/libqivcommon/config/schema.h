// The key-table check shared by the install information and the
// configuration records: a table lists, per section, the keys that may
// appear and which of them must; the check compares a tree read from INI
// files with it and throws QivConfig::ConfigError on the first violation.
// Sections of the tree that the table does not name are never examined.
#ifndef QIV_CONFIG_SCHEMA_H
#define QIV_CONFIG_SCHEMA_H

#include <map>
#include <string>
#include <vector>

#include "config/config_error.h"
#include "config/params.h"
#include "config/params_iter.h"

namespace QivConfig {

struct KeyEntry {
    std::string key;
    bool mandatory = false;
};
// The keys of one section, in the order they were added.
using KeyList = std::vector<KeyEntry>;
// Section name -> its keys, ordered by byte comparison of the section names.
using KeyTable = std::map<std::string, KeyList>;

// The first top-level nested section named `name` (byte for byte). When there
// is none, an empty one is stored under the name (replacing a text or array
// of that name) and returned. The result is borrowed from root.
VRPARAM::Params& find_section(VRPARAM::Params& root, const std::string& name);

// A cursor bound to find_section(root, name), with `section` set to name.
VRPARAM::ParamsIter section_iter(VRPARAM::Params& root, const std::string& name);

// check_section on find_section(root, s) for every section s of the table,
// in the table's order.
void check_schema(VRPARAM::Params& root, const KeyTable& table);

// The check of one section. Pass 1, every name of the section in map order:
// a nested section is checked recursively under its own name with the same
// key list; a value that is neither a text nor an array of texts throws code
// 2 "unsupported value type in params"; a name missing from keys throws code
// 1 "unknown parameter found". Pass 2, every mandatory entry in list order:
// absent (as text or array) throws code 0 "paramater is mandatory"; an empty
// text throws code 0 "mandatory parameter cannot be empty".
void check_section(VRPARAM::Params& section, const std::string& name, const KeyList& keys);

}  // namespace QivConfig

#endif  // QIV_CONFIG_SCHEMA_H
