// The updater's configuration record: the sections "path", "locale",
// "network", "options", "updater.path", "updater.options" and
// "updater.report" of the main configuration file, read by loadConfig into
// the one process-wide UpdaterConfig, plus the values the run derives (broker
// address, proxy, work folder). Every part of the updater program reads its
// settings from it. One thread.
#ifndef QIV_UPDATER_PROGRAM_UPDATER_CONFIG_H
#define QIV_UPDATER_PROGRAM_UPDATER_CONFIG_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/updater_settings.h"
#include "program/key_value_reader.h"

namespace renewix {

class UpdaterConfig : public KeyValueReader {
public:
    UpdaterConfig() = default;
    // Removes the work folder (removeWorkFolder).
    ~UpdaterConfig() override;
    // One record per process; it owns the work folder.
    UpdaterConfig(const UpdaterConfig&) = delete;
    UpdaterConfig& operator=(const UpdaterConfig&) = delete;

    std::vector<std::string> componentFilter;
    VRUPD::RetranslationFilter retranslationFilter;
    std::string OS;
    // Canonical folder followed by "/"; required.
    std::string BasesPath;
    // The run's work folder, normalised, ending in "/"; empty until
    // createWorkFolder succeeds (kept after removal).
    std::string workFolder;
    std::string PidFile;
    // 0: no switch.
    uid_t User = 0;
    gid_t Group = 0;
    // Canonical folder followed by "/data/"; required.
    std::string BackUpPath;
    std::string AVBasesTestPath;
    std::string DateFormat;
    std::string TimeFormat;
    std::string middlewareHost;
    int32_t middlewarePort = 0;
    std::string middlewareSocketPath;
    std::string ReportFileName;
    bool Append = false;
    int32_t ReportLevel = 0;
    std::string UpdateBases;
    bool KeepSilent = false;
    bool UseUpdateServerUrl = false;
    bool UseUpdateServerUrlOnly = false;
    std::string PostUpdateCmd;
    std::string PostRetranslateCmd;
    std::vector<std::string> UpdateServerUrl;
    std::string RegionSettings;
    bool UseProxy = false;
    std::string proxyHost;
    int32_t proxyPort = 0;
    int32_t ConnectTimeout = 0;
    std::string proxyUser;
    std::string proxyPassword;
    bool PassiveFtp = false;

    // Keys of the project's own in section "path": the signature 5 key in
    // its text form ("TrustedKeyFile"; empty: the sign library's own) and
    // the ZERN first-level keys, the bytes of a key registry
    // ("Signature6KeyFile"; empty: no signature 6 registry verifies). Both
    // files pass the checks of a trusted key file when read.
    std::string TrustedKeyFile;
    std::string trustedKey;
    std::string Signature6KeyFile;
    std::string signature6Keys;

    // Set by loadConfig when the file holds a proxy password and group or
    // others may read it: the warning for the log (names the file, never
    // the password). Empty otherwise.
    std::string readableSecretWarning;

    // The values of a fresh load (see the file's comment on each); leaves
    // the fields read from the file's keys without a default as they are.
    // Always true.
    bool setDefaults();
    // Splits "[http://][user:password@]host:port" into the proxy fields and
    // sets UseProxy; user and password end at the last "@", so a password
    // may hold one. False with errorText "Bad proxy address <host part>"
    // when host:port does not parse (the user part is never shown).
    bool parseProxyAddress(const std::string& address);

    // Makes a new, empty folder of mode 0700 (whatever the umask) with a
    // unique name under `base` and sets workFolder; removes the previous
    // one first. False with errorText "Access failed to temp dir, <base>"
    // when `base` cannot be read and written, or "Can't create temp path
    // <candidate>".
    bool createWorkFolder(const std::string& base);
    // Removes the work folder and everything in it, links not followed;
    // nothing when it does not exist.
    void removeWorkFolder();

private:
    friend bool loadConfig(UpdaterConfig& config, const std::string& path);
    void onSection(const std::string& name) override;
    void onKey() override;
    void pathKey();
    void optionsKey();
    void updaterPathKey();
    void updaterOptionsKey();
    void updaterReportKey();
    // The folder rule of BasesPath and BackUpPath: normalised, canonical,
    // followed by `suffix`; throws `failure` + the value when it cannot be
    // resolved.
    std::string canonicalFolder(const char* suffix, const char* failure) const;
    bool settleProxy();

    // Remembered while reading, settled at the end of the file.
    bool middlewareAddressGiven_ = false;
    std::string middlewareAddress_;
    std::string proxyAddress_;
    bool useProxyGiven_ = false;
};

// Reads the main configuration at `path` into `config` (setDefaults first).
// True when the file was read and every end check passed: bases and backup
// folders given, an update server URL when one must be used, a proxy
// address (file, then "http_proxy", then "HTTP_PROXY") when a proxy is
// used. False with errorText set otherwise; fields read so far stay.
bool loadConfig(UpdaterConfig& config, const std::string& path);

// Makes the keys of the configuration the process-wide keys of the bases
// checks: the signature 5 key (when a key file was named) and the ZERN
// first-level keys (emptied when no key file was named). False with the
// reason in `why` when a key is not usable (the run must stop then: a key
// may already have been replaced).
bool installTrustedKeys(const UpdaterConfig& config, std::string& why);

}  // namespace renewix

#endif
