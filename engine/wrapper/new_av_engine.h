// NewQivAvEngine: the engine wrapper of the monitor's engine-manager service
// and of the engine-server processes forked from it.
//
// It keeps the values of the service's initialisation (file status cache
// settings, backup folder), turns the engine server's stop requests into
// stop_scan(), records what the server reports per check (protected,
// corrupted and error objects, archives) and backs a file up before the
// kernel cures it. Same threading rules as QivAvEngine.
//
// Backups: the copy lies under the backup folder at the file's own resolved
// absolute path. The folders made for it are private (0700), the copy is
// created exclusively and never through a symbolic link, and the path below
// the backup folder is the resolved one, so it cannot lead out of the folder.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "wrapper/av_engine.h"

class NewQivAvEngine : public QivAvEngine {
public:
    // The words of the engine server's reply that a check sets.
    struct ReplyWords {
        uint32_t archive = 0;  // 1 once an archive was met
        uint32_t status = 0;   // 4 when a backup before a cure failed
    };
    static constexpr uint32_t kBackupFailed = 4;

    NewQivAvEngine(std::string cache_path, uint16_t cache_days, bool cache_mail,
                   std::string backup_folder);

    void on_yield() override;
    void on_object_begin() override;
    void on_object_done(const std::string& object, uint32_t result_bits) override;
    void on_object_message(int code, const std::string& text) override;
    uint32_t before_cure(const std::string& object, const std::string& threat) override;

    // Copies the file into the backup folder; true on success. A failure to
    // open, create or copy also stops the running check.
    bool backup_file(const std::string& path);
    // Creates the folder (an absolute path) and its missing parents (mode
    // 0700); true when it exists afterwards. A failure, or a relative path
    // that does not exist, stops the running check.
    bool make_dirs(const std::string& path);

    const std::string& cache_path() const { return cache_path_; }
    uint16_t cache_days() const { return cache_days_; }
    bool cache_mail() const { return cache_mail_; }
    const std::string& backup_folder() const { return backup_folder_; }

    // Set by the engine server around each check.
    uint32_t check_options = 0;
    bool protected_seen = false;
    bool corrupted_seen = false;
    bool error_seen = false;
    std::string checked_path;     // the file under check
    ReplyWords* reply = nullptr;  // the reply record of the running check
    // The server's stop-request flags (set from its signal handlers).
    const volatile std::sig_atomic_t* stop_request = nullptr;
    const volatile std::sig_atomic_t* cancel_request = nullptr;

private:
    void stop_when_asked();
    void stop_quietly();

    std::string cache_path_;
    uint16_t cache_days_;
    bool cache_mail_;
    std::string backup_folder_;
};
