// Runs the real renewix in a test's folder: the install information of the
// folder (QIV_APPSETUP_PATH) and no proxy variable at all, in either case,
// unless the test sets one on purpose.
#ifndef QIV_UPDATER_PROGRAM_TESTS_RENEWIX_RUN_H
#define QIV_UPDATER_PROGRAM_TESTS_RENEWIX_RUN_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"

namespace renewixtest {

// The folder of one run:
//   app.setup    install information naming main.conf as entry 1046
//   main.conf    a good configuration (bases/ and backup/ exist)
struct RenewixEnv {
    RenewixEnv();

    // main.conf's text for the good configuration plus `extra` lines.
    std::string config(const std::string& extra = {}) const;
    // Runs renewix with `args`; `env` is added to the environment (a
    // "*_proxy" variable given there stays, every other one is removed).
    qivtest::RunResult run(const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env = {},
                           const std::function<void(pid_t)>& before_wait = {}) const;

    qivtest::TempDir dir;
};

// The names of the proxy variables to remove from a child's environment:
// every variable of this process whose name ends in "_proxy" in any case,
// and the usual ones in both cases.
std::vector<std::string> proxyVariables();

}  // namespace renewixtest

#endif
