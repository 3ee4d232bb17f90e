// QivScanner: the scan driver of the on-demand scanner. Loads the bases
// through the engine seam, walks the given paths and path lists, filters
// (excluded folders, masks, file systems, file types, symbolic links, folder
// loops), throttles on the system load, consults the file status cache,
// checks each file with the engine, applies the configured action and keeps
// the statistics. It reports through virtual operations that do nothing
// here; the console front-end overrides them.
//
// Folder loops are found by device and inode (bind mounts and links alike),
// and included or excluded folders match on whole path components.
//
// The walk keeps its own stack of open folders (never the machine stack)
// and reaches every entry relative to its folder's descriptor, so neither
// the depth of a tree nor the length of a path limits it; folders deep in
// the stack are closed while their descendants are walked and opened again
// through ".." (checked by device and inode) to spare descriptors. Each file
// is opened once (never following a link, never waiting) and what was opened
// is checked: inside folders only regular files, boot records only for
// devices named as arguments. A file that cannot be opened counts as an
// error.
//
// One driver checks one file at a time on the caller's thread. Not copyable.
#ifndef QIV_SCANNER_QIV_SCANNER_H
#define QIV_SCANNER_QIV_SCANNER_H

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "actions/object_actions.h"
#include "scanner/engine_port.h"
#include "scanner/scan_settings.h"

namespace VCache {
class Vcache;
}

// What the walk asks of the operating system that tests need to steer.
class ScanSystem {
public:
    virtual ~ScanSystem() = default;
    // The file-system type (statfs f_type) of the folder or file open on fd
    // (or, with fd -1, of path); 0 or the errno value.
    virtual int fs_type(const std::string& path, int fd, long& type);
    // The 1-minute load average; false when it cannot be read.
    virtual bool load_average(double& one_minute);
    // Sleeps one second (wakes early on a signal).
    virtual void sleep_second();
};

class ScannerAvEngine;
class ReadAhead;

class QivScanner {
public:
    struct Error {
        enum Kind : uint32_t {
            kBasesNotFound = 0,
            kBasesError = 2,
            kSyntax = 3,
            kCache = 4,
            kEngine = 5,
            kBackup = 6,
        };
        uint32_t kind = kBasesError;
        std::string detail;
        // The kind's text, then "(" detail ")" when there is a detail.
        std::string message() const;
    };

    struct ObjectEntry {
        std::string object;
        std::string virus;
        uint32_t bits = 0;
    };

    // File-system types never entered (proc) or skipped with "local only".
    static constexpr long kProcFs = 0x9FA0;
    static constexpr long kNfs = 0x6969;
    static constexpr long kSmb = 0x517B;
    static constexpr long kNcp = 0x564C;
    // The engine result code after a backup before a cure failed.
    static constexpr uint32_t kBackupFailedCode = 0xC0000001u;
    // The longest line of a path-list file taken as a path.
    static constexpr std::size_t kMaxListLine = 4 * 4096;

    // factory makes the engine at load(); may be empty for a counting driver.
    explicit QivScanner(ScanEngineFactory factory = {},
                        std::shared_ptr<ScanSystem> system = nullptr);
    virtual ~QivScanner();
    QivScanner(const QivScanner&) = delete;
    QivScanner& operator=(const QivScanner&) = delete;

    // Copies the settings, makes the engine, loads the bases (writing the
    // virus names through writeVirusName when a virus-list file is set),
    // opens the file status cache when asked and zeroes the statistics.
    // The handlers are borrowed. Throws Error (kind 0: bases not found, 2:
    // corrupted, 4: cache).
    virtual void load(const ScanSettings& settings, QivActions_Object* object_actions,
                      QivActions_Container* container_actions);

    virtual void beat() {}
    virtual bool askCure() { return true; }
    // Asked before a file or folder is checked or entered; false skips it.
    // size is its length as the walk saw it, or kSizeNotTaken for a regular
    // file inside a folder when sizeWanted() is false: the walk then knows
    // its type from the folder and takes its status only once it is open.
    virtual bool scanFile(const std::string& path, uint64_t size, bool is_folder);
    static constexpr uint64_t kSizeNotTaken = UINT64_MAX;
    virtual bool sizeWanted() const { return false; }
    virtual void progress(const std::string& object, uint32_t kind, const std::string& virus,
                          uint32_t result) {
        (void)object, (void)kind, (void)virus, (void)result;
    }
    virtual void scanObject(const std::string& object, uint32_t kind, const std::string& name) {
        (void)object, (void)kind, (void)name;
    }
    virtual bool scanDone(const std::string& path, uint32_t bits) {
        return applyAction(path, bits);
    }
    virtual bool scanError(const std::string& path, const std::string& text) {
        (void)path, (void)text;
        return true;
    }
    virtual void sleep(int flag);
    virtual void message(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        (void)format;
    }
    virtual void writeVirusName(const std::string& name) { (void)name; }

    // For the pre-count: copies the settings, zeroes the statistics and
    // switches counting mode on (no engine is used).
    void prepareCounting(const ScanSettings& settings);
    void scanPath(const std::string& path);
    // False when the list itself cannot be read (missing, unreadable, or
    // not a regular file); a line longer than kMaxListLine is an error of
    // that line only.
    bool scanList(const std::string& list_file);
    bool walkDirectory(const std::string& folder);
    void checkPath(const std::string& path);
    bool isIncluded(const std::string& path) const;
    // fd, when open, is the folder or file itself.
    bool fileSystemAllowed(const std::string& path, int fd = -1);
    // Opens path (not through a link) and checks what was opened.
    bool checkFile(const std::string& path);
    bool applyAction(const std::string& path, uint32_t bits);
    void finishTiming();

    const ScanStatistics& statistics() const { return stats_; }
    ScanStatistics& statistics() { return stats_; }
    EngineBasesInfo basesInfo() const;
    const ScanSettings& settings() const { return settings_; }

    // Per-file state, read by the engine adapter and the front-end.
    const std::string& current_file() const { return current_file_; }
    uint32_t file_kind() const { return file_kind_; }
    const std::vector<ObjectEntry>& objects() const { return objects_; }
    // Device and inode of the file being checked, as the check found it.
    const QivActions::FileId& checked_id() const { return checked_id_; }

protected:
    ScanSettings settings_;
    ScanStatistics stats_;

private:
    friend class ScannerAvEngine;

    struct FolderId {
        dev_t dev;
        ino_t ino;
        bool operator<(const FolderId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
    };

    // One folder of the walk: its stream (null while parked to spare
    // descriptors, with its position kept), its identity and the length of
    // its path in walk_path_. A followed link's target starts a path of its
    // own; the one it replaced is kept to be put back.
    // An entry of a folder read ahead of the walk; `opened` when it was
    // handed to the read-ahead.
    struct WalkEntry {
        std::string name;
        unsigned char type = DT_UNKNOWN;
        bool opened = false;
    };

    struct WalkFrame {
        DIR* dir = nullptr;
        // Entries read from the stream and not walked yet; the first
        // `decided` were offered to the read-ahead. `end`: the stream is read.
        std::deque<WalkEntry> ahead;
        std::size_t decided = 0;
        bool end = false;
        long position = 0;
        FolderId id{};
        std::size_t path_length = 0;
        bool link = false;
        std::string saved_path;
    };

    bool visited(const struct stat& st) const;
    void visit(const struct stat& st);
    bool is_ancestor(const struct stat& st) const;
    bool scan_list_line(const std::string& line);
    bool walk_entry(const char* name, unsigned char type, bool opened = false);
    bool reading_ahead() const;
    bool next_entry(WalkFrame& frame, WalkEntry& entry);
    void fill_ahead(WalkFrame& frame);
    bool check_ahead(const std::string& path);
    void skip_ahead();
    bool walk_link(int dir_fd, const char* name, const std::string& entry);
    bool enter_folder(int dir_fd, const char* name, const std::string& path,
                      const struct stat& seen, bool link);
    bool push_folder(int fd, const struct stat& st, const std::string& path, bool link);
    bool pop_folder();
    void close_walk();
    bool open_entry_file(int dir_fd, const char* name, const std::string& entry);
    bool check_entry_file(int fd, const std::string& path);
    // Counts a file that could not be checked and reports it.
    bool file_error(const std::string& path, const std::string& text);
    bool check_opened(const std::string& path, int fd, const struct stat& st);
    void reset_file_state(const std::string& path);
    bool check_file_with_engine(const std::string& path, int fd, const struct stat& st);

    ScanEngineFactory factory_;
    std::shared_ptr<ScanSystem> system_;
    std::unique_ptr<ScanEngine> engine_;
    std::unique_ptr<ScannerAvEngine> adapter_;
    std::unique_ptr<VCache::Vcache> cache_;
    std::unique_ptr<ReadAhead> read_ahead_;
    // The first bytes of the file being checked, read ahead (none: null).
    const unsigned char* prefix_ = nullptr;
    uint32_t prefix_length_ = 0;
    QivActions_Object* object_actions_ = nullptr;
    QivActions_Container* container_actions_ = nullptr;
    bool counting_ = false;

    std::set<FolderId> visited_;
    std::vector<WalkFrame> walk_stack_;  // folders being walked, outermost first
    std::string walk_path_;              // the path of the entry being walked
    std::size_t park_cursor_ = 0;        // frames below were parked or must stay open
    std::size_t open_folders_ = 0;
    std::set<std::string> written_names_;

    std::string current_file_;
    uint32_t file_kind_ = 2;
    uint32_t last_object_kind_ = 2;
    bool corrupted_seen_ = false;
    bool protected_seen_ = false;
    std::string first_container_;
    uint32_t engine_result_code_ = 0;
    std::vector<ObjectEntry> objects_;
    QivActions::FileId checked_id_;
};

#endif
