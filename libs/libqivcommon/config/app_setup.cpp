#include "config/app_setup.h"

#include <cstdlib>

#ifndef QIV_APPSETUP_PATH
#define QIV_APPSETUP_PATH "/var/opt/velmor/applications.setup"
#endif

namespace QivConfig {

namespace {
constexpr const char* kWrongForm = "wrong number of params in constructor";
constexpr const char* kUnimplemented = "This type of storage in unimplemented";
}  // namespace

std::string default_appsetup_path() {
    return QIV_APPSETUP_PATH;
}

std::string appsetup_path() {
    const char* over = std::getenv(kAppSetupPathEnv);
    if (over && *over) return over;
    return default_appsetup_path();
}

AppSetup::AppSetup(int32_t storage_type, const std::string& path, bool check)
    : storage_type_(storage_type), check_(check) {
    if (storage_type != 0) throw ConfigError(ConfigError::kStorage, "", "", kWrongForm);
    files_.push_back(path);
}

AppSetup::AppSetup(int32_t storage_type, const std::list<std::string>& paths, bool check)
    : storage_type_(storage_type), check_(check) {
    if (storage_type != 0) throw ConfigError(ConfigError::kStorage, "", "", kWrongForm);
    files_ = paths;
}

AppSetup::AppSetup(int32_t storage_type, const std::string& location, const std::string& text2,
                   const std::string& text3, const std::string& text4, bool check)
    : storage_type_(storage_type), check_(check) {
    if (storage_type != 1) throw ConfigError(ConfigError::kStorage, "", "", kWrongForm);
    files_.push_back(location);
    text2_ = text2;
    text3_ = text3;
    text4_ = text4;
}

AppSetup::~AppSetup() = default;

void AppSetup::load() {
    if (storage_type_ != 0) throw ConfigError(ConfigError::kStorage, "", "", kUnimplemented);
    struct Release {
        AppSetup* self;
        ~Release() {
            self->ini_.reset();
            self->params_ = nullptr;
        }
    } release{this};

    ini_ = std::make_unique<ConfigIni>(files_);
    ini_->read();
    params_ = ini_->params();

    param_table[kProductId] = KeyList{{kDefaultConfigKey, true}};
    if (!param_table.empty() && check_) check_schema(*params_, param_table);

    VRPARAM::ParamsIter iter = section_iter(*params_, kProductId);
    default_config = iter.get_string(kDefaultConfigKey, "", 0);
}

}  // namespace QivConfig
