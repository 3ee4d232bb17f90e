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
#include <fstream>

#include "scanner/mask.h"
#include "scanner/scan_result.h"
#include "scanner/scanner_av_engine.h"
#include "scanner/stop_flags.h"
#include "scanner/texts.h"
#include "vcache/vcache.h"

using namespace scan_result;

volatile std::sig_atomic_t stop_requested = 0;
volatile std::sig_atomic_t terminated_flag = 0;
volatile std::sig_atomic_t interrupted_flag = 0;
volatile std::sig_atomic_t beat_due = 0;

namespace {

std::string errno_text() {
    return strerror(errno);
}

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

int ScanSystem::fs_type(const std::string& path, long& type) {
    struct statfs fs;
    if (statfs(path.c_str(), &fs) != 0) return errno;
    type = static_cast<long>(fs.f_type);
    return 0;
}

bool ScanSystem::load_average(double& one_minute) {
    return getloadavg(&one_minute, 1) == 1;
}

void ScanSystem::sleep_second() {
    struct timespec ts = {1, 0};
    nanosleep(&ts, nullptr);
}

std::string QivScanner::Error::message() const {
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

QivScanner::QivScanner(ScanEngineFactory factory, std::shared_ptr<ScanSystem> system)
    : factory_(std::move(factory)),
      system_(system ? std::move(system) : std::make_shared<ScanSystem>()) {}

QivScanner::~QivScanner() = default;

void QivScanner::load(const ScanSettings& settings, QivActions_Object* object_actions,
                      QivActions_Container* container_actions) {
    settings_ = settings;
    adapter_.reset();
    // The real engine allows one live instance per process: the old one
    // goes before the new one is made.
    engine_.reset();
    engine_ = factory_ ? factory_() : nullptr;
    if (!engine_) throw Error{Error::kEngine, "No scan engine created"};
    adapter_ = std::make_unique<ScannerAvEngine>(*this, *engine_);
    cache_.reset();
    counting_ = false;
    object_actions_ = object_actions;
    container_actions_ = container_actions;

    ScanEngine::NameCallback on_name;
    if (!settings_.virus_list_file.empty()) {
        on_name = [this](const std::string& name) {
            if (written_names_.insert(name).second) writeVirusName(name);
        };
    }
    try {
        engine_->set_trusted_key(settings_.trusted_key);
    } catch (const ScanEngineError& e) {
        throw Error{Error::kBasesError, std::string("trusted key: ") + engine_error_text(e.code)};
    }
    try {
        engine_->load_bases(settings_.bases_folder, on_name, settings_.bases_set);
    } catch (const ScanEngineError& e) {
        if (e.code == ScanEngineError::kFilesNotFound)
            throw Error{Error::kBasesNotFound, "Database files not found"};
        if (e.code == ScanEngineError::kFolderNotFound)
            throw Error{Error::kBasesNotFound, "Directory not found"};
        throw Error{Error::kBasesError, "Bases are corrupted"};
    }
    written_names_.clear();
    if (settings_.use_cache) {
        EngineBasesInfo info = engine_->bases_info();
        VCache::BasesDate date{static_cast<uint8_t>(info.day), static_cast<uint8_t>(info.month),
                               info.year};
        cache_ = std::make_unique<VCache::Vcache>(settings_.cache_database, settings_.scan_flags,
                                                  date, 30);
    }
    stats_ = ScanStatistics{};
    stats_.start_time = time(nullptr);
    visited_.clear();
}

void QivScanner::prepareCounting(const ScanSettings& settings) {
    settings_ = settings;
    stats_ = ScanStatistics{};
    stats_.start_time = time(nullptr);
    counting_ = true;
}

EngineBasesInfo QivScanner::basesInfo() const {
    return engine_ ? engine_->bases_info() : EngineBasesInfo{};
}

bool QivScanner::scanFile(const std::string& path, uint64_t size, bool is_folder) {
    (void)size, (void)is_folder;
    return isIncluded(path);
}

void QivScanner::sleep(int flag) {
    if (flag == 0) system_->sleep_second();
}

bool QivScanner::visited(const struct stat& st) const {
    return visited_.count(FolderId{st.st_dev, st.st_ino}) != 0;
}

void QivScanner::visit(const struct stat& st) {
    visited_.insert(FolderId{st.st_dev, st.st_ino});
}

bool QivScanner::isAncestor(const struct stat& st) const {
    for (const FolderId& id : walk_stack_) {
        if (id.dev == st.st_dev && id.ino == st.st_ino) return true;
    }
    return false;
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
            if (!resolve(path, real)) {
                scanError(path, errno_text());
                return;
            }
            struct stat rst;
            if (lstat(real.c_str(), &rst) != 0) {
                scanError(real, errno_text());
                return;
            }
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
    std::string real;
    if (!resolve(folder, real)) {
        scanError(path, errno_text());
        return;
    }
    struct stat fst;
    if (is_folder && settings_.follow_symlinks && stat(real.c_str(), &fst) == 0) visit(fst);
    walkDirectory(real);
}

void QivScanner::checkPath(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        scanError(path, errno_text());
        return;
    }
    if (!supported_type(st.st_mode)) {
        scanError(path, scanner_text::kUnsupportedType);
        return;
    }
    if (!S_ISREG(st.st_mode) && !S_ISCHR(st.st_mode) && !S_ISBLK(st.st_mode)) {
        scanError(path, scanner_text::kNotDeviceOrRegular);
        return;
    }
    if (fileSystemAllowed(path)) {
        stats_.total_size += static_cast<uint64_t>(st.st_size);
        checkFile(path);
    }
}

bool QivScanner::walkDirectory(const std::string& folder) {
    if (!fileSystemAllowed(folder)) return false;
    std::string real;
    if (!resolve(folder, real)) return scanError(folder, errno_text());
    DirCloser dir{opendir(real.c_str())};
    if (dir.dir == nullptr) return scanError(folder, errno_text());
    struct stat self;
    if (fstat(dirfd(dir.dir), &self) != 0) return scanError(folder, errno_text());
    visit(self);
    walk_stack_.push_back(FolderId{self.st_dev, self.st_ino});
    struct StackPop {
        std::vector<FolderId>& stack;
        ~StackPop() { stack.pop_back(); }
    } pop{walk_stack_};

    const std::string prefix = (!folder.empty() && folder.back() == '/') ? folder : folder + "/";
    while (struct dirent* de = readdir(dir.dir)) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        const std::string entry = prefix + de->d_name;
        struct stat st;
        if (lstat(entry.c_str(), &st) != 0) {
            if (scanError(entry, errno_text())) continue;
            return false;
        }
        std::string entry_real;
        if (!resolve(entry, entry_real)) {
            if (scanError(entry, errno_text())) continue;
            return false;
        }
        const bool is_link = S_ISLNK(st.st_mode);
        if (is_link && !settings_.follow_symlinks) continue;
        if (is_link) {
            struct stat target;
            if (lstat(entry_real.c_str(), &target) != 0) {
                if (scanError(entry, errno_text())) continue;
                return false;
            }
            if (S_ISDIR(target.st_mode) && visited(target)) {
                // Only a link back to a folder being walked is a loop; any
                // other visited target was simply walked already.
                if (isAncestor(target) &&
                    !scanError(entry_real, entry + scanner_text::kLoopDetected))
                    return false;
                continue;
            }
            if (S_ISDIR(target.st_mode)) visit(target);
            if (!fileSystemAllowed(entry_real)) continue;
            if (!handleEntry(entry_real, target)) return false;
            continue;
        }
        if (S_ISDIR(st.st_mode) && visited(st)) continue;
        if (!handleEntry(entry_real, st)) return false;
    }
    return true;
}

// Handles one entry of a walk by its type; false ends the walk.
bool QivScanner::handleEntry(const std::string& entry, const struct stat& st) {
    if (S_ISREG(st.st_mode)) {
        if (!settings_.recursion && !fileSystemAllowed(entry)) return true;
        if (!scanFile(entry, static_cast<uint64_t>(st.st_size), false)) return true;
        stats_.total_size += static_cast<uint64_t>(st.st_size);
        return checkFile(entry);
    }
    if (S_ISDIR(st.st_mode)) {
        if (!settings_.recursion || !fileSystemAllowed(entry)) return true;
        ++stats_.folders;
        if (!scanFile(entry, static_cast<uint64_t>(st.st_size), true)) return true;
        if (settings_.follow_symlinks) visit(st);
        if (stop_requested || !walkDirectory(entry)) return false;
        return true;
    }
    return true;  // devices, FIFOs and sockets inside folders are skipped
}

void QivScanner::scanList(const std::string& list_file) {
    std::ifstream in(list_file);
    if (!in) {
        scanError(list_file, errno_text());
        return;
    }
    std::string line;
    // Lines are read whole whatever their length: a long path must not be
    // split into two paths.
    while (std::getline(in, line)) {
        std::size_t end = line.find_first_of("\r\n");
        if (end != std::string::npos) line.resize(end);
        if (line.empty()) continue;
        struct stat st;
        if (lstat(line.c_str(), &st) != 0) {
            if (!scanError(line, errno_text())) return;
            continue;
        }
        std::string real;
        if (!resolve(line, real)) {
            if (!scanError(line, errno_text())) return;
            continue;
        }
        if (lstat(real.c_str(), &st) != 0) {
            if (!scanError(real, errno_text())) return;
            continue;
        }
        if (!supported_type(st.st_mode)) {
            if (!scanError(real, scanner_text::kUnsupportedType)) return;
            continue;
        }
        const bool is_folder = S_ISDIR(st.st_mode);
        if (!scanFile(real, static_cast<uint64_t>(st.st_size), is_folder)) continue;
        if (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            if (fileSystemAllowed(real)) {
                stats_.total_size += static_cast<uint64_t>(st.st_size);
                if (!checkFile(real)) return;
            }
        } else if (is_folder) {
            walkDirectory(real);
        }
        if (stop_requested) return;
    }
}

bool QivScanner::isIncluded(const std::string& path) const {
    for (const std::string& folder : settings_.excluded_folders) {
        if (folder.empty()) continue;
        if (matchMask(path, folder) || pathInFolder(path, folder)) return false;
    }
    std::size_t slash = path.rfind('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    for (const std::string& mask : settings_.exclude_masks) {
        if (!mask.empty() && matchMask(base, mask)) return false;
    }
    for (const std::string& mask : settings_.include_masks) {
        if (matchMask(base, mask)) return true;
    }
    return settings_.include_masks.empty();
}

bool QivScanner::fileSystemAllowed(const std::string& path) {
    long type = 0;
    int err = system_->fs_type(path, type);
    if (err != 0) {
        scanError(path, strerror(err));
        return false;
    }
    if (type == kProcFs) return false;
    if (settings_.local_only && (type == kNfs || type == kSmb || type == kNcp)) return false;
    return true;
}

void QivScanner::resetFileState(const std::string& path) {
    objects_.clear();
    file_kind_ = kPlain;
    last_object_kind_ = kPlain;
    corrupted_seen_ = false;
    protected_seen_ = false;
    current_file_ = path;
}

bool QivScanner::checkFile(const std::string& path) {
    if (settings_.max_load_average != 0 && !counting_) {
        double load = 0;
        while (system_->load_average(load) && load >= settings_.max_load_average) {
            sleep(0);
            if (stop_requested) return false;
        }
    }
    resetFileState(path);
    ++stats_.files;
    if (counting_) return true;
    return checkFileWithEngine(path);
}

bool QivScanner::checkFileWithEngine(const std::string& path) {
    first_container_.clear();
    engine_result_code_ = 0;
    if (settings_.scan_flags & kFlagCure)
        settings_.scan_flags = (settings_.scan_flags & ~kFlagCureClear) | kFlagCureSet;

    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || (S_ISREG(st.st_mode) && access(path.c_str(), R_OK) != 0))
        return scanError(path, errno_text());
    checked_id_ = QivActions::FileId{st.st_dev, st.st_ino};

    bool cache_supported = false;
    bool cache_found = false;
    try {
        if (cache_ && S_ISREG(st.st_mode)) {
            message("vcache dbfile=%s", settings_.cache_database.c_str());
            bool valid = cache_->lookup(path, cache_supported);
            cache_found = valid;
            message("%s is %ssupported by vcache", path.c_str(), cache_supported ? "" : "not ");
            message("%s was %sfound in the vcache db", path.c_str(), cache_found ? "" : "not ");
            if (cache_found && !cache_->check_needed()) {
                message("%s no antivirus check needed", path.c_str());
                return scanDone(path, 0);
            }
            message("%s antivirus check needed", path.c_str());
        }

        EngineCheckResult result;
        try {
            if (S_ISREG(st.st_mode)) {
                engine_->check_file(path, settings_.scan_flags, result, *adapter_);
            } else {
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
                if (fd < 0) return scanError(path, errno_text());
                close(fd);
                file_kind_ = kDevice;
                last_object_kind_ = kDevice;
                engine_->check_boot_records(path, settings_.scan_flags, result, *adapter_);
            }
        } catch (const ScanEngineError& e) {
            throw Error{Error::kEngine, engine_error_text(e.code)};
        }
        if (engine_result_code_ == kBackupFailedCode)
            return scanError(path, scanner_text::kMakingBackupError);

        uint32_t bits = result.bits;
        if (bits & kCorrupted) file_kind_ = kPlain;
        if (bits == 0 && (file_kind_ & kArchive) && protected_seen_) bits = kProtected;

        if (cache_ && S_ISREG(st.st_mode) && cache_supported) {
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
        return stop_requested ? false : go_on;
    } catch (const VCache::Error& e) {
        if (e.code() == VCache::Error::kCreateDb) throw Error{Error::kCache, e.text()};
        if (e.code() == VCache::Error::kOpenFile) return scanError(path, e.text());
        return scanError(path, scanner_text::kFileReadingError);
    }
}

bool QivScanner::applyAction(const std::string& path, uint32_t bits) {
    if (file_kind_ == kDevice) return true;
    const uint32_t code = classify(bits);
    if (!settings_.backup_folder.empty() && (code == kCodeCureFailed || code == kCodeCureIoError) &&
        object_actions_)
        object_actions_->backup(path);  // a failure here ends the run

    const bool container = (file_kind_ & kArchive) != 0;
    const ActionSet& set = container ? settings_.container_actions : settings_.object_actions;
    int slot = -1;
    switch (code) {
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
        if (strcasecmp(word, "Move") == 0 || strcasecmp(word, "MovePath") == 0) {
            handler->move(path, action.second, strcasecmp(word, "MovePath") == 0, &checked_id_);
        } else if (strcasecmp(word, "Remove") == 0) {
            handler->remove(path, &checked_id_);
        } else if (strcasecmp(word, "Exec") == 0) {
            std::vector<ActionEntry> entries;
            for (const ObjectEntry& o : objects_)
                entries.push_back({o.object, o.virus, static_cast<int>(o.bits)});
            if (container)
                container_actions_->perform(action.second, path, entries, first_container_);
            else
                object_actions_->perform(action.second, path, entries);
        }
    } catch (const QivActions::Error& e) {
        return scanError(path, scanner_text::kMakingActionError + e.text());
    }
    return true;
}

void QivScanner::finishTiming() {
    time_t now = time(nullptr);
    time_t elapsed = now - stats_.start_time;
    stats_.scan_time = elapsed <= 0 ? 1 : static_cast<uint32_t>(elapsed);
    stats_.speed = static_cast<double>(stats_.total_size / stats_.scan_time);
}
