/*
 * Gives an updater under test a private folder with its configuration, setup file, keys and a
 * mirror to update from. The constructor lays this out and run() starts the program there,
 * shielded from the proxy settings of the calling environment. The key map lives in memory, so
 * changes to it take effect once write_config() has put them in main.conf.
 */
#include "qivtest/updater_env.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

extern char** environ;

namespace qivtest {

// Collects the usual names in both cases, set or not, and adds those in the environment that end
// in "_proxy" in any mix of cases, such as "Ftp_Proxy". The set removes duplicates and sorts.
std::vector<std::string> proxy_variables() {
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
        // Six is the length of "_proxy"; the size check keeps the pointer inside the name.
        if (name.size() >= 6 && strcasecmp(name.c_str() + name.size() - 6, "_proxy") == 0)
            names.insert(name);
    }
    return {names.begin(), names.end()};
}

UpdaterEnv::UpdaterEnv(std::string program) : dir("updater"), program(std::move(program)) {
    for (const char* folder : {"bases", "backup", "tmp", "mirror", "keys"})
        if (mkdir((dir / folder).c_str(), 0700) != 0)
            throw std::runtime_error(std::string("cannot make ") + folder);
    keys["path"]["BasesPath"] = dir / "bases";
    keys["updater.path"]["BackUpPath"] = dir / "backup";
    write_config();
    write_text(dir / "app.setup", "[1046]\nID=1046\nDEFAULTCONFIG=" + dir / "main.conf" +
                                      "\nNAME=" + application_name + "\n");
}

// The extra text goes after the last section as it is, so it can hold lines that the map cannot
// express, such as a repeated key.
std::string UpdaterEnv::config_text(const std::string& extra) const {
    return ini_text(keys) + extra;
}

void UpdaterEnv::write_config(const std::string& extra) const {
    write_text(dir / "main.conf", config_text(extra));
}

// Copies the key file into the keys folder and records the copy's path in the map. Call
// write_config() afterwards to get it into main.conf.
std::string UpdaterEnv::add_key_file(const std::string& key, const std::string& name,
                                     const std::string& source) {
    const std::string copy = dir / ("keys/" + name);
    write_text(copy, read_text(source));
    chmod(copy.c_str(), 0644);
    keys["path"][key] = copy;
    return copy;
}

RunResult UpdaterEnv::run(const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env,
                          const std::function<void(pid_t)>& before_wait) const {
    // env(1) takes the proxy variables away and then runs the updater in
    // the same process, so `before_wait` gets the updater's pid.
    std::vector<std::string> words;
    // A proxy variable that the caller passes in env is left alone, so a test can still set one on
    // purpose.
    for (const std::string& name : proxy_variables())
        if (!env.count(name)) words.insert(words.end(), {"-u", name});
    words.push_back(program);
    words.insert(words.end(), args.begin(), args.end());
    std::map<std::string, std::string> environment = env;
    // emplace does not overwrite, so a value for this or TMP given by the caller wins over the
    // default.
    environment.emplace("QIV_APPSETUP_PATH", dir / "app.setup");
    environment.emplace("TMP", dir / "tmp");
    return run_program("/usr/bin/env", words, environment, dir.path(), dir / "run", before_wait);
}

// Lists what is in the folder given to the updater as TMP, sorted so that tests can compare it. A
// folder that cannot be opened gives an empty list.
std::vector<std::string> UpdaterEnv::temporary_entries() const {
    std::vector<std::string> names;
    DIR* folder = opendir((dir / "tmp").c_str());
    if (!folder) return names;
    while (const dirent* entry = readdir(folder))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(folder);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// Copies folders and regular files; links and other kinds are passed over, because lstat looks at
// the entry itself.
void copyTree(const std::string& from, const std::string& to) {
    mkdir(to.c_str(), 0755);
    // The mode given to mkdir is reduced by the umask, so it is set again here.
    chmod(to.c_str(), 0755);
    DIR* folder = opendir(from.c_str());
    if (!folder) throw std::runtime_error("cannot read " + from);
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (lstat((from + "/" + name).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            copyTree(from + "/" + name, to + "/" + name);
        } else if (S_ISREG(st.st_mode)) {
            write_text(to + "/" + name, read_text(from + "/" + name));
            chmod((to + "/" + name).c_str(), 0644);
        }
    }
    closedir(folder);
}

}  // namespace

// The old mirror is removed first, so no file of an earlier source stays among the new ones.
void UpdaterEnv::serve(const std::string& source) const {
    const std::string mirror = dir / "mirror";
    remove_tree(mirror);
    copyTree(source, mirror);
}

}  // namespace qivtest
