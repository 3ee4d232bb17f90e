// Each test case works in a private folder (qivtest::TempDir) made the
// layer's shared folder, so that cases never meet in the same one.
#ifndef QIV_WINAPI_TESTS_UTIL_H
#define QIV_WINAPI_TESTS_UTIL_H

#include <stdexcept>

#include "qivtest/temp_dir.h"
#include "winapi/handles.h"

// Makes `dir` the shared folder; throws std::runtime_error when refused.
inline void share_folder(const qivtest::TempDir& dir) {
    if (!compat_set_shared_directory(dir.path().c_str()))
        throw std::runtime_error("shared folder refused");
}

#endif
