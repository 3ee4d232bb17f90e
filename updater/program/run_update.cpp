/*
 * Carries one run from the configuration to the exit code. runSteps loads the configuration,
 * switches the account, sets up log and work folder, lays the command-line values over the
 * configured ones and looks at the pid file; runEngine then takes that file, runs the engine and
 * starts the post command. The steps share programState and updaterConfig, so their order matters:
 * an override must follow the loading and precede its use. Between steps endIfTerminating acts on
 * a pending signal, and exceptions end as exit code 10.
 */
#include "program/run_update.h"

#include <arpa/inet.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "engine/updater.h"
#include "program/child_command.h"
#include "program/entry.h"
#include "program/pid_file.h"
#include "program/program_state.h"
#include "program/texts.h"
#include "program/unix_callbacks.h"
#include "program/unix_log.h"
#include "transport/path_variables.h"
#include "transport/sites.h"

namespace renewix {

namespace {

// The log's level threshold and stamp formats from the configuration.
void applyLogSettings(QivLog& logger, const UpdaterConfig& config) {
    logger.set_level(static_cast<uint32_t>(config.ReportLevel));
    logger.set_formats(config.DateFormat, config.TimeFormat);
}

// The broker link: a TCP address must be a dotted IPv4 address (no name
// look-up). The link itself comes later; until then its events are dropped.
void connectBroker(const UpdaterConfig& config) {
    if (!config.middlewareHost.empty()) {
        in_addr address{};
        if (inet_aton(config.middlewareHost.c_str(), &address) == 0) {
            // inet_aton does not set errno, so the message gets the fixed text of EINVAL.
            error(text::kCannotResolveMiddleware, config.middlewareHost.c_str(),
                  std::strerror(EINVAL));
        } else {
            mwSendEvent(text::kEventStart);
        }
    }
    if (!config.middlewareSocketPath.empty()) mwSendEvent(text::kEventStart);
}

// "-b": an existing folder, resolved; BackUpPath becomes it + "/data/".
bool applyBackupFolder(const std::string& folder, UpdaterConfig& config) {
    struct stat st {};
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        critical(text::kBackupNotDirectory, folder.c_str());
        return false;
    }
    char resolved[PATH_MAX];
    // The result is absolute and free of links, so a later change of the working directory cannot
    // move the backup. With no links involved, "/var/b/../c" gives "/var/c/data/".
    if (!realpath(folder.c_str(), resolved)) {
        critical(text::kBackupNotResolved, folder.c_str());
        return false;
    }
    config.BackUpPath = std::string(resolved) + text::kBackupSuffix;
    return true;
}

// The site list of the sites file the updater's configuration file names
// (the built-in list when it cannot be used), printed whatever the console
// level. 0, or 10 when the file has no name.
int printSitesInformation(UnixCallbacks& callbacks, Unix_Log& log) {
    VRUPD::FileRecord record = callbacks.updaterConfigurationFile();
    STRING folder = record.localPath;
    VRUPD::expandAndNormalizePath(0, folder, callbacks, VRUPD::EnvironmentUse::kConsult);
    if (record.fileName.empty()) {
        critical("%s", text::kNoSitesFileName);
        return 10;
    }
    VRUPD::SiteList sites;
    VRUPD::getSiteList(sites, folder + record.fileName, false, &log, true);
    std::printf("%s\n", text::kSitesInfoHeader);
    for (const VRUPD::SiteDescription& site : sites)
        std::printf("%s\t\t%s\n", site.url.c_str(), site.region.c_str());
    return 0;
}

// The post-update (or post-retranslation) command after a successful run:
// 30 when it cannot be run or ends with a non-zero status, else `exitCode`.
int runPostCommand(const std::string& command, int exitCode) {
    int status = 0;
    if (execCommand(command, &status, true) != 0) {
        critical(text::kCannotExecCommand, command.c_str());
        return 30;
    }
    if (WEXITSTATUS(status) != 0) {
        critical(text::kCommandExitCode, command.c_str(), WEXITSTATUS(status));
        return 30;
    }
    information(text::kCommandExitCode, command.c_str(), 0);
    return exitCode;
}

// Steps 15 to 20 of a run: the engine's objects, the run and the post
// command.
int runEngine(const std::string& applicationId, int runMode) {
    ProgramState& state = programState();
    UpdaterConfig& config = updaterConfig();
    // The later objects are given the log's address, and the updater also takes the callbacks and
    // the journal. Destruction runs in reverse order, so what they were given outlives them.
    Unix_Log log(state.logger);
    UnixCallbacks callbacks(&log);
    Unix_Journal journal(&log);
    VRUPD::Updater updater(callbacks, journal, &log);

    config.componentFilter = {text::kComponentUpdater, text::kComponentAVS};
    config.retranslationFilter.components = config.componentFilter;
    config.retranslationFilter.applications.clear();
    config.retranslationFilter.applications.push_back({applicationId, {}});
    callbacks.buildSettings();

    // Listing the sites ends here, before the pid file is taken, so it starts neither an update
    // nor the post command.
    if (runMode == kRunSitesInfo) return printSitesInformation(callbacks, log);

    if (config.UseProxy)
        logLine(kLogNotice, kConsoleAll, text::kUseProxy, config.proxyHost.c_str(),
                config.proxyPort);
    // checkPidFile in runSteps only looked and kept no lock, so another updater may have started
    // since. Losing that race gives 10 here, where the earlier check gives 11.
    if (!writePidFile()) return 10;
    endIfTerminating();
    const VRUPD::UpdateResult result =
        runMode == kRunRollback ? updater.doRollback() : updater.doUpdate();
    // Given up before the post command starts, so a slow command does not keep another updater
    // from running.
    removePidFile();
    // A signal that came during the engine run ends the process here, before its result is mapped
    // or the post command starts.
    endIfTerminating();

    trace(text::kCoreRetCode, result);
    int exitCode = exitCodeFromResult(result);
    // Only the failure code changes for a rollback: 10 becomes 12, while 1 and 0 stay.
    if (runMode == kRunRollback && exitCode == 10) exitCode = 12;

    const std::string& command =
        state.retranslate ? config.PostRetranslateCmd : config.PostUpdateCmd;
    // Results 0 and 35 map to 1 and may start the command; a result mapped to 0, such as 10 or 11,
    // does not.
    if (exitCode == 1 && !command.empty() && !state.skipPostCommand)
        exitCode = runPostCommand(command, exitCode);
    return exitCode;
}

int runSteps(const std::string& applicationId, int runMode) {
    ProgramState& state = programState();
    UpdaterConfig& config = updaterConfig();
    const std::string& path = state.currentApplication.DEFAULTCONFIG;
    const bool loaded = loadConfig(config, path);
    // Comes before the test of `loaded`, so a pending termination ends the process with 10 even
    // when the configuration failed to load.
    endIfTerminating();
    if (!loaded) {
        critical(text::kCannotLoadConfig, path.c_str(), config.errorText.c_str());
        return 75;
    }
    std::string why;
    if (!installTrustedKeys(config, why)) {
        critical(text::kCannotLoadConfig, path.c_str(), why.c_str());
        return 75;
    }

    // The configuration was read with the rights the program started with. The report file, work
    // folder and pid file come after the switch, so they are handled with the rights of the
    // configured account.
    if (!switchUserAndGroup(config.User, config.Group)) return 75;

    // A file given with "-l" wins: the logger already points at it, and the configured report file
    // is left alone.
    if (!config.ReportFileName.empty() && state.logFile.empty()) {
        checkLogFile(config.ReportFileName);
        state.logger.open(text::kLogIdentity, config.ReportFileName, LOG_USER);
        if (!config.Append) unlink(config.ReportFileName.c_str());
    }
    applyLogSettings(state.logger, config);
    if (!config.readableSecretWarning.empty())
        state.logger.write_level(true, QivLog::W, "%s", config.readableSecretWarning.c_str());

    if (!state.tempFolder.empty()) {
        if (!config.createWorkFolder(state.tempFolder)) {
            critical(text::kCannotSetTempDir, state.tempFolder.c_str(), config.errorText.c_str());
            return 75;
        }
    } else if (!config.createWorkFolder(tempDir())) {
        critical(text::kCannotSetInitTempDir, config.errorText.c_str());
        return 75;
    }
    endIfTerminating();

    // KeepSilent changes only the default level, so "-e" keeps its critical messages. It is
    // applied before the banner, which is then not printed here.
    if (state.consoleLevel == kConsoleAll && config.KeepSilent) state.consoleLevel = kConsoleSilent;
    if (state.consoleLevel == kConsoleAll) printBanner();
    information(text::kConfigurationFile, path.c_str());

    connectBroker(config);

    if (!state.serverUrl.empty()) {
        config.UseUpdateServerUrl = true;
        config.UseUpdateServerUrlOnly = true;
        // Replaces the configured list instead of adding to it, so the given server is the only
        // entry.
        config.UpdateServerUrl = {state.serverUrl};
    }
    // Must precede checkPidFile, which reads the path from the configuration.
    if (!state.pidFile.empty()) config.PidFile = state.pidFile;
    if (!checkPidFile()) return 11;
    endIfTerminating();
    config.OS = text::kRunOS;
    if (!state.backupFolder.empty() && !applyBackupFolder(state.backupFolder, config)) return 75;

    try {
        return runEngine(applicationId, runMode);
    } catch (const std::exception& failure) {
        // Caught here and not left to runUpdate, whose handler does not remove the pid file. The
        // call does nothing when the exception came before the file was taken.
        removePidFile();
        critical("%s", failure.what());
        return 10;
    }
}

}  // namespace

// An id of 0 means that this id is not switched; with both 0 the function changes nothing and
// returns true.
bool switchUserAndGroup(uid_t user, gid_t group) {
    // The supplementary groups go first, while the process may still set
    // them: the user's own (initgroups), or the one group alone.
    if ((user != 0 || group != 0) && geteuid() == 0) {
        if (user != 0) {
            const struct passwd* account = getpwuid(user);
            if (!account) {
                // getpwuid may leave errno at 0 for an unknown id, so ENOENT supplies the reason.
                critical(text::kCannotChangeUser, static_cast<int>(user), std::strerror(ENOENT));
                return false;
            }
            const gid_t primary = group != 0 ? group : account->pw_gid;
            if (initgroups(account->pw_name, primary) != 0) {
                critical(text::kCannotChangeUser, static_cast<int>(user), std::strerror(errno));
                return false;
            }
        } else if (setgroups(1, &group) != 0) {
            critical(text::kCannotChangeGroup, static_cast<int>(group), std::strerror(errno));
            return false;
        }
    }
    // The group goes before the user: once setuid has given up root, the process may no longer
    // change to an arbitrary group.
    if (group != 0) {
        if (setgid(group) != 0) {
            critical(text::kCannotChangeGroup, static_cast<int>(group), std::strerror(errno));
            return false;
        }
        if (getgid() != group || getegid() != group) {
            critical(text::kCannotChangeGroup, static_cast<int>(group), text::kSwitchNotComplete);
            return false;
        }
    }
    if (user != 0) {
        if (setuid(user) != 0) {
            critical(text::kCannotChangeUser, static_cast<int>(user), std::strerror(errno));
            return false;
        }
        uid_t real = 0, effective = 0, saved = 0;
        // Without privilege setuid changes only the effective id. A different saved id would let
        // the process switch back, so all three must equal `user`.
        if (getresuid(&real, &effective, &saved) != 0 || real != user || effective != user ||
            saved != user) {
            critical(text::kCannotChangeUser, static_cast<int>(user), text::kSwitchNotComplete);
            return false;
        }
    }
    return true;
}

int runUpdate(const std::string& applicationId, int runMode) {
    try {
        return runSteps(applicationId, runMode);
    } catch (const std::exception& failure) {
        // Reached by exceptions from the steps before runEngine, such as a failed allocation; at
        // that point the pid file has not been taken.
        critical("%s", failure.what());
        return 10;
    }
}

}  // namespace renewix
