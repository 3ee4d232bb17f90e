// Test helpers: a private temporary folder with test-engine bases, a
// complete scanner configuration, install information pointing at it, and a
// way to run a scanner program (QIVSCANNER_PATH) with its output captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace scantest {

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";
inline const std::string kCurableSig = "QIV-CURABLE-TEST-SIGNATURE";
inline const std::string kWarningSig = "QIV-WARNING-TEST-SIGNATURE";
inline const std::string kSuspiciousSig = "QIV-SUSPICIOUS-TEST-SIGNATURE";

inline std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

inline void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline std::string standin_bases() {
    return "QIVSTANDIN 1\ndate 2026-12-01\ninfected EICAR-Test-File " + hex(kEicar) +
           "\ncurable Curable-Test " + hex(kCurableSig) + "\nwarning Warning-Test " +
           hex(kWarningSig) + "\nsuspicious Suspicious-Test " + hex(kSuspiciousSig) + "\n";
}

// A temporary folder removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        char templ[] = "/tmp/qivscanner-test-XXXXXX";
        char* p = mkdtemp(templ);
        path_ = p ? p : "";
    }
    ~TempDir() {
        if (!path_.empty()) {
            std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
            int rc = system(cmd.c_str());
            (void)rc;
        }
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Keys of the configuration; tests change single values before write_config().
class ScanEnv {
public:
    ScanEnv() {
        mkdir((dir / "bases").c_str(), 0755);
        mkdir((dir / "scan").c_str(), 0755);
        write_file(dir / "bases/standin.bases", standin_bases());
        keys = {
            {"path", {{"BasesPath", dir / "bases"}}},
            {"scanner.display",
             {{"ShowContainerResultOnly", "no"},
              {"ShowOk", "no"},
              {"ShowProgress", "no"},
              {"ShowObjectResultOnly", "no"}}},
            {"scanner.report",
             {{"ShowContainerResultOnly", "no"},
              {"Append", "yes"},
              {"ShowOk", "no"},
              {"ReportLevel", "4"},
              {"ReportFileName", dir / "report.log"},
              {"ShowObjectResultOnly", "no"}}},
            {"scanner.options",
             {{"SelfExtArchives", "yes"},
              {"Packed", "yes"},
              {"Archives", "yes"},
              {"MailBases", "yes"},
              {"MailPlain", "yes"},
              {"Cure", "no"},
              {"LocalFS", "no"},
              {"Heuristic", "yes"},
              {"Recursion", "yes"}}},
            {"locale", {{"DateFormat", "%d-%m-%Y"}, {"TimeFormat", "%H:%M:%S"}}},
        };
        write_file(dir / "app.setup", "[1046]\nDEFAULTCONFIG=" + (dir / "main.conf") + "\n");
        write_config();
    }

    void write_config() {
        std::string text;
        for (const auto& [section, values] : keys) {
            text += "[" + section + "]\n";
            for (const auto& [k, v] : values) text += k + "=" + v + "\n";
        }
        write_file(dir / "main.conf", text);
    }

    // Runs qivscanner with the arguments in folder cwd (default: the temp
    // folder); before_wait runs after the start (with the child's pid).
    RunResult run(const std::vector<std::string>& args,
                  const std::function<void(pid_t)>& before_wait = {}, const std::string& cwd = {}) {
        RunResult r;
        const std::string out_path = dir / "stdout.txt", err_path = dir / "stderr.txt";
        pid_t pid = fork();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(out, 1);
            dup2(err, 2);
            if (chdir((cwd.empty() ? dir.path() : cwd).c_str()) != 0) _exit(127);
            setenv("QIV_APPSETUP_PATH", (dir / "app.setup").c_str(), 1);
            setenv("QIV_MONITOR_DEVICE", (dir / "no-device").c_str(), 1);
            std::vector<char*> argv;
            std::string program = QIVSCANNER_PATH;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (std::string& a : copy) argv.push_back(a.data());
            argv.push_back(nullptr);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execv(program.c_str(), argv.data());
            _exit(127);
        }
        if (before_wait) before_wait(pid);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out_path);
        r.err = read_file(err_path);
        return r;
    }

    std::string report() const { return read_file(dir / "report.log"); }

    TempDir dir;
    std::map<std::string, std::map<std::string, std::string>> keys;
};

}  // namespace scantest
