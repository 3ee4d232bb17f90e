/*
 * Compares a parameter tree with a key table and throws ConfigError at the first mismatch.
 * check_schema fetches each table section through find_section, so a section absent from the tree
 * is created empty and then judged like one that was read. check_section looks first at what the
 * section holds, then at what the key list demands, so an unknown key is reported ahead of a
 * missing mandatory one.
 */
#include "config/schema.h"

namespace QivConfig {

namespace {

constexpr const char* kUnsupportedType = "unsupported value type in params";
constexpr const char* kUnknownParameter = "unknown parameter found";
constexpr const char* kMandatory = "paramater is mandatory";
constexpr const char* kMandatoryEmpty = "mandatory parameter cannot be empty";

bool listed(const KeyList& keys, const std::string& name) {
    for (const KeyEntry& entry : keys)
        if (entry.key == name) return true;
    return false;
}

}  // namespace

VRPARAM::Params& find_section(VRPARAM::Params& root, const std::string& name) {
    if (VRPARAM::Value* value = root.get(name); value && value->type() == VRPARAM::Value::kParams)
        return static_cast<VRPARAM::ParamsValue*>(value)->params();
    // Clears a text or array held under the name, so that the lookup below finds the new section
    // and the cast holds.
    root.remove(name);
    root.add(name, VRPARAM::ParamsValue());
    // Looked up again because the caller needs the value root holds, not the temporary passed to
    // add.
    return static_cast<VRPARAM::ParamsValue*>(root.get(name, true))->params();
}

VRPARAM::ParamsIter section_iter(VRPARAM::Params& root, const std::string& name) {
    VRPARAM::ParamsIter iter(&find_section(root, name));
    iter.section = name;
    iter.path.clear();
    return iter;
}

void check_schema(VRPARAM::Params& root, const KeyTable& table) {
    for (const auto& [name, keys] : table) check_section(find_section(root, name), name, keys);
}

void check_section(VRPARAM::Params& section, const std::string& name, const KeyList& keys) {
    std::vector<std::string> names;
    section.names(names);
    for (const std::string& key : names) {
        VRPARAM::Value* value = section.get(key);
        switch (value->type()) {
            case VRPARAM::Value::kParams:
                check_section(static_cast<VRPARAM::ParamsValue*>(value)->params(), key, keys);
                // Skips the listed() test: a nested section's own name need not be in keys, only
                // the names inside it.
                continue;
            case VRPARAM::Value::kString:
                break;
            case VRPARAM::Value::kArray: {
                auto* array = static_cast<VRPARAM::ArrayValue*>(value);
                for (uint32_t i = 0; i < array->size(); ++i) {
                    VRPARAM::Value* item = array->at(i);
                    // A null item is refused like one of another type; an array of size 0 has
                    // nothing to refuse.
                    if (!item || item->type() != VRPARAM::Value::kString)
                        throw ConfigError(ConfigError::kBadValue, name, key, kUnsupportedType);
                }
                break;
            }
            default:
                throw ConfigError(ConfigError::kBadValue, name, key, kUnsupportedType);
        }
        if (!listed(keys, key))
            throw ConfigError(ConfigError::kUnknownParameter, name, key, kUnknownParameter);
    }

    for (const KeyEntry& entry : keys) {
        if (!entry.mandatory) continue;
        VRPARAM::Value* value = section.get(entry.key);
        if (!value || value->type() == VRPARAM::Value::kParams)
            throw ConfigError(ConfigError::kMandatory, name, entry.key, kMandatory);
        // Emptiness is tested for a single text only, so an array satisfies a mandatory entry
        // whatever its size.
        if (value->type() == VRPARAM::Value::kString &&
            static_cast<VRPARAM::StringValue*>(value)->str().empty())
            throw ConfigError(ConfigError::kMandatory, name, entry.key, kMandatoryEmpty);
    }
}

}  // namespace QivConfig
