// Test support: the private folder of an updater run (the real renewix or a
// test build of it), with its install information, configuration, bases,
// backup folder, temporary folder, key files and an update source folder,
// all inside one TempDir; and the run itself with a clean environment (no
// proxy variable unless the case sets one, TMP in the folder). Each
// UpdaterEnv is its own folder: tests may run side by side. Not for product
// code.
#ifndef QIV_TESTSUPPORT_UPDATER_ENV_H
#define QIV_TESTSUPPORT_UPDATER_ENV_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "qivtest/config_files.h"
#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"

namespace qivtest {

// The names of the proxy variables to keep away from a child: every variable
// of this process whose name ends in "_proxy" in any case, and the usual
// ones in both cases.
std::vector<std::string> proxy_variables();

// The folder of one updater run:
//   app.setup   install information: entry 1046 (NAME "Velmor Anti-Virus")
//               naming main.conf
//   main.conf   the configuration (config_text), written by write_config()
//   bases/      BasesPath
//   backup/     BackUpPath (the updater keeps its copies in backup/data/)
//   tmp/        TMP of the runs: the work folders go there
//   mirror/     an empty folder to serve as an update source
//   keys/       key files named by the configuration (add_key_file)
class UpdaterEnv {
public:
    // `program` is the updater to run.
    explicit UpdaterEnv(std::string program);
    UpdaterEnv(const UpdaterEnv&) = delete;
    UpdaterEnv& operator=(const UpdaterEnv&) = delete;

    // The text of main.conf: the sections of `keys` (BasesPath and
    // BackUpPath to start with), then `extra` as it is.
    std::string config_text(const std::string& extra = {}) const;
    // Writes config_text(extra) to main.conf.
    void write_config(const std::string& extra = {}) const;
    // Copies the file `source` to keys/<name> (mode 0644, the test's user)
    // and names it by `key` in section "path"; returns the copy's path.
    std::string add_key_file(const std::string& key, const std::string& name,
                             const std::string& source);
    // Runs the updater with `args` in the folder, with QIV_APPSETUP_PATH
    // naming app.setup and TMP naming tmp/, plus `env` (a "*_proxy" variable
    // given there stays, every other one is removed). `before_wait` gets
    // the updater's pid.
    RunResult run(const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env = {},
                  const std::function<void(pid_t)>& before_wait = {}) const;
    // The names in tmp/ (the work folders and scripts left behind).
    std::vector<std::string> temporary_entries() const;
    // Makes mirror/ serve a copy of the folder tree `source` (what it served
    // before goes; folders 0755, files 0644, for servers of other users).
    void serve(const std::string& source) const;

    TempDir dir;
    IniSections keys;
    std::string program;
    std::string application_name = "Velmor Anti-Virus";
};

}  // namespace qivtest

#endif
