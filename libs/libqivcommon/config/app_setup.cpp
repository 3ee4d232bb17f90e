/*
 * Reads one section of the install information through source_ and keeps the single path found
 * there; the parsed tree exists only while load() runs.
 */
#include "config/app_setup.h"

namespace QivConfig {

AppSetup::AppSetup(int32_t storage_type, const std::string& path, bool check)
    : source_(storage_type, path, check) {}

AppSetup::AppSetup(int32_t storage_type, const std::list<std::string>& paths, bool check)
    : source_(storage_type, paths, check) {}

AppSetup::AppSetup(int32_t storage_type, const std::string& location, const std::string& text2,
                   const std::string& text3, const std::string& text4, bool check)
    : source_(storage_type, location, text2, text3, text4, check) {}

AppSetup::~AppSetup() = default;

void AppSetup::load() {
    // Drops the tree on return and on an exception alike, so params_ does not outlive the ini_ it
    // points into.
    struct Release {
        AppSetup* self;
        ~Release() {
            self->ini_.reset();
            self->params_ = nullptr;
        }
    } release{this};

    ini_ = source_.read();
    params_ = ini_->params();

    // Replaces any earlier key list, and must precede the check that reads it.
    param_table[kProductId] = KeyList{{kDefaultConfigKey, true}};
    source_.check(*params_, param_table);

    VRPARAM::ParamsIter iter = section_iter(*params_, kProductId);
    default_config = iter.get_string(kDefaultConfigKey, "", 0);
}

}  // namespace QivConfig
