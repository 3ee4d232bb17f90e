// A fresh temporary folder per test case, removed afterwards, and small
// file helpers for the tests of the file layer.
#ifndef QIV_FILES_TESTS_TEST_DIR_H
#define QIV_FILES_TESTS_TEST_DIR_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

class TestDir {
public:
    TestDir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable string of its
        // own.
        std::string templ = std::filesystem::temp_directory_path().string() + "/qivfiles.XXXXXX";
        path_ = mkdtemp(templ.data());
    }
    // The error code overload keeps a failed removal from throwing out of the destructor.
    ~TestDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, so a caller that must tell the two apart
// checks for existence first.
inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool exists_nofollow(const std::string& path) {
    struct stat st;
    // lstat looks at the link itself, so a link whose target is missing still counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

#endif
