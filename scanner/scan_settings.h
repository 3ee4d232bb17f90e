// The settings of one scan run (copied from the configuration) and the
// statistics the run keeps. Plain records.
#ifndef QIV_SCANNER_SCAN_SETTINGS_H
#define QIV_SCANNER_SCAN_SETTINGS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

// An action word ("Move", "MovePath", "Remove", "Exec" or empty) and its argument.
using ScanAction = std::pair<std::string, std::string>;

// Index of an action in an action set; the order of the configuration keys
// oncured, oninfected, onwarning, onsuspicion, oncorrupted, onprotected, onerror.
enum ActionSlot : int {
    kOnCured = 0,
    kOnInfected = 1,
    kOnWarning = 2,
    kOnSuspicion = 3,
    kOnCorrupted = 4,
    kOnProtected = 5,
    kOnError = 6,
    kActionSlots = 7,
};
using ActionSet = std::array<ScanAction, kActionSlots>;

// Scan flags handed to the engine with every check.
enum ScanFlag : uint32_t {
    kFlagCureClear = 0x2,  // cleared, and kFlagCureSet set, whenever cure is on
    kFlagCure = 0x4,
    kFlagCureSet = 0x8,
    kFlagArchives = 0x40,
    kFlagPacked = 0x80,
    kFlagSfx = 0x100,
    kFlagMailBases = 0x200,
    kFlagMailPlain = 0x400,
    kFlagHeuristic = 0x800,
    kFlagAlways = 0x1000,
};

struct ScanSettings {
    std::string bases_folder;
    // The public key of the bases' signatures (text or binary form); empty:
    // the engine's built-in key.
    std::string trusted_key;
    std::string backup_folder;
    std::vector<std::string> include_masks;
    std::vector<std::string> exclude_masks;
    std::vector<std::string> excluded_folders;
    std::string virus_list_file;
    int32_t bases_set = 0;
    uint32_t scan_flags = kFlagAlways;
    bool use_cache = false;
    std::string cache_database;
    double max_load_average = 0;
    ActionSet object_actions;
    ActionSet container_actions;
    bool recursion = false;
    bool local_only = false;
    bool follow_symlinks = true;
    // Files of a folder opened and read on a second thread ahead of their
    // check, so that the reading overlaps the checks (0: none).
    std::size_t read_ahead = 0;
};

struct ScanStatistics {
    std::time_t start_time = 0;
    uint32_t files = 0;
    uint32_t folders = 0;
    uint32_t infected = 0;
    uint32_t archives = 0;
    uint32_t packed = 0;
    uint32_t cured = 0;
    uint32_t cure_failed = 0;
    uint32_t protected_ = 0;
    uint32_t errors = 0;
    uint32_t warnings = 0;
    uint32_t suspicious = 0;
    uint32_t corrupted = 0;
    double speed = 0;        // bytes per second
    uint32_t scan_time = 0;  // seconds
    uint64_t total_size = 0;
};

#endif
