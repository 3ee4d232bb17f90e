#include "wrapper/new_av_engine.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "actions/actions.h"

NewQivAvEngine::NewQivAvEngine(std::string cache_path, uint16_t cache_days, bool cache_mail,
                               std::string backup_folder)
    : cache_path_(std::move(cache_path)),
      cache_days_(cache_days),
      cache_mail_(cache_mail),
      backup_folder_(std::move(backup_folder)) {}

void NewQivAvEngine::stop_quietly() {
    if (state() == kChecking) stop_scan();
}

void NewQivAvEngine::stop_when_asked() {
    if ((stop_request != nullptr && *stop_request != 0) ||
        (cancel_request != nullptr && *cancel_request != 0)) {
        stop_quietly();
    }
}

void NewQivAvEngine::on_yield() {
    stop_when_asked();
}
void NewQivAvEngine::on_object_begin() {
    stop_when_asked();
}

void NewQivAvEngine::on_object_done(const std::string&, uint32_t bits) {
    if (bits & RESULT_PROTECTED) protected_seen = true;
    if (bits & RESULT_CORRUPTED) corrupted_seen = true;
    if (bits & RESULT_ERROR) error_seen = true;
}

void NewQivAvEngine::on_object_message(int code, const std::string&) {
    if (code == 7 && reply != nullptr) reply->archive = 1;
}

uint32_t NewQivAvEngine::before_cure(const std::string&, const std::string&) {
    if ((check_options & CHECK_CURE) == 0) return 0;
    if (backup_folder_.empty()) return 1;
    if (backup_file(checked_path)) return 1;
    if (reply != nullptr) reply->status = kBackupFailed;
    return 0;
}

bool NewQivAvEngine::make_dirs(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) return true;
    // Folders are built from the first "/" on: a relative path would be made
    // somewhere else than where the copy is written.
    if (path.empty() || path[0] != '/') {
        stop_quietly();
        return false;
    }
    std::string built;
    size_t pos = path.find('/');
    while (pos != std::string::npos) {
        const size_t next = path.find('/', pos + 1);
        built += path.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
        pos = next;
        if (lstat(built.c_str(), &st) == 0) continue;
        // Backups hold infected files: only the owner may look into them.
        if (mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            stop_quietly();
            return false;
        }
    }
    return true;
}

bool NewQivAvEngine::backup_file(const std::string& path) {
    if (path.find('/') == std::string::npos) return false;
    if (!make_dirs(backup_folder_)) return false;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    // The copy is made from the file opened without following links, into
    // private folders below the backup folder named after the resolved path,
    // through a file created exclusively.
    QivActions copier(backup_folder_);
    try {
        copier.backup(path);
    } catch (const QivActions::Error&) {
        stop_quietly();
        return false;
    }
    return true;
}
