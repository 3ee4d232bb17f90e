// Test support: a scanner program (the shipped qivscanner or a test build of
// its start-up road) run as a child process in a private folder of its own,
// with its configuration, install information, bases and report there. The
// default configuration is the demo's (scanner/demo/scanner_conf.sh), so
// tests, the demo and the benchmark start from the same settings. Each
// ScannerEnv is its own folder: tests may run side by side. Not for product
// code.
#ifndef QIV_TESTSUPPORT_SCANNER_ENV_H
#define QIV_TESTSUPPORT_SCANNER_ENV_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qivtest/config_files.h"
#include "qivtest/temp_dir.h"

namespace qivtest {

// How a child process ended: its exit code (128 + the signal when a signal
// ended it) and everything it wrote to its standard output and error.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args` in the folder `cwd`, with the variables of `env`
// added to the environment and no signal blocked. Its output goes through the
// files <capture>.out and <capture>.err. `before_wait`, when given, runs in
// this process with the child's pid before the wait.
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env, const std::string& cwd,
                      const std::string& capture,
                      const std::function<void(pid_t)>& before_wait = {});

// The folder of one scanner run:
//   bases/       the bases (empty: the caller fills it, or use_demo_bases)
//   scan/        an empty folder to scan
//   main.conf    the configuration, written from `keys` by write_config()
//   app.setup    install information naming main.conf
//   report.log   the report file the configuration names
class ScannerEnv {
public:
    // `program` is the scanner to run. The configuration: the demo's quiet
    // console, report level 4 appended to report.log, everything checked, no
    // cure, the bases in bases/, and no trusted key file.
    explicit ScannerEnv(std::string program);
    ScannerEnv(const ScannerEnv&) = delete;
    ScannerEnv& operator=(const ScannerEnv&) = delete;

    // Puts a copy of the generated demo bases (<demo_dir>/bases) in bases/
    // and trusts them through a copy of their key, trusted.key (mode 0644),
    // named by the configuration; rewrites main.conf.
    void use_demo_bases(const std::string& demo_dir);
    // Writes `keys` to main.conf.
    void write_config() const;
    // Runs the scanner with `args` in `cwd` (default: the folder itself), with
    // QIV_APPSETUP_PATH naming app.setup and QIV_MONITOR_DEVICE a device that
    // does not exist.
    RunResult run(const std::vector<std::string>& args,
                  const std::function<void(pid_t)>& before_wait = {},
                  const std::string& cwd = {}) const;
    // The content of report.log.
    std::string report() const;

    TempDir dir;
    IniSections keys;
    std::string program;
};

}  // namespace qivtest

#endif
