/*
 * Starts on-demand scans, each as a child process running under the task owner's identity.
 * startOnDemandScan checks the limits, writes the configuration, forks, and enters the child in
 * the broker's maps by pid. The child prepares the report file with the broker's rights, becomes
 * the owner, then writes the list of paths and executes the scanner. Both temporary names are
 * chosen before the fork, so the broker can record files the child creates. The text builders and
 * the wildcard matcher keep no state between calls.
 */
#include "middleware/scan_runs.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <vector>

#include "middleware/child_process.h"
#include "middleware/my_dispatcher.h"
#include "middleware/test_seams.h"
#include "middleware/texts.h"
#include "middleware/users_group.h"
#include "net/clock.h"

namespace mw {

namespace {

constexpr const char* kConfigPrefix = "QIVmid";
constexpr const char* kListPrefix = "QIVmidF";
// The child's exit status when it gives up before the scanner runs; shells use the same number for
// a command they cannot find.
constexpr int kExecFailed = 127;
constexpr int kNameAttempts = 16;

// stat follows links: a link to a folder counts as a folder, and a dangling link as not existing.
bool is_folder(const std::string& path, bool& exists) {
    struct stat st;
    exists = ::stat(path.c_str(), &st) == 0;
    return exists && S_ISDIR(st.st_mode);
}

// The non-folder entries of `folder` whose names `accept`, as
// "<folder>/<name>" lines in name order.
template <class Accept>
void write_folder_entries(std::string& out, const std::string& folder, Accept accept) {
    DIR* dir = ::opendir(folder.empty() ? "/" : folder.c_str());
    if (dir == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // The list holds one path per line, so a name with a line break would read as two paths.
        if (name == "." || name == ".." || name.find('\n') != std::string::npos) continue;
        if (accept(name)) names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        bool exists = false;
        // Leaving folders out keeps a non-recursive entry to one level. Names that have vanished
        // since readdir are dropped too.
        if (!is_folder(path, exists) && exists) out += path + "\n";
    }
}

// One member of a class, or the class's end: `p` points behind "[" (and
// "^"); returns the pattern after "]", or null for a class never closed.
const char* match_class(const char* p, char c, bool& member) {
    member = false;
    // A "]" in first place is a member, so "[]a]" matches "]" or "a". The walk goes on after a hit
    // because the caller needs the position behind the closing bracket.
    for (bool first = true;; first = false) {
        if (*p == '\0') return nullptr;
        if (*p == ']' && !first) return p + 1;
        const signed char lo = static_cast<signed char>(*p);
        // A "-" right before "]" is an ordinary member: "[a-]" matches "a" or "-". In "[a-cx]" the
        // range takes three characters, then "x" is compared alone. Signed comparison gives bytes
        // above 127 the same order on every platform.
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
            const signed char hi = static_cast<signed char>(p[2]);
            const signed char sc = static_cast<signed char>(c);
            if (lo <= sc && sc <= hi) member = true;
            p += 3;
        } else {
            if (*p == c) member = true;
            ++p;
        }
    }
}

// A write may take just part of the text or be interrupted, hence the loop. A result of 0 counts
// as failure, since repeating it could go on forever.
bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// O_EXCL makes this fail with EEXIST when anything has that name, even a dangling link, so a file
// or link put there beforehand is not opened.
int create_exclusive(const std::string& path) {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// The scanner processes of `uid` and of everybody that the broker has
// started and not yet collected, whatever became of their tasks (stopped,
// deleted, started again while the old process lingers).
void count_running(const MyDispatcher& d, int uid, int& own, int& all) {
    own = all = 0;
    for (const auto& [pid, owner] : d.scannerOwners) {
        ++all;
        if (owner == uid) ++own;
    }
}

// The child's part of a run: it never returns.
[[noreturn]] void run_scanner_child(const ODSInfo& task, const std::string& config,
                                    const std::string& list, const std::string& address,
                                    const std::string& report) {
    reset_child_process_state();
    // This must come before the change of identity: replacing another user's file and giving the
    // new one away need the broker's rights.
    if (!report.empty()) {
        // Failure is the scanner's to report: it cannot open its report.
        (void)prepareReportFile(report, static_cast<uid_t>(task.uid), static_cast<gid_t>(task.gid));
    }
    if (!becomeTaskOwner(static_cast<uid_t>(task.uid), static_cast<gid_t>(task.gid))) {
        ::_exit(kExecFailed);
    }
    errno = 0;
    (void)!::nice(10);
    // A name already taken ends the child instead of leading to another try, because the broker
    // records the name it chose before the fork.
    const int fd = create_exclusive(list);
    if (fd < 0) ::_exit(kExecFailed);
    (void)!::fchown(fd, static_cast<uid_t>(task.uid), static_cast<gid_t>(task.gid));
    ::fchmod(fd, 0600);
    std::string text;
    // Folders and masks are expanded after the change of identity, so a folder the owner may not
    // read adds no names to the list.
    for (const ODSIncludeEntry& entry : task.task.include) writeScanListEntry(text, entry);
    if (!write_all(fd, text)) ::_exit(kExecFailed);
    ::close(fd);

    ArgList args;
    args.add(baseName(ScannerExe));
    args.add("-c");
    args.add(config);
    args.add("-W");
    args.add(address);
    args.add("-@" + list);
    // execvp needs a null pointer behind the last argument.
    args.add(static_cast<const char*>(nullptr));
    ::execvp(ScannerExe.c_str(), args.data());
    ::_exit(kExecFailed);
}

}  // namespace

void writeYesNo(std::ostream& out, const char* key, bool value) {
    out << key << "=" << (value ? "yes" : "no") << "\n";
}

void writeCommonConfig(std::ostream& out, const GlobalCfg& cfg) {
    out << "[path]\n";
    out << "BasesPath=" << cfg.BasesPath << "\n";
    out << "VcacheDbFile=" << cfg.VcacheDbFile << "\n";
    if (!cfg.TrustedKeyFile.empty()) out << "TrustedKeyFile=" << cfg.TrustedKeyFile << "\n";
    out << "\n";
    out << "[network]\n";
    out << "MiddlewareAddress=" << cfg.MiddlewareAddress << "\n";
    out << "\n";
}

// Numbers outside 1 to 3, the default 0 included, select the standard set.
std::string basesSetName(int set) {
    switch (set) {
        case 1:
            return "extended";
        case 2:
            return "redundant";
        case 3:
            return "paranoid";
        default:
            return "standard";
    }
}

// An empty result means no report. The name depends on the uid alone, so all tasks of one user
// share a file.
std::string scannerReportPath(const GlobalCfg& cfg, int uid) {
    if (cfg.ReportLevel < 1) return "";
    return cfg.ReportsDir + "/qivscanner_middleware." + std::to_string(uid) + ".log";
}

// Folders and masks are written without escaping. This relies on parseODSTaskParams having refused
// line breaks and ":" in them; otherwise a value could add settings of its own.
std::string scannerConfigText(const ODSTaskParams& p, const GlobalCfg& cfg, int uid) {
    std::ostringstream out;
    writeCommonConfig(out, cfg);
    out << "[locale]\nDateFormat=%d/%m/%y\nTimeFormat=%H:%M:%S\n\n";
    out << "[scanner.options]\n";
    writeYesNo(out, "Cure", p.cure || p.ask_gui);
    out << "ExcludeDirs=";
    // Each item is followed by its separator: "/a" and "/b" give "/a:/b:", and an empty list gives
    // an empty value.
    for (const std::string& d : p.exclude_dirs) out << d << ":";
    out << "\nExcludeMask=";
    for (const std::string& m : p.exclude_mask) out << m << ":";
    out << "\n";
    writeYesNo(out, "Heuristic", p.heuristic);
    writeYesNo(out, "FollowSymlinks", p.follow_symlinks);
    // Each kind of container is one bit of groups: 0x09 turns on Archives and MailBases and leaves
    // the other three off.
    writeYesNo(out, "Archives", (p.groups & 0x01) != 0);
    writeYesNo(out, "MailBases", (p.groups & 0x08) != 0);
    writeYesNo(out, "MailPlain", (p.groups & 0x10) != 0);
    writeYesNo(out, "Packed", (p.groups & 0x02) != 0);
    writeYesNo(out, "SelfExtArchives", (p.groups & 0x04) != 0);
    writeYesNo(out, "Recursion", true);
    writeYesNo(out, "Vcache", p.vcache);
    writeYesNo(out, "LocalFS", p.localfs);
    out << "UseAVbasesSet=" << basesSetName(p.bases) << "\n\n";
    out << "[scanner.display]\nShowContainerResultOnly=no\nShowObjectResultOnly=no\n"
           "ShowOk=no\nShowProgress=no\n\n";
    // Appending keeps the results of a user's other runs, which go to the same file.
    out << "[scanner.report]\nAppend=yes\nShowOk=no\nShowContainerResultOnly=no\n"
           "ShowObjectResultOnly=no\n";
    if (cfg.ReportLevel < 1) {
        out << "ReportFileName=\nReportLevel=0\n";
    } else {
        out << "ReportFileName=" << scannerReportPath(cfg, uid) << "\n";
        out << "ReportLevel=" << cfg.ReportLevel << "\n";
    }
    out << "\n";
    return out.str();
}

// The pattern must cover the whole text. For "a.txt" and "*.txt", the star first tries ".txt" at
// "a", fails, then tries it at "." and succeeds.
bool wildcardMatch(const char* t, const char* p) {
    for (;;) {
        switch (*p) {
            case '\0':
                return *t == '\0';
            case '*': {
                while (*p == '*') ++p;
                if (*p == '\0') return true;
                // The rest of the pattern is tried at each position, the end of the text included,
                // before giving up. The loop is left by return alone, so control does not run into
                // the next case.
                for (;; ++t) {
                    if (wildcardMatch(t, p)) return true;
                    if (*t == '\0') return false;
                }
            }
            case '?':
                if (*t == '\0') return false;
                ++p;
                ++t;
                break;
            case '[': {
                if (*t == '\0') return false;
                const bool negate = p[1] == '^';
                bool member = false;
                const char* rest = match_class(p + (negate ? 2 : 1), *t, member);
                // A class never closed matches nothing. Otherwise membership must differ from
                // negation: for "[^a]" and "b", member is false and negate true, so matching goes
                // on.
                if (rest == nullptr || member == negate) return false;
                p = rest;
                ++t;
                break;
            }
            case '\\':
                // A backslash at the very end stands for itself.
                if (p[1] != '\0') ++p;
                // The character behind the backslash is compared literally, so "\*" matches a star
                // and nothing else.
                [[fallthrough]];
            default:
                if (*t != *p) return false;
                ++p;
                ++t;
                break;
        }
    }
}

// Adds the lines for one included path. Empty and relative paths are skipped without an error, and
// a recursive entry is passed on as it stands, without checking that it exists.
void writeScanListEntry(std::string& out, const ODSIncludeEntry& entry) {
    const std::string& path = entry.path;
    if (path.empty() || path[0] != '/') return;
    if (entry.recurse) {
        out += path + "\n";
        return;
    }
    bool exists = false;
    if (is_folder(path, exists)) {
        write_folder_entries(out, path, [](const std::string&) { return true; });
    } else if (exists) {
        out += path + "\n";
    } else {
        const std::size_t slash = path.rfind('/');
        const std::string mask = path.substr(slash + 1);
        write_folder_entries(out, path.substr(0, slash), [&](const std::string& name) {
            return wildcardMatch(name.c_str(), mask.c_str());
        });
    }
}

// The prefix is joined to the folder without a separator, so the folder must end in a slash.
std::string unpredictableTempName(const std::string& folder, const char* prefix) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char bytes[12];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("no random bytes for a temporary name");
        got += static_cast<std::size_t>(n);
    }
    std::string name = folder + prefix;
    // The subtraction leaves out the terminating NUL, giving 62 letters: byte 65 selects index 3,
    // "d".
    for (unsigned char b : bytes) name += kLetters[b % (sizeof kLetters - 1)];
    return name;
}

// Leaves a regular file of mode 0600 owned by the user at path, keeping the content of one that
// already qualifies. False for a path without a slash or without a name behind it.
bool prepareReportFile(const std::string& path, uid_t uid, gid_t gid) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    // The folder is opened once and the later steps go through this descriptor, so they act on the
    // same folder even if its path is changed meanwhile.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    // Opened for reading only, never following a link and never waiting on
    // a pipe, to look at what is there.
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat st;
    const bool own = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == uid &&
                     st.st_nlink == 1;
    if (!own) {
        // Someone else's file, a link or a second name of another file: the
        // user's report must not go there.
        if (fd >= 0) ::close(fd);
        fd = -1;
        // A missing file is no failure. A folder of that name cannot be unlinked, so the result is
        // then false.
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) {
            fd = ::openat(dir, name.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
        }
        if (fd >= 0 && ::fchown(fd, uid, gid) != 0) {
            ::close(fd);
            ::unlinkat(dir, name.c_str(), 0);
            fd = -1;
        }
    }
    const bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    if (fd >= 0) ::close(fd);
    ::close(dir);
    return ok;
}

// The order matters: groups, then group, then user, because after setuid the process may no longer
// change its groups. On false the identity may be half changed, so the caller must exit.
bool becomeTaskOwner(uid_t uid, gid_t gid) {
    const gid_t group = getUsersGroupId(gid);
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    const bool named =
        ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    // The user's own groups, its primary group among them, and "vrusers".
    std::vector<gid_t> groups;
    if (named) {
        int count = 32;
        for (int attempt = 0; attempt < 8; ++attempt) {
            groups.resize(static_cast<std::size_t>(count));
            const int wanted = count;
            // When the array is too small, getgrouplist fails and sets count to the size needed:
            // with 40 groups, the first try with 32 fails and the second, with 40, succeeds.
            if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) break;
            if (count <= wanted) return false;
        }
        groups.resize(static_cast<std::size_t>(count));
    } else {
        groups.push_back(gid);
    }
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
    if (::setgroups(groups.size(), groups.data()) != 0) return false;
    if (::setgid(group) != 0 || ::getgid() != group || ::getegid() != group) return false;
    if (::setuid(uid) != 0 || ::getuid() != uid || ::geteuid() != uid) return false;
    // Regaining root must fail, which shows that the saved ids were dropped too. For uid 0 these
    // calls would succeed, so the test is left out.
    if (uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setgid(0) == 0)) return false;
    return true;
}

// Throws once a limit is reached: with a limit of 4, a fourth scanner starts and a fifth is
// refused. The user's own limit is tested first and decides the message when both are reached.
void MyDispatcher::checkScannerBounds(int uid) const {
    int own = 0, all = 0;
    count_running(*this, uid, own, all);
    if (own >= cfg.ScannersPerUserLimit) {
        throw ipc::Exception(text::kTooManyUserScanners + std::to_string(cfg.ScannersPerUserLimit));
    }
    if (all >= cfg.ScannersLimit) {
        throw ipc::Exception(text::kTooManyScanners + std::to_string(cfg.ScannersLimit));
    }
}

// Does nothing for a task that is still active. Failures throw before the previous run's results
// are cleared, though finished and failure are already reset by then.
void MyDispatcher::startOnDemandScan(const ODSInfoPtr& task) {
    if (task->status != Completed && task->status != Stopped) return;
    checkScannerBounds(task->uid);
    task->finished = false;
    task->failure = false;

    const std::string folder = seams::temp_folder();
    std::string config;
    int fd = -1;
    for (int i = 0; i < kNameAttempts && fd < 0; ++i) {
        config = unpredictableTempName(folder, kConfigPrefix);
        fd = create_exclusive(config);
        // Another name helps only when this one was taken; other errors would come back.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) throw ipc::Exception(text::kTempFileFailed);
    // The file is given to the owner because the scanner reads it after the broker's rights are
    // gone.
    const bool written =
        write_all(fd, scannerConfigText(task->task, cfg, task->uid)) &&
        ::fchown(fd, static_cast<uid_t>(task->uid), static_cast<gid_t>(task->gid)) == 0 &&
        ::fchmod(fd, 0600) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(config.c_str());
        throw ipc::Exception(text::kTempFileFailed);
    }
    const std::string list = unpredictableTempName(folder, kListPrefix);

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::unlink(config.c_str());
        throw ipc::Exception(text::kChildFailed);
    }
    if (pid == 0) {
        // Only a report in a folder the administrator named is prepared.
        const bool named_folder = !cfg.ReportsDir.empty() && cfg.ReportsDir[0] == '/';
        run_scanner_child(*task, config, list, cfg.MiddlewareAddress,
                          named_folder ? scannerReportPath(cfg, task->uid) : std::string());
    }

    // The broker has a single thread, so the scanner's connection cannot be handled before this
    // method has filled in all the records below.
    awaitConnection(pid);
    scannerOwners[pid] = task->uid;
    task->warn_files.clear();
    task->start_time = Net::clock().now();
    task->total_dirs = task->total_files = task->scanned_files = task->scanned_objects = 0;
    task->total_size = task->scanned_size = 0;
    task->status = Starting;
    task->wanted_state = WantRun;
    task->connection = nullptr;
    // The files of an earlier run whose process is still to be collected
    // stay with that run.
    if (!task->temp_files.empty()) {
        // task->pid is still the earlier run's pid here, so it must not be replaced before this
        // check. An entry in tasksByPid means that process is not yet collected; splice moves its
        // files and leaves the task's list empty.
        if (task->pid > 0 && tasksByPid.count(task->pid) != 0) {
            std::list<std::string>& earlier = earlierRunFiles[task->pid];
            earlier.splice(earlier.end(), task->temp_files);
        } else {
            task->removeTempFiles();
        }
    }
    addTempFile(config);
    addTempFile(list);
    task->temp_files = {config, list};
    task->pid = pid;
    tasksByPid[pid] = task;
}

}  // namespace mw
