// The exception of all configuration classes: the INI reader, the typed
// cursor, the install information and the configuration records. Thrown by
// value; it has no base class, so callers catch it by its own type.
#ifndef QIV_CONFIG_CONFIG_ERROR_H
#define QIV_CONFIG_CONFIG_ERROR_H

#include <cstdint>
#include <string>

namespace QivConfig {

struct ConfigError {
    // Codes in use:
    //   0  a mandatory parameter is missing or empty
    //   1  an unknown parameter was found (key-table check)
    //   2  a value is wrong; text says why
    //   4  the asked element of a value does not exist (index past the end)
    //   5  a section was not found
    //   7  a file cannot be opened; text "Cannot open <path>"
    //   8  the cursor has no parameters; text "params are not set for iter"
    //   9  a storage type or constructor form that is not implemented
    enum : int32_t {
        kMandatory = 0,
        kUnknownParameter = 1,
        kBadValue = 2,
        kNoElement = 4,
        kNoSection = 5,
        kCannotOpen = 7,
        kNoParams = 8,
        kStorage = 9,
    };

    int32_t code = 0;
    std::string section;
    std::string parameter;
    std::string text;

    ConfigError() = default;
    ConfigError(int32_t c, std::string s, std::string p, std::string t)
        : code(c), section(std::move(s)), parameter(std::move(p)), text(std::move(t)) {}
};

}  // namespace QivConfig

#endif  // QIV_CONFIG_CONFIG_ERROR_H
