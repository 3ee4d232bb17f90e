/*
 * Walks paths, folders and list files, picks the files to check, and passes each one to the cache
 * and the engine. A scan needs load first, while prepareCounting sets up a walk that only adds up
 * files and sizes. Files from scanPath, scanList and walkDirectory all meet in check_opened, which
 * counts them and, outside counting, goes on to check_file_with_engine. The folders being walked
 * sit on walk_stack_, with walk_path_ holding the path of the current entry. In the per-entry
 * methods a bool result of false means that the walk must end, not that a file was bad.
 */
#include "scanner/qiv_scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "files/mask.h"
#include "scanner/read_ahead.h"
#include "scanner/scan_result.h"
#include "scanner/scanner_av_engine.h"
#include "scanner/stop_flags.h"
#include "scanner/texts.h"
#include "vcache/vcache.h"

using namespace scan_result;

// volatile sig_atomic_t is the type a signal handler may write to. stop_requested is polled
// between entries and list lines, while waiting for the load to drop, and after each engine check.
volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t terminated_flag = 0;
volatile std::sig_atomic_t interrupted_flag = 0;
volatile std::sig_atomic_t beat_due = 0;

namespace {

// Has to be called before anything else can change errno.
std::string errno_text() {
    return strerror(errno);
}

// On failure out keeps its value and errno tells the reason. Success also means that the path
// existed, as realpath resolves every component.
bool resolve(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    if (realpath(path.c_str(), buffer) == nullptr) return false;
    out = buffer;
    return true;
}

bool supported_type(mode_t mode) {
    return S_ISREG(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISDIR(mode) || S_ISLNK(mode);
}

// Closes a folder stream when the walk of it ends by any road.
struct DirCloser {
    DIR* dir;
    ~DirCloser() {
        if (dir) closedir(dir);
    }
};

}  // namespace

// Returns 0 or an errno value, and sets type only on success. With a descriptor the answer is
// about the file that is open, whatever its path leads to by now.
int ScanSystem::fs_type(const std::string& path, int fd, long& type) {
    struct statfs fs;
    if ((fd >= 0 ? fstatfs(fd, &fs) : statfs(path.c_str(), &fs)) != 0) return errno;
    type = static_cast<long>(fs.f_type);
    return 0;
}

// getloadavg returns how many samples it gave; anything but 1 means the load is unknown, which
// ends the wait in check_opened.
bool ScanSystem::load_average(double& one_minute) {
    return getloadavg(&one_minute, 1) == 1;
}

void ScanSystem::sleep_second() {
    struct timespec ts = {1, 0};
    // A signal cuts the sleep short and the remainder is not slept, so the caller gets to test
    // stop_requested sooner.
    nanosleep(&ts, nullptr);
}

std::string QivScanner::Error::message() const {
    // This text stands for the kinds the switch does not name, such as kBasesError and
    // kBasesNotFound. A detail goes in brackets: "Antivirus engine error(No scan engine created)".
    const char* text = "Loading bases error";
    switch (kind) {
        case kSyntax:
            text = "Syntax error";
            break;
        case kCache:
            text = "Vcache error";
            break;
        case kEngine:
            text = "Antivirus engine error";
            break;
        case kBackup:
            text = "Backup error";
            break;
        default:
            break;
    }
    std::string out = text;
    if (!detail.empty()) out += "(" + detail + ")";
    return out;
}

// Only stores the factory; no engine exists until load. Without a system object the real
// ScanSystem is used.
QivScanner::QivScanner(ScanEngineFactory factory, std::shared_ptr<ScanSystem> system)
    : factory_(std::move(factory)),
      system_(system ? std::move(system) : std::make_shared<ScanSystem>()) {}

QivScanner::~QivScanner() = default;

// May be called again for a new scan: engine, adapter, cache, statistics and visited folders are
// all replaced. After a thrown Error the set-up is incomplete, and another load is needed before
// scanning.
void QivScanner::load(const ScanSettings& settings, QivActions_Object* object_actions,
                      QivActions_Container* container_actions) {
    settings_ = settings;
    // The adapter holds a reference to the engine, so it goes first.
    adapter_.reset();
    // The real engine allows one live instance per process: the old one
    // goes before the new one is made.
    engine_.reset();
    engine_ = factory_ ? factory_() : nullptr;
    // Covers both an empty factory and one that returned nothing.
    if (!engine_) throw Error{Error::kEngine, "No scan engine created"};
    adapter_ = std::make_unique<ScannerAvEngine>(*this, *engine_);
    cache_.reset();
    counting_ = false;
    // Not owned and allowed to be null; applyAction tests for that. They must outlive the scan.
    object_actions_ = object_actions;
    container_actions_ = container_actions;

    ScanEngine::NameCallback on_name;
    if (!settings_.virus_list_file.empty()) {
        on_name = [this](const std::string& name) {
            // The set lets each name be written once, even when the bases give it several times.
            if (written_names_.insert(name).second) writeVirusName(name);
        };
    }
    try {
        // Set before the bases are read, because their signatures must verify with this key.
        engine_->set_trusted_key(settings_.trusted_key);
    } catch (const ScanEngineError& e) {
        throw Error{Error::kBasesError, std::string("trusted key: ") + engine_error_text(e.code)};
    }
    try {
        engine_->load_bases(settings_.bases_folder, on_name, settings_.bases_set);
    } catch (const ScanEngineError& e) {
        // Missing files and a missing folder are told apart from the other load failures, which
        // are all reported as corrupted bases.
        if (e.code == ScanEngineError::kFilesNotFound)
            throw Error{Error::kBasesNotFound, "Database files not found"};
        if (e.code == ScanEngineError::kFolderNotFound)
            throw Error{Error::kBasesNotFound, "Directory not found"};
        throw Error{Error::kBasesError, "Bases are corrupted"};
    }
    written_names_.clear();
    if (settings_.use_cache) {
        // The cache is built with the date of the bases, so it can be made only after they are
        // loaded.
        EngineBasesInfo info = engine_->bases_info();
        VCache::BasesDate date{static_cast<uint8_t>(info.day), static_cast<uint8_t>(info.month),
                               info.year};
        cache_ = std::make_unique<VCache::Vcache>(settings_.cache_database, settings_.scan_flags,
                                                  date, 30);
    }
    // The clock starts after the bases are loaded, so loading time does not lower the reported
    // speed.
    stats_ = ScanStatistics{};
    stats_.start_time = time(nullptr);
    visited_.clear();
    read_ahead_.reset();
    if (settings_.read_ahead > 0) read_ahead_ = std::make_unique<ReadAhead>(settings_.read_ahead);
}

// Needs no engine. Counting stays on until the next load turns it off, and meanwhile files are
// neither opened nor checked.
void QivScanner::prepareCounting(const ScanSettings& settings) {
    settings_ = settings;
    stats_ = ScanStatistics{};
    stats_.start_time = time(nullptr);
    counting_ = true;
}

EngineBasesInfo QivScanner::basesInfo() const {
    return engine_ ? engine_->bases_info() : EngineBasesInfo{};
}

// The gate that files and folders pass before they are checked or entered. walk_entry passes
// kSizeNotTaken when sizeWanted() is false, so code here may rely on the size only when that
// method asks for it.
bool QivScanner::scanFile(const std::string& path, uint64_t size, bool is_folder) {
    (void)size, (void)is_folder;
    return isIncluded(path);
}

void QivScanner::sleep(int flag) {
    if (flag == 0) system_->sleep_second();
}

// Folders are known by device and inode, not by path, so one reached under two names counts as the
// same.
bool QivScanner::visited(const struct stat& st) const {
    return visited_.count(FolderId{st.st_dev, st.st_ino}) != 0;
}

void QivScanner::visit(const struct stat& st) {
    visited_.insert(FolderId{st.st_dev, st.st_ino});
}

// Looks only at the folders now open in the walk, which tells a real loop from a folder that was
// finished earlier.
bool QivScanner::is_ancestor(const struct stat& st) const {
    for (const WalkFrame& frame : walk_stack_) {
        if (frame.id.dev == st.st_dev && frame.id.ino == st.st_ino) return true;
    }
    return false;
}

// Adds to the error count and then reports; the result is that of scanError, telling whether to go
// on.
bool QivScanner::file_error(const std::string& path, const std::string& text) {
    ++stats_.errors;
    return scanError(path, text);
}

void QivScanner::scanPath(const std::string& path) {
    struct stat st;
    bool is_folder = false;
    if (lstat(path.c_str(), &st) == 0) {
        is_folder = S_ISDIR(st.st_mode);
        if (!is_folder) {
            if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
                scanError(path, scanner_text::kUnsupportedType);
                return;
            }
            std::string real;
            // From here on the file goes by its real path, so a link given by the user is scanned
            // and reported as its target.
            if (!resolve(path, real)) {
                file_error(path, errno_text());
                return;
            }
            struct stat rst;
            if (lstat(real.c_str(), &rst) != 0) {
                file_error(real, errno_text());
                return;
            }
            // A link to a folder leaves this block and is walked below like a folder.
            if (!S_ISDIR(rst.st_mode)) {
                if (supported_type(rst.st_mode)) {
                    if (scanFile(real, static_cast<uint64_t>(rst.st_size), false)) checkPath(real);
                } else {
                    scanError(path, scanner_text::kUnsupportedType);
                }
                return;
            }
        }
    }
    std::string folder = path;
    if (path.find_first_of("[]*^") != std::string::npos) {
        std::size_t slash = path.rfind('/');
        if (slash == std::string::npos) {
            settings_.include_masks.push_back(path);
            folder = ".";
        } else {
            settings_.include_masks.push_back(path.substr(slash + 1));
            folder = path.substr(0, slash + 1);
        }
    }
    walkDirectory(folder);
}

namespace {

// Opens a file named by the user (an argument or a list line) once, never
// through a link and never waiting: a FIFO or device swapped in meanwhile is
// seen by fstat before anything is read.
int open_named(const std::string& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal, and O_CLOEXEC keeps
    // the descriptor out of programs started later. The link test covers the last path component
    // only, so callers pass resolved paths.
    return open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Owns the descriptor; a negative one, from a failed open, is left alone.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

void QivScanner::checkPath(const std::string& path) {
    if (counting_) {
        struct stat st;
        // Counting needs only the status, so the file is not opened and -1 stands for the
        // descriptor.
        if (lstat(path.c_str(), &st) == 0) check_opened(path, -1, st);
        return;
    }
    FdCloser file{open_named(path)};
    struct stat st;
    // fstat runs only when open succeeded, so errno belongs to whichever of the two failed.
    if (file.fd < 0 || fstat(file.fd, &st) != 0) {
        file_error(path, errno_text());
        return;
    }
    // The type is taken from the open file, not from the path, so it holds for what will really be
    // read.
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        file_error(path, scanner_text::kNotDeviceOrRegular);
        return;
    }
    // A refusal needs no report here: fileSystemAllowed reports a failed query itself, and
    // unwanted file systems are skipped quietly.
    if (fileSystemAllowed(path, file.fd)) check_opened(path, file.fd, st);
}

// Unlike checkPath it returns whether to go on, and it tests neither the file type nor the file
// system, so the caller must have settled both.
bool QivScanner::checkFile(const std::string& path) {
    if (counting_) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return file_error(path, errno_text());
        return check_opened(path, -1, st);
    }
    FdCloser file{open_named(path)};
    struct stat st;
    if (file.fd < 0 || fstat(file.fd, &st) != 0) return file_error(path, errno_text());
    return check_opened(path, file.fd, st);
}

// Uses walk_stack_ instead of recursion, so deep trees do not use up the call stack. The starting
// folder is not looked up in visited_, so one named by the user is walked even if an earlier walk
// passed through it.
bool QivScanner::walkDirectory(const std::string& folder) {
    std::string real;
    if (!resolve(folder, real)) return file_error(folder, errno_text());
    int fd = open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return file_error(folder, errno_text());
    struct stat self;
    if (fstat(fd, &self) != 0) {
        close(fd);
        return file_error(folder, errno_text());
    }
    // Asked with the open descriptor, so the answer is for the folder that will be walked.
    if (!fileSystemAllowed(real, fd)) {
        close(fd);
        return false;
    }
    // Must be set before push_folder, which measures the folder's part of the path.
    walk_path_ = real;
    // push_folder takes over fd even when it fails, so there is nothing to close here.
    if (!push_folder(fd, self, real, false)) return true;

    bool go_on = true;
    while (!walk_stack_.empty()) {
        if (stop_requested) {
            go_on = false;
            break;
        }
        // Taken anew each round, as the entry handled before may have pushed or popped a folder.
        WalkFrame& frame = walk_stack_.back();
        // Entries already read ahead are used up first, even if reading_ahead() has turned false
        // since; they are gone from the folder stream and would otherwise be lost.
        if (read_ahead_ && (reading_ahead() || !frame.ahead.empty())) {
            WalkEntry entry;
            if (!next_entry(frame, entry)) {
                // False means that the parent folder could not be opened again. The walk ends
                // there, but go_on stays true, as nobody asked for a stop.
                if (!pop_folder()) break;
                continue;
            }
            if (!walk_entry(entry.name.c_str(), entry.type, entry.opened)) {
                go_on = false;
                break;
            }
            continue;
        }
        struct dirent* de = readdir(frame.dir);
        if (de == nullptr) {
            if (!pop_folder()) break;
            continue;
        }
        const char* name = de->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!walk_entry(name, de->d_type)) {
            go_on = false;
            break;
        }
    }
    // After a stop or a break the stack still holds open folders, and this closes them.
    close_walk();
    return go_on;
}

// Opens a regular file of the folder on top of the walk and checks it.
bool QivScanner::open_entry_file(int dir_fd, const char* name, const std::string& entry) {
    FdCloser file{openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) {
        // Gone, or now a link (never followed here): not the file seen.
        if (errno == ENOENT || errno == ELOOP) return true;
        // Other failures, such as a missing permission, are reported as this file's error.
        return file_error(entry, errno_text());
    }
    return check_entry_file(file.fd, entry);
}

// Whether the walk hands the regular files of its folders to the
// read-ahead: only where it opens them without asking anything of them first.
bool QivScanner::reading_ahead() const {
    // Counting opens no files, and a wanted size needs the status before the decision, so both
    // rule out opening ahead.
    return read_ahead_ && !counting_ && !sizeWanted();
}

// The next entry of the folder (read ahead, or from its stream when the
// read-ahead is off); false at its end.
bool QivScanner::next_entry(WalkFrame& frame, WalkEntry& entry) {
    // Asked once so that the filling above and the loop below act on the same answer.
    const bool ahead = reading_ahead();
    if (ahead) fill_ahead(frame);
    if (!frame.ahead.empty()) {
        entry = std::move(frame.ahead.front());
        frame.ahead.pop_front();
        // decided counts the entries at the front that fill_ahead has settled, so it moves with
        // the queue: 5 entries with 3 decided become 4 with 2.
        if (frame.decided > 0) --frame.decided;
        return true;
    }
    while (!ahead && !frame.end) {
        const struct dirent* de = readdir(frame.dir);
        if (de == nullptr) break;
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        // The name is stored in the entry because the next readdir may overwrite its buffer.
        entry = WalkEntry{de->d_name, de->d_type, false};
        return true;
    }
    return false;
}

// Reads entries of the folder ahead and hands the regular files among the
// next ones that the walk will check to the read-ahead: never past an entry
// of another type (a folder entered, a link followed), so that the files
// come back in the order they were handed over, all from this folder.
void QivScanner::fill_ahead(WalkFrame& frame) {
    ReadAhead& reader = *read_ahead_;
    while (frame.ahead.size() < reader.slots() && !frame.end) {
        const struct dirent* de = readdir(frame.dir);
        if (de == nullptr) {
            frame.end = true;
            break;
        }
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        frame.ahead.push_back(WalkEntry{de->d_name, de->d_type, false});
    }
    // To a sleeping worker in batches: it wakes once per batch.
    if (reader.asleep() && reader.room() < (reader.slots() + 1) / 2 && reader.waiting() > 0) return;
    bool handed = false;
    // With a, b, folder d and c in the queue, a and b are handed over and the loop stops at d. c
    // follows only after d has left the queue.
    while (frame.decided < frame.ahead.size() && reader.room() > 0) {
        WalkEntry& entry = frame.ahead[frame.decided];
        if (entry.type != DT_REG) break;
        // walk_path_ may still end in the name of the last entry, so only the folder's part is
        // used. Joining as walk_entry does makes both ask about the same path.
        std::string path = walk_path_.substr(0, frame.path_length);
        if (path.empty() || path.back() != '/') path += '/';
        path += entry.name;
        // Nothing is read of a file the walk skips.
        if (isIncluded(path)) {
            reader.submit(dirfd(frame.dir), entry.name.c_str());
            // From now on the file must be taken exactly once, by check_ahead or by skip_ahead.
            entry.opened = true;
            handed = true;
        }
        // Excluded files are counted too, so the filter is not asked about them again on the next
        // call.
        ++frame.decided;
    }
    if (handed) reader.flush();
}

// Checks the file the read-ahead opened for the entry at path.
bool QivScanner::check_ahead(const std::string& path) {
    // Runs on every way out, also when the check throws. The prefix pointer is dropped before the
    // slot it came from is given back.
    struct Done {
        QivScanner& s;
        ~Done() {
            s.prefix_ = nullptr;
            s.prefix_length_ = 0;
            s.read_ahead_->release();
        }
    } done{*this};
    // Nothing is compared with the name: the file is the right one only because files are taken in
    // the order they were submitted.
    const ReadAhead::File& file = read_ahead_->take();
    if (file.fd < 0) {
        // Gone, or now a link (never followed here): not the file seen.
        if (file.open_error == ENOENT || file.open_error == ELOOP) return true;
        // The error number was saved with the file; errno of this thread says nothing about that
        // open.
        return file_error(path, strerror(file.open_error));
    }
    if (file.stat_error != 0) return file_error(path, strerror(file.stat_error));
    if (!S_ISREG(file.st.st_mode)) return true;  // swapped for another type since the walk saw it
    // A length above 0 makes check_file_with_engine hand these bytes to the engine along with the
    // descriptor.
    prefix_ = file.prefix;
    prefix_length_ = file.length;
    return check_opened(path, file.fd, file.st);
}

// The walk took another road for an entry handed to the read-ahead.
void QivScanner::skip_ahead() {
    read_ahead_->take();
    read_ahead_->release();
}

// Handles one entry of the folder on top of the walk; false ends the walk.
// type: the entry's type as the folder tells it (DT_UNKNOWN when it does not);
// opened: the read-ahead has it.
bool QivScanner::walk_entry(const char* name, unsigned char type, bool opened) {
    const WalkFrame& frame = walk_stack_.back();
    const int dir_fd = dirfd(frame.dir);
    // Cuts off the previous entry's name. "/tmp" and "a" give "/tmp/a"; the root already ends in a
    // slash, so "etc" gives "/etc" without a second one.
    walk_path_.resize(frame.path_length);
    if (walk_path_.empty() || walk_path_.back() != '/') walk_path_ += '/';
    walk_path_ += name;
    // A reference to walk_path_, not a copy, so it is good only while this entry is being handled.
    const std::string& entry = walk_path_;

    if (type == DT_REG && !counting_ && !sizeWanted()) {
        // The status of the open file decides (check_entry_file); one taken
        // by name before it would only be taken twice.
        if (!scanFile(entry, kSizeNotTaken, false)) {
            // Even a skipped file has to be taken, or the next take would return it under another
            // entry's name.
            if (opened) skip_ahead();
            return true;
        }
        return opened ? check_ahead(entry) : open_entry_file(dir_fd, name, entry);
    }
    // Reached with a file handed over when the conditions for reading ahead changed in the
    // meantime.
    if (opened) skip_ahead();
    struct stat st;
    // Looks at a link itself, not at its target, so links can be sorted out below. This is also
    // where entries whose type the folder did not tell get one.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the folder was read: nothing is left to check.
        if (errno == ENOENT) return true;
        return file_error(entry, errno_text());
    }
    if (S_ISLNK(st.st_mode)) {
        if (!settings_.follow_symlinks) return true;
        return walk_link(dir_fd, name, entry);
    }
    if (S_ISREG(st.st_mode)) {
        if (!scanFile(entry, static_cast<uint64_t>(st.st_size), false)) return true;
        // When counting, the status just taken is enough.
        if (counting_) return check_opened(entry, -1, st);
        return open_entry_file(dir_fd, name, entry);
    }
    if (S_ISDIR(st.st_mode)) {
        // A folder may have been walked already through a link; it is not walked twice.
        if (!settings_.recursion || visited(st)) return true;
        return enter_folder(dir_fd, name, entry, st, false);
    }
    return true;  // devices, FIFOs and sockets inside folders are skipped
}

// Checks the file open on fd when it is (still) a regular file.
bool QivScanner::check_entry_file(int fd, const std::string& path) {
    struct stat st;
    if (fstat(fd, &st) != 0) return file_error(path, errno_text());
    if (!S_ISREG(st.st_mode)) return true;  // swapped for another type since the walk saw it
    return check_opened(path, fd, st);
}

// Names the target by its real path, so files reached through a link are filtered and reported as
// where they really lie. A dangling link fails at the first step.
bool QivScanner::walk_link(int dir_fd, const char* name, const std::string& entry) {
    std::string entry_real;
    if (!resolve(entry, entry_real)) return scanError(entry, errno_text());
    struct stat target;
    if (fstatat(dir_fd, name, &target, 0) != 0) return scanError(entry, errno_text());
    if (S_ISDIR(target.st_mode)) {
        if (visited(target)) {
            // Only a link back to a folder being walked is a loop; any
            // other visited target was simply walked already.
            if (is_ancestor(target))
                return scanError(entry_real, entry + scanner_text::kLoopDetected);
            return true;
        }
        // Comes after the loop test, so a loop is reported even with recursion off.
        if (!settings_.recursion) return true;
        return enter_folder(dir_fd, name, entry_real, target, true);
    }
    if (!S_ISREG(target.st_mode)) return true;
    if (!scanFile(entry_real, static_cast<uint64_t>(target.st_size), false)) return true;
    if (counting_) return check_opened(entry_real, -1, target);
    // The link is followed to a handle that opens nothing (no device is
    // touched), and only a regular file is opened from it.
    FdCloser handle{openat(dir_fd, name, O_PATH | O_CLOEXEC)};
    struct stat st;
    if (handle.fd < 0 || fstat(handle.fd, &st) != 0) return file_error(entry_real, errno_text());
    // Judged on the handle, so a target swapped for a FIFO or device is dropped before any real
    // open.
    if (!S_ISREG(st.st_mode)) return true;
    // Opening this path reaches the very file the handle holds: handle 7 gives "/proc/self/fd/7".
    // The path is itself a link, so the open cannot use O_NOFOLLOW.
    const std::string through = "/proc/self/fd/" + std::to_string(handle.fd);
    FdCloser file{open(through.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
    if (file.fd < 0) return file_error(entry_real, errno_text());
    // A link can lead to another file system than that of its folder, so the question is asked for
    // the file itself.
    if (!fileSystemAllowed(entry_real, file.fd)) return true;
    return check_entry_file(file.fd, entry_real);
}

// Opens a folder met in the walk and puts it on top of the stack.
bool QivScanner::enter_folder(int dir_fd, const char* name, const std::string& path,
                              const struct stat& seen, bool link) {
    // O_NOFOLLOW would refuse the link itself, so it is left out for links; the comparison of
    // device and inode below still ties the opened folder to the one seen.
    int fd = openat(dir_fd, name,
                    O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY | (link ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        if (errno == ENOENT) return true;
        return file_error(path, errno_text());
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != seen.st_dev || st.st_ino != seen.st_ino ||
        !fileSystemAllowed(path, fd)) {
        // Not the folder that was seen (swapped meanwhile), or not entered.
        close(fd);
        return true;
    }
    ++stats_.folders;
    if (!scanFile(path, static_cast<uint64_t>(st.st_size), true)) {
        close(fd);
        return true;
    }
    // The result is dropped on purpose: a folder that cannot be read is reported by push_folder
    // and the walk goes on with its siblings.
    push_folder(fd, st, path, link);
    return true;
}

namespace {
// Folders kept open at once; deeper trees park the outer ones.
constexpr std::size_t kMaxOpenFolders = 64;
}  // namespace

// Owns fd from the call on: it is closed on failure, and on success it belongs to the folder
// stream.
bool QivScanner::push_folder(int fd, const struct stat& st, const std::string& path, bool link) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return file_error(path, errno_text());
    }
    // Marked when entered, not when finished, so that links inside the folder back to it are
    // recognised.
    visit(st);
    WalkFrame frame;
    frame.dir = dir;
    frame.id = FolderId{st.st_dev, st.st_ino};
    frame.link = link;
    if (link) {
        // The entries of a link's target are named from its real path.
        if (!walk_stack_.empty())
            frame.saved_path = walk_path_.substr(0, walk_stack_.back().path_length);
        // For a link "d" in "/home/u" to "/data", saved_path keeps "/home/u" and the entries are
        // named "/data/...". pop_folder puts the old path back.
        walk_path_ = path;
    }
    // A plain subfolder's name is already at the end of walk_path_, so the present length is its
    // length.
    frame.path_length = link || walk_stack_.empty() ? path.size() : walk_path_.size();
    walk_stack_.push_back(std::move(frame));
    ++open_folders_;
    // Park the outermost open folders; one whose child is a link's target
    // stays open, as ".." of the child would not lead back to it.
    while (open_folders_ > kMaxOpenFolders && park_cursor_ + 1 < walk_stack_.size()) {
        WalkFrame& old = walk_stack_[park_cursor_];
        // The folder on top is never parked, as the loop always leaves a frame after the cursor.
        if (old.dir != nullptr && !walk_stack_[park_cursor_ + 1].link) {
            // Only the stream is closed. Entries read ahead stay in the frame, and no file handed
            // over from this folder is still waiting, since fill_ahead stops at the entry that led
            // to the child.
            old.position = telldir(old.dir);
            closedir(old.dir);
            old.dir = nullptr;
            --open_folders_;
        }
        // Moves on also past a folder that had to stay open, so each is looked at once per
        // descent; the limit can therefore be exceeded by parents of links.
        ++park_cursor_;
    }
    return true;
}

// Ends the folder on top; opens its parent again when it was parked.
// False when the walk cannot go on.
bool QivScanner::pop_folder() {
    // Taken off the stack but not closed yet: its descriptor is needed to open ".." below.
    WalkFrame done = std::move(walk_stack_.back());
    walk_stack_.pop_back();
    bool ok = true;
    if (!walk_stack_.empty() && walk_stack_.back().dir == nullptr) {
        WalkFrame& parent = walk_stack_.back();
        int fd = openat(dirfd(done.dir), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY);
        struct stat st;
        DIR* dir = nullptr;
        // ".." is accepted only if it is still the folder that was parked, by device and inode.
        if (fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == parent.id.dev &&
            st.st_ino == parent.id.ino)
            dir = fdopendir(fd);
        if (dir == nullptr) {
            if (fd >= 0) close(fd);
            // The folder was moved away while its descendants were walked.
            file_error(walk_path_.substr(0, parent.path_length), strerror(ESTALE));
            // Without the parent's stream the rest of its entries cannot be reached, so the whole
            // walk ends.
            ok = false;
        } else {
            // Goes on after the last entry read before parking; a fresh stream would start again
            // at the beginning.
            seekdir(dir, parent.position);
            parent.dir = dir;
            ++open_folders_;
        }
    }
    closedir(done.dir);
    --open_folders_;
    if (done.link) walk_path_ = done.saved_path;
    // Keeps the cursor within the stack and then steps back to the new top, so that a folder
    // opened again can be parked again. With a cursor of 5 and 3 frames left it becomes 3 and then
    // 2.
    if (park_cursor_ > walk_stack_.size()) park_cursor_ = walk_stack_.size();
    if (park_cursor_ > 0 && park_cursor_ == walk_stack_.size()) --park_cursor_;
    return ok;
}

void QivScanner::close_walk() {
    // Nothing read ahead is checked any more; the worker leaves the folders.
    if (read_ahead_) read_ahead_->drop();
    // Parked folders have no stream to close.
    for (WalkFrame& frame : walk_stack_) {
        if (frame.dir != nullptr) closedir(frame.dir);
    }
    walk_stack_.clear();
    // Reset so that the next walk starts clean; visited_ is kept across the walks of one scan.
    open_folders_ = 0;
    park_cursor_ = 0;
}

// False means that the list itself could not be read. Errors of single lines, or a stop halfway,
// still give true.
bool QivScanner::scanList(const std::string& list_file) {
    // Only a regular file is a list: a device or FIFO would be read without end.
    const int fd = open(list_file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat lst;
    if (fd >= 0 && fstat(fd, &lst) == 0 && !S_ISREG(lst.st_mode)) {
        close(fd);
        scanError(list_file, strerror(S_ISDIR(lst.st_mode) ? EISDIR : EINVAL));
        return false;
    }
    // On success the stream owns fd and closes it; only when fdopen fails is fd closed by hand,
    // after errno has been read.
    std::FILE* in = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (in == nullptr) {
        scanError(list_file, errno_text());
        if (fd >= 0) close(fd);
        return false;
    }
    (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    struct FileCloser {
        std::FILE* f;
        ~FileCloser() { std::fclose(f); }
    } closer{in};

    std::string line;
    bool too_long = false;
    for (;;) {
        // Read by character so that a line of any length costs at most kMaxListLine bytes; what
        // goes beyond is only noted in too_long.
        const int c = std::getc(in);
        // The end of the file ends a line as well, so a last path without a newline is still
        // scanned.
        if (c != EOF && c != '\n') {
            // A carriage return ends the path as well; the rest is ignored.
            if (line.size() < kMaxListLine) {
                line += static_cast<char>(c);
            } else {
                too_long = true;
            }
            continue;
        }
        const std::size_t end = line.find('\r');
        if (end != std::string::npos) line.resize(end);
        if (too_long) {
            // One line too long for any path is that line's error only.
            if (!file_error(line.substr(0, 64) + "...", strerror(ENAMETOOLONG))) return true;
        } else if (!line.empty() && !scan_list_line(line)) {
            // Ends the list early, though the list itself was readable.
            return true;
        }
        line.clear();
        too_long = false;
        if (c == EOF || stop_requested) break;
    }
    return true;
}

// Scans one path of a list; false ends the list.
bool QivScanner::scan_list_line(const std::string& line) {
    // List lines are plain paths: unlike in scanPath, a mask is not split off, and a path that
    // does not exist is an error.
    struct stat st;
    if (lstat(line.c_str(), &st) != 0) return scanError(line, errno_text());
    std::string real;
    if (!resolve(line, real)) return file_error(line, errno_text());
    if (lstat(real.c_str(), &st) != 0) return file_error(real, errno_text());
    if (!supported_type(st.st_mode)) return scanError(real, scanner_text::kUnsupportedType);
    const bool is_folder = S_ISDIR(st.st_mode);
    if (!scanFile(real, static_cast<uint64_t>(st.st_size), is_folder)) return true;
    if (is_folder) {
        // The result is ignored, so a folder that was refused does not end the list; only a stop
        // does.
        walkDirectory(real);
    } else {
        checkPath(real);
    }
    return !stop_requested;
}

// Exclusions are tested first and win. With the include mask "*.exe" and the exclude mask "a*",
// "/t/b.exe" is taken and "/t/a.exe" is not.
bool QivScanner::isIncluded(const std::string& path) const {
    for (const std::string& folder : settings_.excluded_folders) {
        if (folder.empty()) continue;
        // An entry works both as a mask over the whole path and as a folder that holds the path.
        // The file masks below see only the last component.
        if (matchMask(path, folder) || path_in_folder(path, folder)) return false;
    }
    std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const std::string& mask : settings_.exclude_masks) {
        if (!mask.empty() && matchMask(base, mask)) return false;
    }
    for (const std::string& mask : settings_.include_masks) {
        if (matchMask(base, mask)) return true;
    }
    // Without include masks everything not excluded is taken; with them, a path that matched none
    // is left out.
    return settings_.include_masks.empty();
}

// A failed query is reported and counts as not allowed.
bool QivScanner::fileSystemAllowed(const std::string& path, int fd) {
    long type = 0;
    int err = system_->fs_type(path, fd, type);
    if (err != 0) {
        scanError(path, strerror(err));
        return false;
    }
    // Refused whatever the settings say, while network file systems are refused only with
    // local_only.
    if (type == kProcFs) return false;
    if (settings_.local_only && (type == kNfs || type == kSmb || type == kNcp)) return false;
    return true;
}

// Has to run before each file: leftover objects would be passed to an action for the wrong file,
// and leftover flags would change its result.
void QivScanner::reset_file_state(const std::string& path) {
    objects_.clear();
    file_kind_ = kPlain;
    last_object_kind_ = kPlain;
    corrupted_seen_ = false;
    protected_seen_ = false;
    current_file_ = path;
}

// fd may be -1 when counting, as nothing past the counters is then reached.
bool QivScanner::check_opened(const std::string& path, int fd, const struct stat& st) {
    if (settings_.max_load_average != 0 && !counting_) {
        double load = 0;
        // The load is read again after each second of waiting. A limit of 0 turns this off, and an
        // unreadable load ends the wait.
        while (system_->load_average(load) && load >= settings_.max_load_average) {
            sleep(0);
            if (stop_requested) return false;
        }
    }
    reset_file_state(path);
    ++stats_.files;
    stats_.total_size += static_cast<uint64_t>(st.st_size);
    if (counting_) return true;
    return check_file_with_engine(path, fd, st);
}

bool QivScanner::check_file_with_engine(const std::string& path, int fd, const struct stat& st) {
    first_container_.clear();
    engine_result_code_ = 0;
    if (settings_.scan_flags & kFlagCure)
        settings_.scan_flags = (settings_.scan_flags & ~kFlagCureClear) | kFlagCureSet;
    // Remembers which file was checked, so that applyAction can hand its identity to move and
    // remove along with the path.
    checked_id_ = QivActions::FileId{st.st_dev, st.st_ino};

    bool cache_supported = false;
    bool cache_found = false;
    try {
        // Boot records of devices never go through the cache.
        if (cache_ && S_ISREG(st.st_mode)) {
            message("vcache dbfile=%s", settings_.cache_database.c_str());
            bool valid = cache_->lookup_fd(fd, path, cache_supported);
            cache_found = valid;
            message("%s is %ssupported by vcache", path.c_str(), cache_supported ? "" : "not ");
            message("%s was %sfound in the vcache db", path.c_str(), cache_found ? "" : "not ");
            // The file is finished as a zero result without the engine. Being found is not enough:
            // the cache may still ask for a new check.
            if (cache_found && !cache_->check_needed()) {
                message("%s no antivirus check needed", path.c_str());
                return scanDone(path, 0);
            }
            message("%s antivirus check needed", path.c_str());
        }

        EngineCheckResult result;
        try {
            // A prefix is there only for files that came through check_ahead; others are read by
            // the engine from the start.
            if (S_ISREG(st.st_mode) && prefix_length_ > 0) {
                engine_->check_file_prefixed(fd, st, path, prefix_, prefix_length_,
                                             settings_.scan_flags, result, *adapter_);
            } else if (S_ISREG(st.st_mode)) {
                engine_->check_file(fd, st, path, settings_.scan_flags, result, *adapter_);
            } else {
                // Set before the engine runs, so it is in place for whatever reads the file kind
                // during the check; applyAction does nothing for devices.
                file_kind_ = kDevice;
                last_object_kind_ = kDevice;
                engine_->check_boot_records(fd, path, settings_.scan_flags, result, *adapter_);
            }
        } catch (const ScanEngineError& e) {
            // Ends the run, not just this file. A file that vanished or cannot be read is not
            // meant here: the engine port reports it as an error result.
            throw Error{Error::kEngine, engine_error_text(e.code)};
        }
        // Tested before the result bits are used, so a failed backup replaces the verdict and
        // leaves the cache entry alone.
        if (engine_result_code_ == kBackupFailedCode)
            return scanError(path, scanner_text::kMakingBackupError);

        uint32_t bits = result.bits;
        if (bits & kCorrupted) file_kind_ = kPlain;
        // Only when nothing else was found. It must come before the cache step, or an archive with
        // a protected part would be stored there like one with a zero result.
        if (bits == 0 && (file_kind_ & kArchive) && protected_seen_) bits = kProtected;

        if (cache_ && S_ISREG(st.st_mode) && cache_supported) {
            // Only zero results are stored; a file that was in the cache and now has findings is
            // taken out.
            if (bits == 0) {
                cache_->update();
                if (cache_found)
                    message("%s was updated in the vcache db ", path.c_str());
                else
                    message("%s was added to the vcache db", path.c_str());
            } else if (cache_found) {
                cache_->remove();
                message("%s was removed from the vcache db", path.c_str());
            }
        }
        bool go_on = scanDone(path, bits);
        // A stop that came during the check wins, whatever scanDone returned.
        return stop_requested ? false : go_on;
    } catch (const VCache::Error& e) {
        // A database that cannot be created ends the run; the other cache failures are errors of
        // this file only.
        if (e.code() == VCache::Error::kCreateDb) throw Error{Error::kCache, e.text()};
        if (e.code() == VCache::Error::kOpenFile) return scanError(path, e.text());
        return scanError(path, scanner_text::kFileReadingError);
    }
}

// Returns true when there is nothing to do or the action worked; after a failed action the answer
// is that of scanError.
bool QivScanner::applyAction(const std::string& path, uint32_t bits) {
    if (file_kind_ == kDevice) return true;
    const uint32_t code = classify(bits);
    // Comes before the action so that the copy is made before a Remove, and stands outside the try
    // block so that its failure is not turned into a file error.
    if (!settings_.backup_folder.empty() && (code == kCodeCureFailed || code == kCodeCureIoError) &&
        object_actions_)
        object_actions_->backup(path);  // a failure here ends the run

    const bool container = (file_kind_ & kArchive) != 0;
    const ActionSet& set = container ? settings_.container_actions : settings_.object_actions;
    // Stays -1 for results that have no action.
    int slot = -1;
    switch (code) {
        // All four share one slot, so a "Remove" set for infected files also applies when the cure
        // failed or was only partial.
        case kCodeInfected:
        case kCodePartlyCured:
        case kCodeCureFailed:
        case kCodeCureIoError:
            slot = kOnInfected;
            break;
        case kCodeCured:
            slot = kOnCured;
            break;
        case kCodeWarning:
            slot = kOnWarning;
            break;
        case kCodeSuspicion:
            slot = kOnSuspicion;
            break;
        case kCodeProtected:
            slot = kOnProtected;
            break;
        case kCodeCorrupted:
            slot = kOnCorrupted;
            break;
        case kCodeError:
            slot = kOnError;
            break;
        case kCodeOk:
            // An archive can have a result of its own without findings and yet contain a corrupted
            // object, which then decides the action.
            if (container && corrupted_seen_) slot = kOnCorrupted;
            break;
        default:
            break;
    }
    if (slot < 0) return true;
    const ScanAction& action = set[slot];
    if (action.first.empty()) return true;
    QivActions* handler = container ? static_cast<QivActions*>(container_actions_)
                                    : static_cast<QivActions*>(object_actions_);
    if (handler == nullptr) return true;
    try {
        const char* word = action.first.c_str();
        // Words are compared without regard to case, and both forms use the same call; the flag
        // tells MovePath from Move. A word that is none of the four does nothing.
        if (strcasecmp(word, "Move") == 0 || strcasecmp(word, "MovePath") == 0) {
            handler->move(path, action.second, strcasecmp(word, "MovePath") == 0, &checked_id_);
        } else if (strcasecmp(word, "Remove") == 0) {
            handler->remove(path, &checked_id_);
        } else if (strcasecmp(word, "Exec") == 0) {
            // The command gets all objects noted for this file; for a container the name of the
            // first container is passed as well.
            std::vector<ActionEntry> entries;
            for (const ObjectEntry& o : objects_)
                entries.push_back({o.object, o.virus, static_cast<int>(o.bits)});
            if (container)
                container_actions_->perform(action.second, path, entries, first_container_);
            else
                object_actions_->perform(action.second, path, entries);
        }
    } catch (const QivActions::Error& e) {
        // Becomes an error of this file, so one failed action does not end the run by itself.
        return scanError(path, scanner_text::kMakingActionError + e.text());
    }
    return true;
}

void QivScanner::finishTiming() {
    time_t now = time(nullptr);
    time_t elapsed = now - stats_.start_time;
    // At least one second, which avoids dividing by zero for short scans and covers a clock that
    // was set back.
    stats_.scan_time = elapsed <= 0 ? 1 : static_cast<uint32_t>(elapsed);
    // Whole bytes per second: 1000 bytes in 3 seconds give 333.
    stats_.speed = static_cast<double>(stats_.total_size / stats_.scan_time);
}
