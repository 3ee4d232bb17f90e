/*
 * Turns the configuration file into checked settings and hands the configured keys to the
 * signature libraries. loadConfig sets defaults, then reads the file, during which onKey passes
 * each key to the handler of its section. Handlers refuse a bad value by throwing ValueError;
 * settings that depend on several keys, such as the proxy and the middleware address, are only
 * stored then and settled once the file is read. installTrustedKeys works on the key contents read
 * by pathKey, so it belongs after a successful loadConfig.
 */
#include "program/updater_config.h"

#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "datatree/sign5.h"
#include "files/trusted_key_file.h"
#include "program/format_string.h"
#include "program/texts.h"
#include "support/signature6.h"
#include "transport/path.h"
#include "zern/zern.h"

namespace renewix {

namespace {

// The credentials part of a proxy address (after the scheme): what comes
// before the last "@", when a ":" comes before that "@".
struct ProxyCredentials {
    // When false, user and password are empty and rest holds the whole address without its scheme.
    bool present = false;
    std::string user;
    std::string password;
    std::string rest;
};

ProxyCredentials splitProxyCredentials(const std::string& address) {
    ProxyCredentials out;
    out.rest = address;
    // The scheme has to go first, since its own colon would otherwise be found as the one between
    // user and password.
    if (out.rest.rfind(text::kProxyScheme, 0) == 0)
        out.rest.erase(0, std::strlen(text::kProxyScheme));
    // Last "@" but first ":", so a password may contain both. "u:p@q@host:3128" gives user "u",
    // password "p@q" and rest "host:3128". In "user@host:3128" the colon follows the "@", so no
    // credentials are split off and rest keeps the full text.
    const size_t at = out.rest.rfind('@');
    const size_t colon = out.rest.find(':');
    if (at == std::string::npos || colon == std::string::npos || colon > at) return out;
    out.present = true;
    out.user = out.rest.substr(0, colon);
    out.password = out.rest.substr(colon + 1, at - colon - 1);
    out.rest.erase(0, at + 1);
    return out;
}

}  // namespace

// UseProxy starts as true so that a proxy address from the environment works without any key in
// the file; settleProxy turns it off again when no address turns up. Empty values in the file
// often leave these defaults standing, for instance the 20 of ConnectTimeout.
bool UpdaterConfig::setDefaults() {
    lineNumber = 0;
    retranslationFilter.componentsAreWhiteList = true;
    retranslationFilter.applicationsAreWhiteList = true;
    retranslationFilter.components.clear();
    retranslationFilter.applications.clear();
    OS = text::kDefaultOS;
    DateFormat = text::kDefaultDateFormat;
    TimeFormat = text::kDefaultTimeFormat;
    AVBasesTestPath.clear();
    ReportFileName.clear();
    Append = true;
    ReportLevel = 4;
    UpdateBases = text::kDefaultUpdateBases;
    KeepSilent = false;
    UseUpdateServerUrl = false;
    UseUpdateServerUrlOnly = false;
    PassiveFtp = false;
    UseProxy = true;
    ConnectTimeout = 20;
    return true;
}

// Credentials are stored before the host is checked, so they may have changed even when the result
// is false. An address without credentials leaves the earlier user and password alone.
bool UpdaterConfig::parseProxyAddress(const std::string& address) {
    const ProxyCredentials credentials = splitProxyCredentials(address);
    if (credentials.present) {
        proxyUser = credentials.user;
        proxyPassword = credentials.password;
    }
    if (!parseHostPort(credentials.rest, proxyHost, proxyPort)) {
        // Uses rest, not address, so that a password which was split off does not end up in the
        // error text.
        errorText = text::kBadProxyAddress + credentials.rest;
        return false;
    }
    UseProxy = true;
    return true;
}

// Nothing to do on entering a section: onKey looks at the current section for each key.
void UpdaterConfig::onSection(const std::string&) {}

// Unknown sections are ignored, and so are unknown keys in the path, locale, network and options
// sections. The three updater sections throw on a key they don't know.
void UpdaterConfig::onKey() {
    if (section == text::kSectionPath)
        pathKey();
    else if (section == text::kSectionLocale) {
        if (key == text::kKeyDateFormat)
            DateFormat = value;
        else if (key == text::kKeyTimeFormat)
            TimeFormat = value;
    } else if (section == text::kSectionNetwork) {
        if (key == text::kKeyMiddlewareAddress) {
            middlewareAddressGiven_ = true;
            middlewareAddress_ = value;
        }
    } else if (section == text::kSectionOptions)
        optionsKey();
    else if (section == text::kSectionUpdaterPath)
        updaterPathKey();
    else if (section == text::kSectionUpdaterOptions)
        updaterOptionsKey();
    else if (section == text::kSectionUpdaterReport)
        updaterReportKey();
}

// realpath resolves links and ".." and fails for a folder that does not exist, so the configured
// folder must be there already. The suffix is added afterwards and is not checked: a backup folder
// "/var/b" becomes "/var/b/data/", and UnixCallbacks creates the last part when needed.
std::string UpdaterConfig::canonicalFolder(const char* suffix, const char* failure) const {
    std::string folder = directoryValue();
    VRUPD::normalizePathString(folder);
    char resolved[PATH_MAX];
    if (!realpath(folder.c_str(), resolved)) throw ValueError(failure + value);
    return std::string(resolved) + suffix;
}

void UpdaterConfig::pathKey() {
    if (key == text::kKeyBasesPath) {
        BasesPath = canonicalFolder("/", text::kCannotResolveBases);
    } else if (key == text::kKeyTrustedKeyFile || key == text::kKeySignature6KeyFile) {
        // Both key files share one path through the code; the references select which pair of path
        // and contents is filled.
        const bool trusted = key == text::kKeyTrustedKeyFile;
        std::string& file = trusted ? TrustedKeyFile : Signature6KeyFile;
        std::string& keys = trusted ? trustedKey : signature6Keys;
        file = value;
        // Cleared before the empty test, so an empty value also discards keys from an earlier
        // line.
        keys.clear();
        if (value.empty()) return;
        std::string why;
        // The signature 5 key is text (line ends trimmed); the first-level
        // keys are binary and kept byte for byte.
        const bool read = trusted ? read_trusted_key_file(value, keys, why)
                                  : read_trusted_key_bytes(value, keys, why);
        if (!read) throw ValueError(text::kCannotUseKeyFile + value + ": " + why);
    }
}

void UpdaterConfig::optionsKey() {
    if (key == text::kKeyUser) {
        // An empty name is refused without a lookup. The entry belongs to the C library and a
        // later lookup may overwrite it, so the number is copied out at once.
        const struct passwd* user = value.empty() ? nullptr : getpwnam(value.c_str());
        if (!user) throw ValueError(text::kNoSuchUser + value + text::kFound);
        User = user->pw_uid;
    } else if (key == text::kKeyGroup) {
        const struct group* group = value.empty() ? nullptr : getgrnam(value.c_str());
        if (!group) throw ValueError(text::kNoSuchGroup + value + text::kFound);
        Group = group->gr_gid;
    }
}

void UpdaterConfig::updaterPathKey() {
    if (key == text::kKeyPidFile)
        PidFile = value;
    else if (key == text::kKeyUploadPatchPath || key == text::kKeyDiffUtilPath)
        return;
    else if (key == text::kKeyBackUpPath)
        BackUpPath = canonicalFolder("/data/", text::kCannotResolveBackup);
    else if (key == text::kKeyAVBasesTestPath) {
        // An empty value leaves the path as it was; if it stays empty, the bases test is skipped
        // at run time.
        if (!value.empty()) AVBasesTestPath = readableFileValue();
    } else
        throw ValueError(text::kInvalidKey + key);
}

void UpdaterConfig::updaterOptionsKey() {
    if (key == text::kKeyKeepSilent || key == text::kKeyUseUpdateServerUrl ||
        key == text::kKeyUseUpdateServerUrlOnly) {
        // One reference stands for whichever of the three switches the key names; an empty value
        // turns that switch off.
        bool& flag = key == text::kKeyKeepSilent           ? KeepSilent
                     : key == text::kKeyUseUpdateServerUrl ? UseUpdateServerUrl
                                                           : UseUpdateServerUrlOnly;
        flag = value.empty() ? false : boolValue();
    } else if (key == text::kKeyPostUpdateCmd)
        PostUpdateCmd = value;
    else if (key == text::kKeyPostRetranslateCmd)
        PostRetranslateCmd = value;
    else if (key == text::kKeyUpdateBases)
        UpdateBases = value;
    else if (key == text::kKeyRegionSettings)
        RegionSettings = value;
    else if (key == text::kKeyUpdateServerUrl)
        UpdateServerUrl.push_back(value);
    else if (key == text::kKeyConnectTimeout) {
        if (!value.empty()) ConnectTimeout = intValue(1, 100000);
    } else if (key == text::kKeyUseProxy) {
        // An empty value counts as not given, so the default stays and a missing address is no
        // error later.
        if (value.empty()) return;
        UseProxy = boolValue();
        useProxyGiven_ = true;
    } else if (key == text::kKeyProxyAddress)
        proxyAddress_ = value;
    else if (key == text::kKeyPassiveFtp)
        PassiveFtp = value.empty() ? true : boolValue();
    else if (isDeprecatedKey(key))
        throw ValueError(text::kDeprecatedKey + key);
    else
        throw ValueError(text::kInvalidKey + key);
}

void UpdaterConfig::updaterReportKey() {
    if (key == text::kKeyAppend)
        Append = boolValue();
    else if (key == text::kKeyReportFileName)
        ReportFileName = value;
    else if (key == text::kKeyReportLevel)
        ReportLevel = intValue(0, 10);
    else
        throw ValueError(text::kInvalidKey + key);
}

// The address comes from the file first, then from the lower-case environment variable, then from
// the upper-case one. A lower-case variable that is set but empty still keeps the upper-case one
// from being read. Without any address, an explicit UseProxy=yes is an error, while the mere
// default quietly becomes no proxy. With UseProxy off, the address is not even parsed.
bool UpdaterConfig::settleProxy() {
    if (!UseProxy) return true;
    std::string address = proxyAddress_;
    if (address.empty()) {
        if (const char* lower = std::getenv(text::kProxyEnvironment))
            address = lower;
        else if (const char* upper = std::getenv(text::kProxyEnvironmentUpper))
            address = upper;
    }
    if (!address.empty()) return parseProxyAddress(address);
    if (useProxyGiven_) {
        errorText = text::kNoProxyAddress;
        return false;
    }
    UseProxy = false;
    return true;
}

bool loadConfig(UpdaterConfig& config, const std::string& path) {
    config.setDefaults();
    // Reset before readFile, because onKey fills these while reading and a leftover from an
    // earlier load would look like a key of this file.
    config.middlewareAddressGiven_ = false;
    config.middlewareAddress_.clear();
    config.proxyAddress_.clear();
    config.useProxyGiven_ = false;
    config.readableSecretWarning.clear();
    if (!config.readFile(path)) return false;

    // A password in the file is worth a warning when others may read it;
    // the file itself stays as the administrator wrote it.
    if (!splitProxyCredentials(config.proxyAddress_).password.empty() &&
        (config.fileMode & (S_IRGRP | S_IROTH))) {
        config.readableSecretWarning = formatString(text::kReadableSecret, path.c_str());
    }

    if (config.middlewareAddressGiven_) {
        // Whatever does not parse as host and port is taken as a socket path, and port 0 goes with
        // it.
        if (!parseHostPort(config.middlewareAddress_, config.middlewareHost,
                           config.middlewarePort)) {
            config.middlewareSocketPath = config.middlewareAddress_;
            config.middlewarePort = 0;
        }
    } else {
        config.middlewareHost.clear();
    }
    if (!config.settleProxy()) return false;
    if (config.BasesPath.empty()) {
        config.errorText = text::kNoBasesPath;
        return false;
    }
    if (config.BackUpPath.empty()) {
        config.errorText = text::kNoBackupPath;
        return false;
    }
    // UpdateServerUrl may be filled while the switch is off; it is required only when the switch
    // is on.
    if (config.UseUpdateServerUrl && config.UpdateServerUrl.empty()) {
        config.errorText = text::kNoUpdateServerUrl;
        return false;
    }
    return true;
}

// On failure, why names the key file at fault. The first-level keys are set first, so they are
// already in place when the signature key is then refused.
bool installTrustedKeys(const UpdaterConfig& config, std::string& why) {
    const uint32_t zern = ZERN_SetFirstLevelKeys(
        config.signature6Keys.empty() ? nullptr : config.signature6Keys.data(),
        config.signature6Keys.size());
    if (zern != ZERN_SUCCESS) {
        why = text::kCannotUseKeyFile + config.Signature6KeyFile + ": " +
              VRUPD::zernResultToString(zern).toString();
        return false;
    }
    // An empty trustedKey skips the call, so the signature library keeps the key it has.
    if (!config.trustedKey.empty() && sign_set_builtin_pubkey(config.trustedKey.c_str()) != 0) {
        why = text::kCannotUseKeyFile + config.TrustedKeyFile + ": not a signature key";
        return false;
    }
    return true;
}

}  // namespace renewix
