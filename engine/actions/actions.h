// Actions on infected objects: back up, remove, move into a folder, and run
// a command built from an administrator's template.
//
// QivActions is the base; QivActions_Object (a single file) and
// QivActions_Container (a file whose inner objects were found) add the
// command building (object_actions.h). The classes only act and report: an
// owner (the scanner's console reporters, the monitor's actions process)
// derives from them, sets the backup folder and overrides report().
//
// Actions act on what was checked: the file is opened once without following
// a symbolic link, through its folder opened component by component without
// following links either; every change is made relative to that opened
// folder, after checking that the name still holds the same file (device and
// inode). When the caller passes the identity it checked, a file replaced
// since is refused. Backups and cross-device copies are written to a new
// file created exclusively and renamed into place, never "remove, then
// create" by path.
//
// Single-threaded: exec() forks and waits with SIGCHLD at its default action.
#ifndef QIV_ACTIONS_ACTIONS_H
#define QIV_ACTIONS_ACTIONS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class QivActions {
public:
    // Thrown by value by every action.
    struct Error {
        enum Kind : uint32_t { kRemove = 0, kRename = 1, kExec = 2, kBackup = 3, kSyntax = 4 };
        std::string detail;
        uint32_t kind = 0;

        Error() = default;
        Error(uint32_t k, std::string d) : detail(std::move(d)), kind(k) {}
        // "Can't remove file" etc., followed by "(" detail ")" when there is
        // a detail.
        std::string text() const;
    };

    // What report() receives after every completed action.
    struct Report {
        enum Kind : int { kMoved = 0, kExecuted = 1, kRemoved = 2 };
        int kind = 0;
        std::string file;         // moved: resolved source; removed: the path
        std::string destination;  // moved: the target path
        std::string command;      // executed: the command run
        int exit_code = 0;        // executed: the shell's exit status
    };

    // The identity of a file as it was checked.
    struct FileId {
        dev_t dev = 0;
        ino_t ino = 0;
    };

    // Variables added to the environment of a command.
    using Variables = std::vector<std::pair<std::string, std::string>>;

    explicit QivActions(std::string backup_folder = {});
    virtual ~QivActions();
    QivActions(const QivActions&) = delete;
    QivActions& operator=(const QivActions&) = delete;

    // Called after every completed action; does nothing here.
    virtual void report(const Report& record);

    // Backs the file up, then unlinks it; reports kRemoved. Throws kind 0
    // (kind 3 when the backup fails, before the file is touched). With
    // `checked`, a file that is no longer that one is refused.
    virtual void remove(const std::string& path, const FileId* checked = nullptr);

    // Moves the regular file into `folder` (with `keep_folders`, under its
    // whole resolved path recreated below the folder), by rename or, across
    // file systems, by copy; reports kMoved. A file already inside the
    // folder (on whole path components) is left alone and nothing is
    // reported. Throws kind 1; the source stays in place on failure.
    virtual void move(const std::string& path, const std::string& folder, bool keep_folders,
                      const FileId* checked = nullptr);

    // Runs `command` with "/bin/sh" from a script file in the process's
    // private temporary folder, with `variables` added to the child's
    // environment, waits for it and reports kExecuted with its exit status.
    // The child gets no descriptor beyond standard input and output (both
    // /dev/null) and standard error. Throws kind 2.
    virtual void exec(const std::string& command, const Variables& variables = {});

    // Copies the file into the backup folder under its own resolved path
    // (the file /x/y/f goes to <backup>//x/y/f). Nothing when no backup
    // folder is set, the path has no "/" or does not exist. Throws kind 3.
    void backup(const std::string& path);

    // Creates the folder and its missing parents (mode 0777 less umask).
    // Throws kind 1.
    void make_dirs(const std::string& folder);

    const std::string& backup_folder() const { return backup_folder_; }
    void set_backup_folder(std::string folder) { backup_folder_ = std::move(folder); }

    // The identity of `path` itself (not following a link). Throws kind 0
    // when it has none.
    static FileId file_id(const std::string& path);

protected:
    // Called just before the content of the open file fd is copied (a
    // backup, a move across file systems); does nothing here. The copy
    // takes what the file holds from then on.
    virtual void copy_begins(int fd) { (void)fd; }

private:
    void backup_descriptor(int fd, const std::string& resolved_path);

    std::string backup_folder_;
};

// Unlinks base/name and then every folder between it and `base` that has
// become empty. Nothing when `base` does not exist; never throws.
void remove_file_and_empty_dirs(const std::string& base, const std::string& name);

// Creates a new file (exclusively, mode 0700, close-on-exec) in the private
// temporary folder of the process, writes its path into `buffer` (of `size`
// bytes) and returns its descriptor; -1 on failure (also when the path does
// not fit the buffer).
int create_action_temp_file(char* buffer, std::size_t size);

#endif
