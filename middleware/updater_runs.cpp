/*
 * Runs the updater and the monitor's init script as child processes and follows each to its end.
 * startUpdater has the child write the configuration and leaves the pid in updaterPid, which
 * blocks a second start while it is not 0. A run reaches updaterDone by one of two ways: through
 * awaitConnection when it never connects, or through awaitExit once updaterDisconnected has seen
 * its connection close. There status 1 sets off the signatures reader and, if a monitor is
 * connected, its restart. Script requests made while the script runs wait in wantedMonitorAction
 * until monitorScriptDone.
 */
#include "middleware/updater_runs.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <optional>
#include <sstream>

#include "ipc/exception.h"
#include "ipc/response.h"
#include "middleware/child_process.h"
#include "middleware/my_dispatcher.h"
#include "middleware/scan_runs.h"
#include "middleware/test_seams.h"
#include "middleware/texts.h"
#include "net/clock.h"

namespace mw {

namespace {

constexpr int kExitUpdated = 1;
constexpr int kMonitorRestart = 3;

const char* monitor_word(int action) {
    switch (action) {
        case 1:
            return "stop";
        case 2:
            return "start";
        default:
            return "restart";
    }
}

}  // namespace

// Writes proxy and region unescaped, so the caller must pass them through checkUpdaterValue first,
// as startUpdater does.
std::string updaterConfigText(const GlobalCfg& cfg, const UpdaterRunOptions& o) {
    std::ostringstream out;
    writeCommonConfig(out, cfg);
    out << "[updater.path]\nAVBasesTestPath=" << AVBasesTestPath << "\n";
    out << "BackUpPath=" << cfg.BackUpPath << "\n\n";
    out << "[updater.options]\n";
    writeYesNo(out, "KeepSilent", false);
    out << "ProxyAddress=" << o.proxy << "\n";
    writeYesNo(out, "UseProxy", !o.proxy.empty());
    writeYesNo(out, "UseUpdateServerUrl", false);
    writeYesNo(out, "UseUpdateServerUrlOnly", false);
    out << "UpdateServerUrl=\nPostUpdateCmd=\n";
    out << "RegionSettings=" << o.region << "\n";
    out << "ConnectTimeout=" << o.timeout << "\n";
    writeYesNo(out, "PassiveFtp", o.passiveFtp);
    writeYesNo(out, "UseUpdateServerUrl", false);
    out << "[updater.report]\n";
    if (cfg.ReportLevel < 1) {
        out << "ReportFileName=\nReportLevel=0\n\n";
    } else {
        out << "ReportFileName=" << cfg.ReportsDir << "/renewix_middleware.log\n";
        out << "ReportLevel=" << cfg.ReportLevel << "\n\n";
    }
    return out.str();
}

void checkUpdaterValue(const std::string& value, const char* refusal) {
    // The length 3 is given because a string built from the literal alone would end at the NUL and
    // never look for it.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw ipc::Exception(refusal);
    }
}

void MyDispatcher::startUpdater(const std::string& proxy, bool passiveFtp, int timeout,
                                const std::string& region) {
    if (updaterPid != 0) return;
    // The checks come before the first change of state, so a refused start leaves the times, the
    // counters and completedFiles of the last run alone.
    checkUpdaterValue(proxy, text::kBadProxy);
    checkUpdaterValue(region, text::kBadRegion);
    checkUpdaterValue(updateUrl, text::kBadUpdateUrl);
    updaterStartTime = Net::clock().now();
    updaterReported = false;
    completedFiles.clear();

    // Made by mkostemp: an unpredictable name, created exclusively (never
    // through a link) and readable by root only from the start: it will
    // hold the proxy password.
    std::string path = seams::temp_folder() + "QIVmidXXXXXX";
    const int fd = ::mkostemp(path.data(), O_CLOEXEC);
    if (fd < 0) throw ipc::Exception(text::kTempFileFailed);
    addTempFile(path);
    updaterConfigFile = path;
    errCount = 0;
    critErrCount = 0;

    const std::string config = updaterConfigText(cfg, {proxy, passiveFtp, timeout, region});
    ArgList args;
    args.add(baseName(RenewixExe));
    args.add("-c");
    args.add(path);
    if (!updateUrl.empty()) {
        args.add("-g");
        args.add(updateUrl);
    }
    args.add(static_cast<const char*>(nullptr));

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fd);
        updaterPid = 0;
        throw ipc::Exception(text::kForkFailed);
    }
    if (pid == 0) {
        std::FILE* file = ::fdopen(fd, "w");
        const bool written =
            file != nullptr && std::fwrite(config.data(), 1, config.size(), file) == config.size();
        // fclose flushes the last of the text, so its result counts as much as that of fwrite: the
        // updater is not run on a cut-off configuration. _exit leaves the broker's exit handlers
        // and inherited stdio buffers alone.
        if (file == nullptr || std::fclose(file) != 0 || !written) ::_exit(127);
        reset_child_process_state();
        ::execvp(RenewixExe.c_str(), args.data());
        ::_exit(127);
    }
    ::close(fd);
    updaterPid = pid;
    // A run that never connects ends here too; it never reported then.
    awaitConnection(pid, [path](pid_t p, int status) {
        // No value for reported: updaterDone then reads updaterReported as it stands when the
        // process ends.
        MyDispatcher::instance().updaterDone(p, status, path, std::nullopt);
    });
}

void MyDispatcher::stopUpdater() {
    if (updaterPid != 0) ::kill(updaterPid, SIGINT);
}

void MyDispatcher::updaterDisconnected() {
    // A second connection of the same run closing finds nothing to end.
    if (updaterPid == 0) return;
    // Copied now because clearing updaterPid below lets startUpdater begin a run that overwrites
    // updaterConfigFile and updaterReported before this process is collected.
    const pid_t pid = updaterPid;
    const std::string path = updaterConfigFile;
    const bool reported = updaterReported;
    awaitExit(pid, [path, reported](pid_t p, int status) {
        MyDispatcher::instance().updaterDone(p, status, path, reported);
    });
    if (errCount == 0) {
        ipc::Response event(ipc::Response::RT_EVENT, "renewix_stop", "");
        event.values.emplace_back(static_cast<long>(Net::clock().now()));
        broadcastEvent(event);
    }
    updaterPid = 0;
}

void MyDispatcher::updaterDone(pid_t pid, int status, const std::string& configFile,
                               std::optional<bool> reported) {
    removeTempFile(configFile);
    if (updaterConfigFile == configFile) updaterConfigFile.clear();
    // A newer run may have started after this one's connection closed: its
    // pid and state are not this run's to change.
    const bool newerRun = updaterPid != 0 && updaterPid != pid;
    // With run 100 still exiting and run 200 started, updaterPid is 200: neither 0 nor 100, so the
    // end of run 100 leaves it and the finish time alone.
    if (!newerRun) {
        updaterPid = 0;
        updaterFinishTime = Net::clock().now();
    }
    if (!reported.value_or(updaterReported)) {
        ipc::Response event(ipc::Response::RT_EVENT, "renewix_critical", "");
        ipc::Value::Struct error;
        error["error"] = ipc::Value(text::kRenewixFailedToStart);
        event.values.emplace_back(error);
        broadcastEvent(event);
    }
    if (status != kExitUpdated) return;
    // Called from the loop's step that collects children: a failure here is
    // reported and must not end the broker.
    try {
        startSignaturesReader();
    } catch (const std::exception& e) {
        std::cerr << "recounting the signatures after an update: " << e.what() << std::endl;
    }
    if (!monitorConnections.empty()) runMonitorScriptReporting(kMonitorRestart);
}

void MyDispatcher::runMonitorScript(int action) {
    // A restart that meets a waiting stop cancels it and is dropped itself: with a start running
    // and a stop waiting, nothing follows the start.
    if (action == kMonitorRestart && wantedMonitorAction == 1) {
        wantedMonitorAction = 0;
    } else {
        wantedMonitorAction = action;
    }
    if (monitorScriptRunning || wantedMonitorAction == 0) return;
    monitorAction = wantedMonitorAction;
    ArgList args;
    args.add(baseName(MonitorInitdScript));
    args.add(monitor_word(monitorAction));
    wantedMonitorAction = 0;
    runChildProcess(MonitorInitdScript.c_str(), args,
                    [](pid_t, int) { MyDispatcher::instance().monitorScriptDone(); });
    // Set after the call: if that throws, the flag stays false and a later request can still run
    // the script.
    monitorScriptRunning = true;
}

void MyDispatcher::runMonitorScriptReporting(int action) {
    try {
        runMonitorScript(action);
    } catch (const std::exception& e) {
        std::cerr << "running the monitor's init script: " << e.what() << std::endl;
    }
}

void MyDispatcher::monitorScriptDone() {
    monitorScriptRunning = false;
    // A waiting action equal to the one that just ended is not run again; 0, nothing waiting, goes
    // through runMonitorScript without effect.
    if (wantedMonitorAction != monitorAction) runMonitorScriptReporting(wantedMonitorAction);
}

}  // namespace mw
