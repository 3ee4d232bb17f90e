// The scanner's configuration: its keys of the shared INI configuration
// file (sections "scanner.*" plus the shared "path", "locale" and
// "network"), what the command line adds, and the scan settings derived
// from both. Not copyable; one thread.
#ifndef QIV_SCANNER_SCANNER_CONFIG_H
#define QIV_SCANNER_SCANNER_CONFIG_H

#include <cstdint>
#include <iosfwd>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "files/trusted_key_file.h"
#include "scanner/scan_settings.h"

// Thrown where start-up must end the process with a code; the message, if
// any, has already been printed.
struct StartupExit {
    int code;
};

struct DisplaySwitches {
    bool container_only = false;
    bool show_ok = false;
    bool show_progress = false;
    bool object_only = false;
};

class ScannerConfig : public QivConfig::Config {
public:
    explicit ScannerConfig(const std::list<std::string>& files);

    // Reads and checks the files. Keys of the section "path" that belong to
    // other programs are accepted. Throws QivConfig::ConfigError.
    void read();

    // Sections "scanner.display" and "scanner.report".
    DisplaySwitches display;
    DisplaySwitches report;
    bool report_append = true;
    uint32_t report_level = 3;
    std::string report_file;
    // "scanner.options".
    std::vector<std::string> exclude_dirs;
    std::vector<std::string> exclude_masks;
    bool sfx = true, packed = true, archives = true, mail_bases = true, mail_plain = true;
    bool cure = false, local_fs = false, heuristic = true, recursion = false;
    bool vcache = false, follow_symlinks = true;
    int32_t bases_set = 0;
    double max_load_avg = 0;
    // "locale", "network", "path", "scanner.path".
    std::string date_format, time_format;
    std::string middleware_address;
    // Seconds the broker may make no progress (take no byte of a message,
    // send no byte of an awaited one) before it is taken as lost.
    uint32_t middleware_timeout = 60;
    std::string vcache_db, bases_path;
    // The file holding the public key the bases' signatures must verify
    // with ("path" key TrustedKeyFile); empty keeps the built-in key.
    std::string trusted_key_file;
    std::string backup_path;
    // "scanner.object" and "scanner.container", in ActionSlot order.
    std::array<VRPARAM::Action, kActionSlots> object_actions;
    std::array<VRPARAM::Action, kActionSlots> container_actions;

    // Set by the command line.
    bool quiet = false;
    std::list<std::string> config_files;
    std::vector<std::string> path_args;
    ScanSettings settings;
    std::string virus_list_file;
    std::string list_infected, list_suspicious, list_warning, list_corrupted;
    std::string path_list_file;
    std::string broker_address;

private:
    std::string other_text_;  // keys read for other programs
};

// Creates, reads and post-processes the configuration of `files`: scan
// flags, the resolved backup folder, the scan settings and the actions.
// Errors are printed on `err`; a configuration error throws StartupExit
// (65 for a file that cannot be opened, 66 otherwise), as does a backup
// folder that cannot be resolved (66) or a trusted key file that cannot be
// read or that others could have changed (66). Invalid action words are
// only reported on `err`.
std::unique_ptr<ScannerConfig> loadScannerConfig(const std::list<std::string>& files,
                                                 std::ostream& err);

// The text printed after "Error reading config: " for a configuration error.
std::string config_error_message(const QivConfig::ConfigError& e);

// Scan flags of the configuration's switches (0x1000 always set).
uint32_t scan_flags_of(const ScannerConfig& config);

#endif
