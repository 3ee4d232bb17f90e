/*
 * Turns a table of bound keys into filled members. The bind functions record, for one key, a table
 * entry for the check and a closure that reads the value into a member through a reference; load()
 * then opens the source, checks the tree against the table and runs the closures in order. Binding
 * and allowing keys must therefore come before load(). params_ points into the tree owned by ini_,
 * and both are usable only between open_source() and release_source().
 */
#include "config/config.h"

namespace QivConfig {

Config::Config(int32_t storage_type, const std::string& path, bool check)
    : source_(storage_type, path, check) {}

Config::Config(int32_t storage_type, const std::list<std::string>& paths, bool check)
    : source_(storage_type, paths, check) {}

Config::Config(int32_t storage_type, const std::string& location, const std::string& text2,
               const std::string& text3, const std::string& text4, bool check)
    : source_(storage_type, location, text2, text3, text4, check) {}

Config::~Config() = default;

// Parses the files into a separate ConfigIni, so ini_ and params_ stay untouched and it can run in
// a derived constructor, before load(). The names found are added as optional; one already
// mandatory stays so.
void Config::allow_present_keys(const std::string& section) {
    QivConfig::ConfigIni ini(files());
    ini.read();
    VRPARAM::Value* value = ini.params()->get(section);
    // The type test guards the cast below; an absent section or another kind of value adds
    // nothing.
    if (value == nullptr || value->type() != 3) return;
    std::vector<std::string> names;
    static_cast<VRPARAM::ParamsValue*>(value)->params().names(names);
    for (const std::string& name : names) allow_key(section, name);
}

void Config::allow_key(const std::string& section, const std::string& key, bool mandatory) {
    KeyList& keys = param_table_[section];
    for (KeyEntry& entry : keys) {
        if (entry.key == key) {
            // A repeated key keeps one entry, and mandatory can only be turned on: true then false
            // stays true, false then true becomes true.
            entry.mandatory = entry.mandatory || mandatory;
            return;
        }
    }
    keys.push_back({key, mandatory});
}

void Config::bind(const char* section, const char* key, bool mandatory, const char* def,
                  std::function<void(VRPARAM::ParamsIter&, const char*, const char*)> read) {
    allow_key(section, key, mandatory);
    // A null default is stored as an empty string. Binding a key twice leaves one table entry but
    // two reads, so both members are filled.
    bindings_.push_back({section, key, def ? def : "", std::move(read)});
}

void Config::bind_string(const char* section, const char* key, bool mandatory, const char* def,
                         std::string& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_string(k, d);
         });
}

void Config::bind_action(const char* section, const char* key, bool mandatory, const char* def,
                         VRPARAM::Action& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_action(k, d);
         });
}

void Config::bind_bool(const char* section, const char* key, bool mandatory, const char* def,
                       bool& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_bool(k, d);
         });
}

void Config::bind_int(const char* section, const char* key, bool mandatory, const char* def,
                      int32_t& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_int(k, d);
         });
}

void Config::bind_unsigned(const char* section, const char* key, bool mandatory, const char* def,
                           uint32_t& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = static_cast<uint32_t>(it.get_unsigned(k, d));
         });
}

void Config::bind_double(const char* section, const char* key, bool mandatory, const char* def,
                         double& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_double(k, d);
         });
}

void Config::bind_enum(const char* section, const char* key, bool mandatory, VRPARAM::EnumMap table,
                       const char* def, int32_t& member) {
    // The table moves into the closure because the read happens later, in load(), after this
    // call's argument is gone.
    bind(section, key, mandatory, def,
         [&member, table = std::move(table)](VRPARAM::ParamsIter& it, const char* k,
                                             const char* d) { member = it.get_enum(k, table, d); });
}

void Config::bind_list(const char* section, const char* key, bool mandatory, const char* def,
                       std::vector<std::string>& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_list(k, d);
         });
}

void Config::bind_directory(const char* section, const char* key, bool mandatory, const char* def,
                            std::string& member) {
    bind(section, key, mandatory, def,
         [&member](VRPARAM::ParamsIter& it, const char* k, const char* d) {
             member = it.get_directory(k, d);
         });
}

void Config::open_source() {
    // Clears an earlier tree first, so a failing read leaves params_ null and not pointing at old
    // data.
    release_source();
    ini_ = source_.read();
    params_ = ini_->params();
}

void Config::check() {
    source_.check(*params_, param_table_);
}

VRPARAM::Params& Config::find_section(const std::string& name) {
    return QivConfig::find_section(*params_, name);
}

VRPARAM::ParamsIter Config::section_iter(const std::string& name) {
    return QivConfig::section_iter(*params_, name);
}

void Config::release_source() {
    params_ = nullptr;
    ini_.reset();
}

void Config::load() {
    struct Release {
        Config* self;
        ~Release() { self->release_source(); }
    } release{this};

    open_source();
    // Checked before any section_iter() call, which adds absent sections to the tree and could
    // change what the check sees.
    check();

    VRPARAM::ParamsIter iter;
    std::string current;
    // current starts empty, so this flag is what makes a first binding with an empty section name
    // still fetch its cursor.
    bool bound = false;
    for (const Binding& binding : bindings_) {
        // Neighbouring bindings of one section share a cursor: sections A, A, B, A call
        // section_iter three times.
        if (!bound || binding.section != current) {
            iter = section_iter(binding.section);
            current = binding.section;
            bound = true;
        }
        binding.read(iter, binding.key.c_str(), binding.def.c_str());
    }
}

}  // namespace QivConfig
