// Helpers of the configuration tests: a private temporary folder per test,
// files written into it, and a compact text form of a parameter tree.
#ifndef QIV_CONFIG_TESTS_TEST_UTIL_H
#define QIV_CONFIG_TESTS_TEST_UTIL_H

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "config/params.h"

namespace qivtest {

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qivcfg.XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // Writes content (bytes as given) to name and returns its path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string p = file(name);
        std::ofstream out(p, std::ios::binary);
        out << content;
        return p;
    }

private:
    std::string path_;
};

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
