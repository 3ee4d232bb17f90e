// Test support shared by every module's tests: a private temporary folder per
// test case, removed with everything in it when the case ends, and small file
// helpers. Each TempDir is its own folder, so tests can run side by side
// (`ctest -j`). Not for product code.
#ifndef QIV_TESTSUPPORT_TEMP_DIR_H
#define QIV_TESTSUPPORT_TEMP_DIR_H

#include <string>

namespace qivtest {

// A fresh folder made with mkdtemp (mode 0700) under `parent` (default:
// $TMPDIR, or /tmp). The
// destructor removes the whole tree without following links, whatever its
// depth or the length of its paths, making unreadable folders readable first.
class TempDir {
public:
    // `tag` goes into the folder's name, to tell test runs apart; the name is
    // `tag`-XXXXXX when `tag` starts with "qiv", else qivtest-`tag`-XXXXXX.
    // Throws std::runtime_error when the folder cannot be made.
    explicit TempDir(const std::string& tag = "qivtest", const std::string& parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }
    // Writes `text` to file(name) as write_text does and returns that path.
    std::string write(const std::string& name, const std::string& text) const;

private:
    std::string path_;
};

// Removes `path` and everything below it without following links; false when
// something could not be removed.
bool remove_tree(const std::string& path);

// Writes `text` to `path` (created or truncated); throws std::runtime_error on failure.
void write_text(const std::string& path, const std::string& text);
// The whole content of `path`; empty when it cannot be read.
std::string read_text(const std::string& path);
// Whether something exists at `path` (links not followed).
bool exists_nofollow(const std::string& path);

}  // namespace qivtest

#endif
