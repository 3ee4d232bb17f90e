#include "renewix_run.h"

#include <strings.h>
#include <sys/stat.h>

#include <set>

#include "qivtest/config_files.h"

extern char** environ;

namespace renewixtest {

std::vector<std::string> proxyVariables() {
    std::set<std::string> names;
    for (const char* base : {"http", "https", "ftp", "all", "no"}) {
        std::string lower = std::string(base) + "_proxy", upper;
        for (char c : lower) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
        names.insert(lower);
        names.insert(upper);
    }
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable = *entry;
        const std::string name = variable.substr(0, variable.find('='));
        if (name.size() >= 6 && strcasecmp(name.c_str() + name.size() - 6, "_proxy") == 0)
            names.insert(name);
    }
    return {names.begin(), names.end()};
}

RenewixEnv::RenewixEnv() : dir("renewix") {
    mkdir((dir / "bases").c_str(), 0700);
    mkdir((dir / "backup").c_str(), 0700);
    qivtest::write_text(dir / "main.conf", config());
    qivtest::write_app_setup(dir / "app.setup", dir / "main.conf");
}

std::string RenewixEnv::config(const std::string& extra) const {
    return "[path]\nBasesPath=" + dir / "bases" + "\n[updater.path]\nBackUpPath=" + dir / "backup" +
           "\n" + extra;
}

qivtest::RunResult RenewixEnv::run(const std::vector<std::string>& args,
                                   const std::map<std::string, std::string>& env,
                                   const std::function<void(pid_t)>& before_wait) const {
    // env(1) takes the proxy variables away and then runs renewix in the
    // same process, so `before_wait` gets renewix's pid.
    std::vector<std::string> words;
    for (const std::string& name : proxyVariables())
        if (!env.count(name)) words.insert(words.end(), {"-u", name});
    words.push_back(RENEWIX_PROGRAM);
    words.insert(words.end(), args.begin(), args.end());
    std::map<std::string, std::string> environment = env;
    environment.emplace("QIV_APPSETUP_PATH", dir / "app.setup");
    return qivtest::run_program("/usr/bin/env", words, environment, dir.path(), dir / "run",
                                before_wait);
}

}  // namespace renewixtest
