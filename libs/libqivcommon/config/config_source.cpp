/*
 * Holds the storage type and file list a constructor was given and turns them into a loaded INI
 * reader on request. Construction checks only that the form fits the type; reading and the
 * key-table check are separate calls, so the tree from read() is what a caller passes to check().
 */
#include "config/config_source.h"

#include "config/config_error.h"

namespace QivConfig {

namespace {
constexpr const char* kWrongForm = "wrong number of params in constructor";
constexpr const char* kUnimplemented = "This type of storage in unimplemented";

void require_storage(int32_t given, int32_t form) {
    if (given != form) throw ConfigError(ConfigError::kStorage, "", "", kWrongForm);
}
}  // namespace

ConfigSource::ConfigSource(int32_t storage_type, const std::string& path, bool check)
    : storage_type_(storage_type), files_{path}, check_(check) {
    require_storage(storage_type, 0);
}

ConfigSource::ConfigSource(int32_t storage_type, const std::list<std::string>& paths, bool check)
    : storage_type_(storage_type), files_(paths), check_(check) {
    require_storage(storage_type, 0);
}

ConfigSource::ConfigSource(int32_t storage_type, const std::string& location,
                           const std::string& text2, const std::string& text3,
                           const std::string& text4, bool check)
    : storage_type_(storage_type),
      files_{location},
      text2_(text2),
      text3_(text3),
      text4_(text4),
      check_(check) {
    require_storage(storage_type, 1);
}

std::unique_ptr<ConfigIni> ConfigSource::read() const {
    // Type 1 passes its constructor, so such an object can exist, but reading it ends here.
    if (storage_type_ != 0) throw ConfigError(ConfigError::kStorage, "", "", kUnimplemented);
    // A new reader for each call keeps repeated reads from piling values up in one tree. The
    // caller owns it and must keep it while using its params().
    auto ini = std::make_unique<ConfigIni>(files_);
    ini->read();
    return ini;
}

void ConfigSource::check(VRPARAM::Params& params, const KeyTable& table) const {
    if (!table.empty() && check_) check_schema(params, table);
}

}  // namespace QivConfig
