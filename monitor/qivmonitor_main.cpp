// qivmonitor: the on-access monitor daemon. Start-up road: options, the
// configuration file check, the root check, then passes of the restart
// loop (install information, configuration, logger, banner, the
// kernel-module session on the first pass, the monitor, which daemonises on
// the first pass and runs until it stops), then the exit sequence.
#include <getopt.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/app_setup.h"
#include "config/config_error.h"
#include "config/daemon_settings.h"
#include "ipc/response.h"
#include "log/qivlog.h"
#include "monitor/monitor_console.h"
#include "monitor/monitor_startup.h"
#include "net/error.h"
#include "net/middle_command.h"
#include "services/engine_error.h"

namespace {

using namespace monitor_text;

// What lives across the passes of one run.
struct RunState {
    std::string config_path;
    SmartPtr<MonitorConfig> config;
    SmartPtr<QivLog> log;
    SmartPtr<Monitor_Module> module;
    ModuleHolder module_holder;
    SmartPtr<EngineServiceHolder> engine_service;
    SmartPtr<Monitor_console> monitor;
    int exit_code = kExitOk;
};

// Reads the options; returns the configuration file path (empty: none) or
// ends the process for "-h", "-v" and bad options.
std::string parse_options(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : kProgramName;
    std::string path;
    opterr = 0;
    int option;
    while ((option = ::getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
            case 'h':
                print_usage(program);
                std::exit(kExitOk);
            case 'v':
                print_version();
            case 'c':
            case 'C':
                path = optarg;
                break;
            default:
                print_usage(program);
                std::exit(kExitFatal);
        }
    }
    return path;
}

// Install information, configuration, logger and banner of one pass.
void prepare_pass(RunState& run) {
    const std::string setup_path = QivConfig::appsetup_path();
    std::string main_config;
    try {
        QivConfig::AppSetup setup(0, setup_path, false);
        setup.load();
        main_config = setup.default_config;
    } catch (const QivConfig::ConfigError&) {
        throw MonitorError(5, kCannotLoadSetup + setup_path);
    }
    if (run.config_path.empty()) run.config_path = main_config;

    load_monitor_config(run.config_path, run.config);
    run.config->restart = true;
    run.config->config_file_path = run.config_path;
    use_trusted_key_file(run.config_path);

    const MonitorConfig& c = *run.config;
    run.log = new QivLog(kProgramName, c.reportfilename, c.dateformat, c.timeformat, LOG_DAEMON);
    run.log->set_level(static_cast<std::uint32_t>(c.reportlevel));
    if (c.reportfilename != QivLog::kSyslogDestination && !c.append)
        ::unlink(c.reportfilename.c_str());

    run.log->write_level(true, 3, "%s", banner_line().c_str());
    run.log->write_level(true, 3, "%s", kRightsLine1);
    run.log->write_level(true, 3, "%s", kRightsLine2);
    run.log->write_level(true, 3, kConfigFile, run.config_path.c_str());
    if (c.cure && c.backuppath.empty()) run.log->write_level(true, 3, "%s", kNoBackupPath);
}

void run_pass(RunState& run) {
    prepare_pass(run);
    if (!run.module) {
        run.module = new Monitor_Module(run.config);
        run.module->start();
        run.module_holder = run.module;
    }
    run.monitor = new Monitor_console(run.config, run.log, run.engine_service, run.module_holder);
    run.monitor->start();
    run.monitor = nullptr;
}

// A fatal error of a pass: standard error, log, "monitor_error", status.
void fatal(RunState& run, const std::string& text, const char* log_format,
           const std::string& event_text, int code) {
    if (!(run.monitor && Monitor_console::is_daemonised()))
        std::fprintf(stderr, "%s\n", text.c_str());
    if (run.log) run.log->write_level(true, 0, log_format, text.c_str());
    if (run.config && run.log) {
        ipc::Response event(ipc::Response::RT_EVENT, kEvError, "");
        event.values.emplace_back(event_text);
        MiddleCommand(run.config->middlewareaddress, run.log).send_middleware_event_sync(event);
    }
    run.exit_code = code;
    // A daemon that has not started yet tells the waiting starting process.
    if (run.monitor) run.monitor->notify_parent(code);
    run.monitor = nullptr;
}

void run_passes(RunState& run) {
    while (run.config->restart) {
        try {
            run_pass(run);
        } catch (const Net::Error& e) {
            fatal(run, e.text(), kLibnetLine, kSystemError + e.text(), kExitFatal);
        } catch (const MonitorError& e) {
            fatal(run, e.what(), "%s", e.what(), e.code() == 1 ? kExitBasesNotLoaded : kExitFatal);
        } catch (const std::exception& e) {
            fatal(run, e.what(), kStdLine, kSystemError + std::string(e.what()), kExitFatal);
        } catch (const QivEngineError& e) {
            std::string text = "Internal error #";
            append_text(append_text(append_decimal(text, e.code()), " : "), e.text());
            fatal(run, text, "%s", kSystemError + text, kExitFatal);
        } catch (const QivConfig::ConfigError& e) {
            std::string text = config_error_detail(e.code, e.section, e.parameter, e.text);
            if (text.empty()) text = e.text;
            fatal(run, text, kConfigErrorLine, kSystemError + text, kExitFatal);
        } catch (...) {
            fatal(run, kUnknownError, "%s", kSystemError + std::string(kUnknownError), kExitFatal);
        }
        if (run.exit_code != kExitOk) return;
    }
}

void exit_sequence(RunState& run) {
    run.engine_service = nullptr;
    if (run.module) run.module->stop();
    if (run.log) run.log->write_level(true, 3, "%s", kFinished);
    run.log = nullptr;
    run.module_holder = nullptr;
    run.module = nullptr;
    run.config = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    QivConfig::install_daemon_settings(QivConfig::DaemonSettings::from_environment());
    RunState run;
    run.config_path = parse_options(argc, argv);

    struct stat st;
    if (!run.config_path.empty() && ::lstat(run.config_path.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s%s\n", kCannotOpenConfig, run.config_path.c_str());
        print_usage(argc > 0 ? argv[0] : kProgramName);
        return kExitNoConfig;
    }
    if (::getuid() != 0) {
        std::fprintf(stderr, "%s\n", kOnlyRoot);
        return kExitFatal;
    }
    // The daemon works in "/", and every reload reads the file again.
    if (!run.config_path.empty() && run.config_path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr)
            run.config_path = std::string(cwd) + "/" + run.config_path;
    }
    install_test_clock();

    run.config = new MonitorConfig(run.config_path);
    run.config->restart = true;
    run.engine_service = new EngineServiceHolder();

    run_passes(run);
    exit_sequence(run);
    return run.exit_code;
}
