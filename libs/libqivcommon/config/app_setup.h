// Install information: the shared INI file in which each installed
// application of the maker records itself under a section named by its
// numeric id. This product's id is "1046"; its key "defaultconfig" names the
// main configuration file, which every program reads unless "-c" names
// another one.
//
// Use:
//   QivConfig::AppSetup setup(0, QivConfig::appsetup_path(), false);
//   setup.load();                       // throws QivConfig::ConfigError
//   std::string main_config = setup.default_config;   // may be empty
//
// Not thread-safe; load() is not reentrant.
#ifndef QIV_CONFIG_APP_SETUP_H
#define QIV_CONFIG_APP_SETUP_H

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "config/config_error.h"
#include "config/config_ini.h"
#include "config/config_source.h"
#include "config/schema.h"

namespace QivConfig {

// This product's application id in the install information.
inline constexpr const char* kProductId = "1046";
// Its key naming the main configuration file (lower case as read).
inline constexpr const char* kDefaultConfigKey = "defaultconfig";
// The same key as the installer writes it (the broker's own reader of the
// file compares it as written; lower_name of it is kDefaultConfigKey).
inline constexpr const char* kDefaultConfigKeyAsWritten = "DEFAULTCONFIG";
// The environment variable that overrides the compiled-in path of the
// install-information file (in a daemon only in a test build: see
// config/daemon_settings.h).
inline constexpr const char* kAppSetupPathEnv = "QIV_APPSETUP_PATH";

// The install-information path in effect: in a process that has installed
// its daemon settings, theirs; in any other, the environment variable
// QIV_APPSETUP_PATH when set and not empty, else the compiled-in default
// ("/var/opt/velmor/applications.setup" unless the build chose another).
std::string appsetup_path();
// The compiled-in default alone.
std::string default_appsetup_path();

class AppSetup {
public:
    // The first argument is the storage type, the last the check flag; the
    // forms and their errors are ConfigSource's. Nothing is read.
    AppSetup(int32_t storage_type, const std::string& path, bool check);
    AppSetup(int32_t storage_type, const std::list<std::string>& paths, bool check);
    AppSetup(int32_t storage_type, const std::string& location, const std::string& text2,
             const std::string& text3, const std::string& text4, bool check);
    virtual ~AppSetup();
    AppSetup(const AppSetup&) = delete;
    AppSetup& operator=(const AppSetup&) = delete;

    // Reads the files and sets default_config from section "1046" key
    // "defaultconfig". Without the check a missing section or key is no
    // error: the path comes out empty. With it: code 0 "paramater is
    // mandatory" (section "1046", key "defaultconfig") when absent, code 0
    // "mandatory parameter cannot be empty" when empty, code 1 "unknown
    // parameter found" for any other key of that section. Storage type 1:
    // code 9 "This type of storage in unimplemented". A file that cannot be
    // opened: code 7 "Cannot open <path>". A failed load leaves
    // default_config as it was.
    void load();

    // The result: the main configuration path; empty until a successful load.
    std::string default_config;
    // After a load: exactly section "1046" with ("defaultconfig", mandatory).
    KeyTable param_table;

private:
    VRPARAM::Params* params_ = nullptr;
    std::unique_ptr<ConfigIni> ini_;
    ConfigSource source_;
};

}  // namespace QivConfig

#endif  // QIV_CONFIG_APP_SETUP_H
