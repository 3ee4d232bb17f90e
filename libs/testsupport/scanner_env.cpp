/*
 * Runs a child program with its output caught in files, and builds on that a scanner folder whose
 * settings come from the demo's shell helper. The constructor runs the helper through run_program,
 * parses what it wrote into `keys` and writes main.conf from them. A later change to `keys`
 * reaches the scanner only after another write_config(), since run() does not write the file
 * itself.
 */
#include "qivtest/scanner_env.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace qivtest {

namespace {

// Single quotes for sh, whatever the text holds.
std::string quoted(const std::string& text) {
    std::string out = "'";
    // A single quote cannot stand inside single quotes, so it closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The demo's configuration, from the shell helper the demo and the benchmark
// use.
IniSections demo_configuration(const TempDir& dir) {
    const std::string file = dir / "demo.conf";
    const std::string command =
        ". " + quoted(std::string(QIV_SOURCE_DIR) + "/scanner/demo/scanner_conf.sh") +
        " && write_scanner_conf " + quoted(file) + " " + quoted(dir / "bases") + " " +
        quoted(dir / "trusted.key") + " " + quoted(dir / "report.log") + " 4 yes";
    const RunResult r = run_program("/bin/sh", {"-c", command}, {}, dir.path(), dir / "demo-conf");
    if (r.code != 0) throw std::runtime_error("cannot write the demo configuration: " + r.err);
    IniSections keys = parse_ini(read_text(file));
    // Only the parsed keys are needed from here on; main.conf is written from them later.
    std::remove(file.c_str());
    return keys;
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      const std::string& capture, const std::function<void(pid_t)>& before_wait) {
    const std::string out_path = capture + ".out", err_path = capture + ".err";
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into argv_text, so its strings must not change or move before execv.
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Both files are opened before chdir, so a relative `capture` counts from the caller's
        // folder, not from `cwd`. The copies made by dup2 lose the close-on-exec flag and stay
        // open in the program.
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(127);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        // A signal mask survives both fork and execv, so one set by the test would otherwise reach
        // the program.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(program.c_str(), argv.data());
        // Code 127 thus also stands for a failed set-up or execv. _exit keeps the child from
        // running the parent's exit handlers or flushing its copied buffers.
        _exit(127);
    }
    if (before_wait) before_wait(pid);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult r;
    // A child ended by SIGKILL (9) gives 137.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_text(out_path);
    r.err = read_text(err_path);
    return r;
}

ScannerEnv::ScannerEnv(std::string program_path)
    : dir("qivscanner-test"), program(std::move(program_path)) {
    mkdir((dir / "bases").c_str(), 0755);
    mkdir((dir / "scan").c_str(), 0755);
    keys = demo_configuration(dir);
    // The helper was given the path of trusted.key, but no such file is there yet; use_demo_bases
    // puts the entry back together with the file.
    keys["path"].erase("TrustedKeyFile");
    write_app_setup(dir / "app.setup", dir / "main.conf");
    write_config();
}

void ScannerEnv::use_demo_bases(const std::string& demo_dir) {
    namespace fs = std::filesystem;
    // The old folder goes first, so the copy cannot meet files of the same name, on which fs::copy
    // would throw.
    remove_tree(dir / "bases");
    fs::copy(fs::path(demo_dir) / "bases", dir / "bases", fs::copy_options::recursive);
    write_text(dir / "trusted.key", read_text(demo_dir + "/trusted.key"));
    chmod((dir / "trusted.key").c_str(), 0644);
    keys["path"]["TrustedKeyFile"] = dir / "trusted.key";
    write_config();
}

void ScannerEnv::write_config() const {
    write_ini(dir / "main.conf", keys);
}

RunResult ScannerEnv::run(const std::vector<std::string>& args,
                          const std::function<void(pid_t)>& before_wait,
                          const std::string& cwd) const {
    return run_program(
        program, args,
        {{"QIV_APPSETUP_PATH", dir / "app.setup"}, {"QIV_MONITOR_DEVICE", dir / "no-device"}},
        cwd.empty() ? dir.path() : cwd, dir / "scanner", before_wait);
}

std::string ScannerEnv::report() const {
    return read_text(dir / "report.log");
}

}  // namespace qivtest
