/*
 * Answers the update engine's questions during a run from the program's configuration and
 * command-line state. buildSettings has to come first, because it fills the settings the engine
 * then reads. After a download the engine calls checkDownloadedFiles, which may run an external
 * test program through testNewBases; a rejection is kept in newBasesRejected, which updateAborted
 * then reports. The rollback methods share one rollback.conf in the backup folder, opened by the
 * constructor.
 */
#include "program/unix_callbacks.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>

#include "engine/file_list_builder.h"
#include "program/child_command.h"
#include "program/entry.h"
#include "program/program_state.h"
#include "program/texts.h"
#include "support/local_file.h"
#include "transport/path.h"

namespace renewix {

namespace {

// The command as the messages show it: the words, the last two quoted.
std::string shownCommand(const std::vector<std::string>& argv) {
    // argv must hold at least the program name; basesTestCommand yields three words, so the result
    // reads: program "new folder" "current folder".
    std::string shown = argv[0];
    for (size_t i = 1; i < argv.size(); ++i) shown += " \"" + argv[i] + "\"";
    return shown;
}

// The backup folder, made when missing, followed by "rollback.conf".
std::string rollbackFileName(Unix_Log* log) {
    // Works on a copy of BackUpPath, so the configuration keeps its own spelling. The folder is
    // made here because the constructor opens the file straight afterwards.
    std::string folder = updaterConfig().BackUpPath;
    VRUPD::normalizePathString(folder);
    VRUPD::createFolderRecursively(folder, log);
    return folder + text::kRollbackFileName;
}

}  // namespace

// The members are built in the order the class declares them. rollbackInformation is handed
// rollbackFile, so it must stay declared after it.
UnixCallbacks::UnixCallbacks(Unix_Log* log)
    : VRUPD::CallbackInterface(log),
      settings(log, 0, 0, STRING()),
      rollbackFile(rollbackFileName(log), log,
                   VRUPD::IniFile::kCreateSections | VRUPD::IniFile::kCreateKeys),
      rollbackInformation(rollbackFile, log) {}

bool UnixCallbacks::removeRollbackInformation() {
    rollbackInformation.remove();
    return true;
}

bool UnixCallbacks::readRollbackFiles(VRUPD::FileRecordList& files) {
    return rollbackInformation.readRollbackFiles(files);
}

// The order of the tests matters: a retranslation run returns before anything is touched, so the
// information of the last update survives it. Inconsistent local files are no basis for a later
// rollback, so there the stored information is removed and the call still succeeds.
bool UnixCallbacks::saveRollbackInformation(VRUPD::FileListBuilder& files,
                                            bool localFilesConsistent, const STRING& folder,
                                            bool retranslation) {
    if (retranslation) {
        if (log()) log()->print("%s", text::kNoRollbackInRetranslation);
        return false;
    }
    if (!localFilesConsistent) {
        if (log()) log()->print("%s", text::kInconsistentLocalFiles);
        return removeRollbackInformation();
    }
    return rollbackInformation.save(files.files, folder, STRING());
}

void UnixCallbacks::updateProgress(int percent) {
    mwSendProgress(text::kEventProgress, percent, static_cast<int>(expectedBytes()),
                   static_cast<int>(receivedBytes()));
}

// Once newBasesRejected is set, no method here clears it, so the answer stays true for the rest of
// this object's life.
bool UnixCallbacks::updateAborted() {
    return newBasesRejected || terminationRequested();
}

STRING UnixCallbacks::rollbackFolder(bool) {
    STRING folder = updaterConfig().BackUpPath;
    VRUPD::normalizePath(folder);
    return folder;
}

// Call it once per object: the sources and path variables are appended, not replaced, so a second
// call would list them twice.
bool UnixCallbacks::buildSettings() {
    const UpdaterConfig& config = updaterConfig();
    const ProgramState& state = programState();
    settings.temporaryFolder = config.workFolder;
    settings.localRegion = config.RegionSettings;
    settings.bypassProxyForLocalAddresses = false;
    settings.proxyAddress = config.proxyHost;
    settings.proxyPort = static_cast<uint16_t>(config.proxyPort);
    settings.proxyUserName = config.proxyUser;
    settings.proxyPassword = config.proxyPassword;
    settings.passiveFtp = config.PassiveFtp;
    settings.detectProxyAutomatically = false;
    settings.networkTimeout = config.ConnectTimeout;
    // Credentials alone do not enable Basic authorization; the proxy must be in use as well.
    if (!config.proxyUser.empty() && config.UseProxy)
        settings.authorizationMethods.add(VRUPD::kBasicAuthorization, true);

    // The configured servers are added in file order, ahead of the vendor source. With two URLs
    // and UseUpdateServerUrlOnly off the list has three sources; with it on, two. When
    // UseUpdateServerUrl is off, the URLs are left out and the "only" switch has no effect, so the
    // list never ends up without the vendor source by that switch alone.
    if (config.UseUpdateServerUrl) {
        for (const std::string& url : config.UpdateServerUrl)
            settings.sources.add(VRUPD::UserUrlSource, url, config.UseProxy, text::kDiffFolder);
    }
    if (!config.UseUpdateServerUrl || !config.UseUpdateServerUrlOnly)
        settings.sources.add(VRUPD::VendorSource, STRING(), config.UseProxy, text::kDiffFolder);

    settings.updateObjects = {true, false, false};
    // A retranslation run copies files to its own folder, so updating the bases is switched off
    // again after the line above enabled it.
    if (state.retranslate) {
        settings.updateObjects.bases = false;
        settings.retranslationEnabled = true;
        settings.retranslationFolder = state.retranslationFolder;
    } else {
        settings.retranslationEnabled = false;
        settings.retranslationFolder = STRING();
    }
    settings.retranslationFilter = config.retranslationFilter;
    settings.retranslationObjects = {true, true, true};
    settings.retranslateOnlyListedApplications = !state.retranslateAll;
    settings.language = text::kLanguage;
    settings.updateComponents = config.componentFilter;
    // Every path variable name leads to the same bases folder.
    for (const char* name : text::kPathVariables)
        settings.pathVariables.push_back({name, config.BasesPath});
    settings.operatingSystem.name = config.OS;
    return true;
}

std::vector<std::string> UnixCallbacks::basesTestCommand(const std::string& newBases) {
    const UpdaterConfig& config = updaterConfig();
    return {config.AVBasesTestPath, newBases, config.BasesPath};
}

// The variable can shorten the limit but not raise it. With the limit of 600, "90" gives 90, while
// "90s" (text left over), "0", "-5" and "601" all fall back to 600. A number too large for long is
// clamped by strtol and fails the same range check.
int UnixCallbacks::basesTestLimit() {
    const char* value = std::getenv(text::kBasesTestLimitVariable);
    if (value && *value) {
        char* end = nullptr;
        const long seconds = std::strtol(value, &end, 10);
        if (*end == '\0' && seconds > 0 && seconds <= text::kBasesTestLimitSeconds)
            return static_cast<int>(seconds);
    }
    return text::kBasesTestLimitSeconds;
}

// The first new or changed bases record of the AVS component decides for the whole list: its
// temporary folder is tested once and the loop ends there. A list without such a record is
// accepted without running the test.
bool UnixCallbacks::checkDownloadedFiles(VRUPD::FileListBuilder& files, bool) {
    for (const VRUPD::FileRecord& record : files.files) {
        if (record.type != VRUPD::kFileTypeBase || !record.isModifiedOrAdded()) continue;
        const auto& components = record.components;
        if (std::find(components.begin(), components.end(), text::kComponentAVS) ==
            components.end())
            continue;
        return testNewBases(temporaryFileLocation(record).toString());
    }
    return true;
}

// Accepts without a test when no program is configured or its file can't be found. Once the
// program is to be run, anything but exit status 0 rejects the bases.
bool UnixCallbacks::testNewBases(const std::string& newBases) {
    const UpdaterConfig& config = updaterConfig();
    logLine(kLogNotice, kConsoleAll, "%s", text::kCheckingNewBases);
    if (config.AVBasesTestPath.empty()) {
        error("%s", text::kSkipBasesCheck);
        return true;
    }
    mwSendEvent(text::kEventBasesCheck);
    struct stat st {};
    if (stat(config.AVBasesTestPath.c_str(), &st) != 0) {
        error(text::kBasesTestMissing, config.AVBasesTestPath.c_str());
        return true;
    }
    // The program gets the two folders as two words of its own: the new
    // bases' folder comes from the index, and no shell ever sees it.
    const std::vector<std::string> argv = basesTestCommand(newBases);
    const ChildOutcome outcome = runChild(argv, basesTestLimit());
    switch (outcome.kind) {
        case ChildOutcome::kExited:
            // 127 is the status customarily used when a command could not be executed, so it is
            // reported below as a failure to run, not as corrupted bases.
            if (WEXITSTATUS(outcome.waitStatus) == 127) break;
            if (WEXITSTATUS(outcome.waitStatus) != 0) {
                critical("%s", text::kCancelCorrupted);
                newBasesRejected = true;
                return false;
            }
            mwSendEvent(text::kEventBasesCheckDone);
            return true;
        // A test that overruns basesTestLimit counts as a failed one: the bases were not shown to
        // be good.
        case ChildOutcome::kTimedOut:
            critical("%s", text::kCancelCorrupted);
            newBasesRejected = true;
            return false;
        case ChildOutcome::kSignalled:
        case ChildOutcome::kNotStarted:
            break;
    }
    // Reached by status 127, a child ended by a signal and a child that never started. The bases
    // stay untested, so they are rejected too, and the message names the command instead of
    // calling them corrupted.
    critical(text::kCancelCannotExec, shownCommand(argv).c_str());
    newBasesRejected = true;
    return false;
}

}  // namespace renewix
