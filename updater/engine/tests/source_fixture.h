// Helpers of the whole-run and download tests: the generated update sources
// (copied into a served folder), a product over a temporary folder, and
// upd-run started as a process with its journal read back.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "qivtest/temp_dir.h"

namespace wholerun {

inline std::string fixture(const std::string& name) {
    return std::string(SOURCE_FIXTURES) + "/" + name;
}

// Every regular file under `root` by its path relative to it.
inline void listTree(const std::string& root, const std::string& prefix,
                     std::map<std::string, std::string>& out) {
    DIR* dir = ::opendir((root + "/" + prefix).c_str());
    if (!dir) return;
    while (dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        if (::lstat((root + "/" + relative).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            listTree(root, relative, out);
        else if (S_ISREG(st.st_mode))
            out[relative] = qivtest::read_text(root + "/" + relative);
    }
    ::closedir(dir);
}

inline std::map<std::string, std::string> tree(const std::string& root) {
    std::map<std::string, std::string> out;
    listTree(root, "", out);
    return out;
}

inline void makeFolders(const std::string& path) {
    for (size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0755);
    ::mkdir(path.c_str(), 0755);
}

// Replaces what `target` serves by the fixture source `name` (files 0644).
inline void serve(const std::string& name, const std::string& target) {
    qivtest::remove_tree(target);
    makeFolders(target);
    ::chmod(target.c_str(), 0755);
    for (const auto& [path, content] : tree(fixture(name))) {
        const std::string file = target + "/" + path;
        makeFolders(file.substr(0, file.rfind('/')));
        qivtest::write_text(file, content);
        ::chmod(file.c_str(), 0644);
    }
}

// One finished upd-run.
struct Finished {
    int code = -1;
    std::string out;
    std::string err;
    // The journal's codes in order ("message <code> ...").
    std::vector<int> codes() const {
        std::vector<int> out_codes;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("message ", 0) == 0) out_codes.push_back(std::atoi(line.c_str() + 8));
        return out_codes;
    }
    // The journal lines of one code.
    std::vector<std::string> lines(int code) const {
        std::vector<std::string> found;
        std::istringstream in(out);
        std::string line;
        const std::string head = "message " + std::to_string(code) + " ";
        while (std::getline(in, line))
            if (line.rfind(head, 0) == 0) found.push_back(line);
        return found;
    }
};

// Runs upd-run with `args` (stdout and stderr into files of `dir`), the
// *_proxy variables cleared and `environment` added; `whileRunning` is
// called with the child's pid once it started.
inline Finished runUpdRun(const std::string& dir, const std::vector<std::string>& args,
                          const std::vector<std::pair<std::string, std::string>>& environment = {},
                          const std::function<void(pid_t, const std::string&)>& whileRunning = {}) {
    static int serial = 0;
    const std::string outPath = dir + "/upd-run." + std::to_string(++serial) + ".out";
    const std::string errPath = outPath.substr(0, outPath.size() - 3) + "err";
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"})
            ::unsetenv(name);
        for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
        int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(UPD_RUN_PATH));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(UPD_RUN_PATH, argv.data());
        ::_exit(127);
    }
    if (whileRunning) whileRunning(pid, outPath);
    int status = 0;
    ::waitpid(pid, &status, 0);
    Finished run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
    run.out = qivtest::read_text(outPath);
    run.err = qivtest::read_text(errPath);
    return run;
}

}  // namespace wholerun
