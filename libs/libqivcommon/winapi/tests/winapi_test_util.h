// A private folder per test case, made the layer's shared folder.
#ifndef QIV_WINAPI_TESTS_UTIL_H
#define QIV_WINAPI_TESTS_UTIL_H

#include "winapi/handles.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

class PrivateDir {
public:
    PrivateDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "qiv-winapi-XXXXXX").string();
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
        path_ = tmpl;
        if (!compat_set_shared_directory(path_.c_str()))
            throw std::runtime_error("shared folder refused");
    }
    ~PrivateDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

#endif
