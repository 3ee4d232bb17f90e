// Helpers of the configuration tests: the shared temporary folder
// (qivtest::TempDir), the text of a thrown ConfigError and a compact text
// form of a parameter tree.
#ifndef QIV_CONFIG_TESTS_TEST_UTIL_H
#define QIV_CONFIG_TESTS_TEST_UTIL_H

#include <functional>
#include <string>
#include <vector>

#include "config/config_error.h"
#include "config/params.h"
#include "qivtest/temp_dir.h"

namespace qivtest {

// "code|section|parameter|text" of the ConfigError that f throws, or
// "no error".
inline std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const QivConfig::ConfigError& e) {
        return std::to_string(e.code) + "|" + e.section + "|" + e.parameter + "|" + e.text;
    }
    return "no error";
}

// name='text', name=['a' 'b'], name{...}; entries separated by one blank.
inline std::string dump(const VRPARAM::Params& p);

inline std::string dump_value(const VRPARAM::Value* v) {
    if (!v) return "<none>";
    switch (v->type()) {
        case VRPARAM::Value::kString:
            return "'" + static_cast<const VRPARAM::StringValue*>(v)->str() + "'";
        case VRPARAM::Value::kArray: {
            auto* a = static_cast<const VRPARAM::ArrayValue*>(v);
            std::string out = "[";
            for (uint32_t i = 0; i < a->size(); ++i) out += (i ? " " : "") + dump_value(a->at(i));
            return out + "]";
        }
        case VRPARAM::Value::kParams:
            return "{" + dump(static_cast<const VRPARAM::ParamsValue*>(v)->params()) + "}";
        default:
            return "<?>";
    }
}

inline std::string dump(const VRPARAM::Params& p) {
    std::vector<std::string> names;
    p.names(names);
    std::string out;
    for (const auto& n : names) {
        if (!out.empty()) out += " ";
        const VRPARAM::Value* v = p.get(n);
        out += n + (v->type() == VRPARAM::Value::kParams ? "" : "=") + dump_value(v);
    }
    return out;
}

}  // namespace qivtest

#endif
