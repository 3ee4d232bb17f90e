/*
 * Binds the scanner's configuration keys to fields, loads the files and turns the result into the
 * settings a scan runs with. The constructor only sets up the bindings and their default texts;
 * read() then does the loading, so fields are meaningful only after it. loadScannerConfig runs the
 * whole sequence, resolving the backup folder and reading the key file before it hands over the
 * finished object. A failure on that path prints its message first and then throws StartupExit,
 * which carries nothing but the exit code.
 */
#include "scanner/scanner_config.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>

namespace {

// The index is the action slot: entry i is bound to object_actions[i] and container_actions[i].
// Reordering these names without the slots would attach an action to the wrong kind of result.
constexpr const char* kActionKeys[kActionSlots] = {
    "oncured", "oninfected", "onwarning", "onsuspicion", "oncorrupted", "onprotected", "onerror"};
// Keys other programs keep in the shared sections; read so the check accepts them.
constexpr const char* kLocaleOtherKeys[] = {
    "passwordmessage", "filteredbynamemessage", "filteredbymimemessage", "curedmessage",
    "errormessage",    "suspiciousmessage",     "infectedmessage",       "corruptedmessage"};
// The "backuppath" here belongs to the section "path" and its value is not used for backups. The
// scanner's own folder is the key of the same name in "scanner.path".
constexpr const char* kPathOtherKeys[] = {"userfile",          "avspidpath", "backuppath",
                                          "updateserversfile", "temppath",   "localsocketpath"};

// An empty word passes because it means no action was configured. Case is ignored, so "Remove"
// passes while "delete" does not.
bool valid_action_word(const std::string& word) {
    static constexpr const char* kWords[] = {"move", "movepath", "remove", "exec"};
    if (word.empty()) return true;
    for (const char* w : kWords) {
        if (strcasecmp(word.c_str(), w) == 0) return true;
    }
    return false;
}

}  // namespace

ScannerConfig::ScannerConfig(const std::list<std::string>& files)
    : Config(0, files, true), config_files(files) {
    bind_bool("scanner.display", "showcontainerresultonly", true, "false", display.container_only);
    bind_bool("scanner.display", "showok", true, "false", display.show_ok);
    bind_bool("scanner.display", "showprogress", true, "false", display.show_progress);
    bind_bool("scanner.display", "showobjectresultonly", true, "false", display.object_only);
    bind_string("network", "middlewareaddress", false, "", middleware_address);
    bind_unsigned("network", "middlewaretimeout", false, "60", middleware_timeout);
    bind_list("scanner.options", "excludedirs", false, "", exclude_dirs);
    bind_bool("scanner.options", "selfextarchives", true, "yes", sfx);
    bind_list("scanner.options", "excludemask", false, "", exclude_masks);
    bind_bool("scanner.options", "packed", true, "yes", packed);
    bind_bool("scanner.options", "archives", true, "yes", archives);
    bind_bool("scanner.options", "mailbases", true, "yes", mail_bases);
    // The word in the file becomes a number: "extended" stores 1 in bases_set, and a missing key
    // falls back to "standard", which is 0.
    bind_enum("scanner.options", "useavbasesset", false, {{"standard", 0}, {"extended", 1}},
              "standard", bases_set);
    bind_double("scanner.options", "maxloadavg", false, "0", max_load_avg);
    bind_bool("scanner.options", "mailplain", true, "yes", mail_plain);
    bind_bool("scanner.options", "cure", true, "no", cure);
    bind_bool("scanner.options", "localfs", true, "false", local_fs);
    bind_bool("scanner.options", "heuristic", true, "yes", heuristic);
    bind_bool("scanner.options", "recursion", true, "false", recursion);
    bind_bool("scanner.options", "vcache", false, "no", vcache);
    bind_bool("scanner.options", "followsymlinks", false, "true", follow_symlinks);
    // These keys all share one field, so its content has no meaning afterwards; the binding exists
    // to make the keys known.
    for (const char* key : kLocaleOtherKeys) bind_string("locale", key, false, "", other_text_);
    bind_string("locale", "dateformat", true, "%d-%m-%Y", date_format);
    bind_string("locale", "timeformat", true, "%H:%M:%S", time_format);
    bind_bool("scanner.report", "showcontainerresultonly", true, "false", report.container_only);
    bind_bool("scanner.report", "append", true, "true", report_append);
    bind_bool("scanner.report", "showok", true, "false", report.show_ok);
    bind_unsigned("scanner.report", "reportlevel", true, "3", report_level);
    bind_string("scanner.report", "reportfilename", false, "", report_file);
    bind_bool("scanner.report", "showobjectresultonly", true, "false", report.object_only);
    for (int i = 0; i < kActionSlots; ++i)
        bind_action("scanner.container", kActionKeys[i], false, "", container_actions[i]);
    for (const char* key : kPathOtherKeys) bind_string("path", key, false, "", other_text_);
    bind_string("path", "vcachedbfile", false, "", vcache_db);
    bind_string("path", "basespath", true, "/var/db/qiv/bases", bases_path);
    bind_string("path", "trustedkeyfile", false, "", trusted_key_file);
    bind_directory("scanner.path", "backuppath", false, "", backup_path);
    for (int i = 0; i < kActionSlots; ++i)
        bind_action("scanner.object", kActionKeys[i], false, "", object_actions[i]);
}

void ScannerConfig::read() {
    // The shared section "path" also holds the keys of programs this one
    // does not know; every key the files hold there is allowed.
    allow_present_keys("path");
    // Must follow the call above, so that the permission is in place when the files are checked.
    load();
}

// Codes without a case of their own still give a message, built from the raw fields. As an
// example, code 2 for ReportLevel in scanner.report gives "wrong value of parameter ReportLevel
// found in section [scanner.report]".
std::string config_error_message(const QivConfig::ConfigError& e) {
    switch (e.code) {
        case 0:
            return "parameter " + e.parameter + " is not found in section [" + e.section + "]";
        case 1:
            return "unknown parameter " + e.parameter + " in section [" + e.section + "]";
        case 2:
            return "wrong value of parameter " + e.parameter + " found in section [" + e.section +
                   "]";
        case 5:
            return "section [" + e.section + "] was not found";
        case 7:
            return e.text;
        default:
            return "err = " + std::to_string(e.code) + " in section=" + e.section +
                   " key = " + e.parameter + " err_str=" + e.text;
    }
}

// Each switch adds its own bit independently. Recursion, symbolic links and the cache have no bit
// here; they travel as separate fields of the settings.
uint32_t scan_flags_of(const ScannerConfig& c) {
    uint32_t flags = 0;
    if (c.archives) flags |= kFlagArchives;
    if (c.packed) flags |= kFlagPacked;
    if (c.sfx) flags |= kFlagSfx;
    if (c.mail_bases) flags |= kFlagMailBases;
    if (c.mail_plain) flags |= kFlagMailPlain;
    if (c.cure) flags |= kFlagCure;
    if (c.heuristic) flags |= kFlagHeuristic;
    return flags | kFlagAlways;
}

std::unique_ptr<ScannerConfig> loadScannerConfig(const std::list<std::string>& files,
                                                 std::ostream& err) {
    auto config = std::make_unique<ScannerConfig>(files);
    try {
        config->read();
    } catch (const QivConfig::ConfigError& e) {
        err << "Error reading config: " << config_error_message(e) << "\n";
        err.flush();
        throw StartupExit{e.code == QivConfig::ConfigError::kCannotOpen ? 65 : 66};
    }
    ScannerConfig& c = *config;
    // Without this guard an unset folder would end start-up, since realpath fails on an empty
    // path.
    if (!c.backup_path.empty()) {
        char resolved[PATH_MAX];
        if (realpath(c.backup_path.c_str(), resolved) == nullptr) {
            err << "Cannot find backup path " << c.backup_path << "\n";
            err.flush();
            throw StartupExit{66};
        }
        // The absolute path replaces the configured one before it is copied into the settings
        // below, so a later change of working directory cannot redirect backups.
        c.backup_path = resolved;
    }
    ScanSettings& s = c.settings;
    // With no file named, s.trusted_key is left as it was constructed.
    if (!c.trusted_key_file.empty()) {
        std::string why;
        if (!read_trusted_key_file(c.trusted_key_file, s.trusted_key, why)) {
            err << "Cannot use trusted key file " << c.trusted_key_file << ": " << why << "\n";
            err.flush();
            throw StartupExit{66};
        }
    }
    s.bases_folder = c.bases_path;
    s.backup_folder = c.backup_path;
    s.use_cache = c.vcache;
    s.cache_database = c.vcache_db;
    s.max_load_average = c.max_load_avg;
    s.exclude_masks = c.exclude_masks;
    s.excluded_folders = c.exclude_dirs;
    s.bases_set = c.bases_set;
    s.scan_flags = scan_flags_of(c);
    for (int i = 0; i < kActionSlots; ++i) {
        // A bad word does not stop start-up: "delete" is reported here and still copied into its
        // slot, so code that runs the actions must cope with unknown words.
        if (!valid_action_word(c.object_actions[i].first))
            err << "Invalid action in configuration file '" << c.object_actions[i].first
                << "' in section "
                << "[scanner.object]"
                << "\n";
        s.object_actions[i] = c.object_actions[i];
    }
    for (int i = 0; i < kActionSlots; ++i) {
        if (!valid_action_word(c.container_actions[i].first))
            err << "Invalid action in configuration file '" << c.container_actions[i].first
                << "' in section "
                << "[scanner.container]"
                << "\n";
        s.container_actions[i] = c.container_actions[i];
    }
    s.recursion = c.recursion;
    s.local_only = c.local_fs;
    s.follow_symlinks = c.follow_symlinks;
    err.flush();
    // The settings live inside the returned object, so the caller must keep it for as long as
    // anything refers to them.
    return config;
}
