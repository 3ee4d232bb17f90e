// Scanner runs through the real broker: a broker whose scanner is a chosen
// program (the real qivscanner on the demo bases, or a stand-in), files of
// the demo set-up copied into the folder it scans, and the console calls a
// run needs. The includer defines QIV_DEMO_DIR (the demo set-up's folder).
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "peer_client.h"
#include "task_values.h"

namespace mwtest {

struct Owner {
    uid_t uid;
    gid_t gid;
};
inline Owner owner_of(const char* user) {
    const passwd* pw = ::getpwnam(user);
    return {pw->pw_uid, pw->pw_gid};
}

// Task parameters: one include path, no exclusions, everything checked.
inline ipc::Value scan_params(const std::string& path, bool ask_gui = false, bool cure = false) {
    ipc::Value p = strct({
        {"include", arr({include_entry(path, true)})},
        {"exclude_dirs", arr()},
        {"exclude_mask", arr()},
        {"ext", strct()},
        {"groups", ipc::Value(0x1F)},
        {"bases", ipc::Value(0)},
    });
    p.insert(ipc::Value(true), "heuristic");
    p.insert(ipc::Value(false), "follow_symlinks");
    p.insert(ipc::Value(ask_gui), "ask_gui");
    p.insert(ipc::Value(cure), "cure");
    p.insert(ipc::Value(false), "remove_on_curefail");
    p.insert(ipc::Value(false), "vcache");
    p.insert(ipc::Value(false), "localfs");
    return p;
}

// A broker whose scanner is `scanner`, on the demo bases with their key, and
// whose temporary files go to the folder of its own that BrokerEnv gives it.
class ScanBroker {
public:
    explicit ScanBroker(const std::string& scanner) {
        tmp = env.tmp();
        files = env.dir.file("files");
        ::mkdir(files.c_str(), 0755);
        logs = env.dir.file("logs");
        ::mkdir(logs.c_str(), 0755);
        ::chmod(logs.c_str(), 0777);
        const std::string key = env.dir.file("trusted.key");
        qivtest::write_text(key, qivtest::read_text(QIV_DEMO_DIR "/trusted.key"));
        ::chmod(key.c_str(), 0644);
        env.keys["path"]["BasesPath"] = QIV_DEMO_DIR "/bases";
        env.keys["path"]["TrustedKeyFile"] = key;
        env.keys["middleware.options"]["ScannerExe"] = scanner;
        env.write();
    }

    // A demo file copied into the scanned folder, owned by `owner`.
    std::string demo_file(const std::string& name, const char* owner = "root", mode_t mode = 0644,
                          const std::string& as = "") {
        const std::string path = files + "/" + (as.empty() ? name : as);
        qivtest::write_text(path, qivtest::read_text(QIV_DEMO_DIR "/files/" + name));
        const Owner o = owner_of(owner);
        (void)!::chown(path.c_str(), o.uid, o.gid);
        ::chmod(path.c_str(), mode);
        return path;
    }

    std::unique_ptr<Peer> console(const std::string& user) {
        return console_session(env.socket(), user);
    }

    // The temporary files of runs still on disk.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        DIR* d = ::opendir(tmp.c_str());
        while (const dirent* e = d ? ::readdir(d) : nullptr) {
            if (std::string(e->d_name).rfind("QIVmid", 0) == 0) out.push_back(e->d_name);
        }
        if (d) ::closedir(d);
        return out;
    }

    BrokerEnv env;
    std::string tmp, files, logs;
};

// Events of the console up to and including the first named `last`.
inline std::vector<ipc::Response> events_until(Peer& console, const std::string& last) {
    std::vector<ipc::Response> seen;
    for (;;) {
        std::optional<ipc::Response> e = console.next_event();
        if (!e) {
            ADD_FAILURE() << "no event " << last << " after " << seen.size() << " events";
            return seen;
        }
        seen.push_back(*e);
        if (e->name == last) return seen;
    }
}

inline int add_task(Peer& console, const ipc::Value& params) {
    const std::optional<ipc::Response> a = console.call("ods-add", {params});
    if (!a || !a->error.empty() || a->values.empty()) {
        ADD_FAILURE() << "ods-add: " << (a ? a->error : "<no answer>");
        return -1;
    }
    return a->values[0];
}

}  // namespace mwtest
