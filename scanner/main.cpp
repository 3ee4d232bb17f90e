// qivscanner: the on-demand scanner. Start-up road: first option pass,
// banner, configuration, logger, second option pass, security and report
// checks, signals, the console front-end (bases, broker link), the run, the
// exit code.
#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>

#include "log/qivlog.h"
#include "scanner/console.h"
#include "scanner/engine_port.h"
#include "scanner/options.h"
#include "scanner/scanner_config.h"
#include "scanner/startup.h"
#include "scanner/stop_flags.h"
#include "scanner/texts.h"

namespace {

// Returns the process exit code; failures that cannot be answered here leave as exceptions for
// main. Two option passes are needed because the first decides which configuration and report file
// exist at all, while the second has to land on top of a configuration already loaded.
int run_scanner(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : scanner_text::kProgramName;

    // First pass: help, version, configuration files, quiet, report file.
    ParsedCommandLine line = parse_command_line(argc, argv);
    bool quiet = false;
    std::optional<std::string> report_file;
    std::list<std::string> config_files;
    std::unique_ptr<ScannerConfig> config;
    // Options are acted on in command-line order and before line.error is looked at. The parser
    // keeps what it read ahead of an error, so "-h -z" prints the help and returns 0, while "-z
    // -h" ends as a bad option.
    for (const ParsedOption& o : line.options) {
        switch (o.option) {
            case 'h':
                scannerUsage(program);
                return 0;
            case 'v':
                printBanner();
                return 0;
            case 'c':
            case 'C':
                // Each further -c reloads the whole list gathered so far, so "-c a -c b" ends with
                // one configuration built from both files, replacing the one built from the first
                // alone.
                config_files.push_back(o.argument);
                config = loadScannerConfig(config_files, std::cerr);
                break;
            case 'q':
                quiet = true;
                break;
            case 'o':
                report_file = o.argument;
                break;
            default:
                break;
        }
    }
    if (line.error) {
        std::cerr << *line.error << std::endl;
        return scanner_text::kExitBadOption;
    }
    if (!quiet) printBanner();
    if (!config) config = loadScannerConfig(findConfigFiles(), std::cerr);
    // Set after loading, so that the command line wins over what the configuration says.
    config->quiet = quiet;
    if (report_file) config->report_file = *report_file;

    // Logger.
    std::string destination = config->report_file;
    // An empty destination and the syslog name go to the logger as they are; only a real file name
    // is opened first, and the name that comes back replaces it.
    if (!destination.empty() && destination != QivLog::kSyslogDestination)
        destination = open_report_file(destination, config->report_append);
    SmartPtr<QivLog> log(new QivLog(scanner_text::kProgramName, destination, config->date_format,
                                    config->time_format, LOG_USER));
    log->set_level(config->report_level);

    // Second pass.
    std::optional<uint32_t> level;
    try {
        apply_second_pass(line, *config, level);
    } catch (const InvalidOption& e) {
        std::cerr << e.message << std::endl;
        scannerUsage(program);
        return scanner_text::kExitFatal;
    }
    if (level) log->set_level(*level);
    // Written back so that the configuration holds the level the log really uses, whether it came
    // from a file or from -j.
    config->report_level = log->get_level();

    log->write_level(
        true, 3,
        "Velmor Anti-Virus On-Demand Scanner for %s%s. Version %s build #%d, compiled %s, %s", "",
        scanner_text::kPlatform, scanner_text::kVersion, scanner_text::kBuild, build_date(),
        build_time());
    log->write_level(true, 3, "%s", scanner_text::kRightsLine1);
    log->write_level(true, 3, "%s", scanner_text::kRightsLine2);

    // The two ids differ when the program runs set-user-ID. The run ends here, before any path is
    // scanned.
    if (getuid() != geteuid()) {
        const char* text = scanner_text::kSecurityError;
        std::printf("%s\n", text);
        log->write_level(true, 0, "%s", text);
        return scanner_text::kExitFatal;
    }
    config->path_args = line.paths;

    if (config->settings.use_cache && config->settings.cache_database.empty()) {
        log->write_level(true, 0, "Vcache database file is not set");
        return scanner_text::kExitFatal;
    }
    if ((config->settings.scan_flags & kFlagCure) && config->settings.backup_folder.empty())
        log->write_level(true, 3,
                         "Warning: the cure option is set, but there is no backup path set");

    install_signal_handlers();

    // The scanner gets plain pointers to the configuration, the log and these two action objects,
    // so all of them are declared before it and are destroyed after it.
    QivActions_Object_console object_actions(log.get(), config->backup_path);
    QivActions_Container_console container_actions(log.get(), config->backup_path);
    QivScanner_console scanner(make_scan_engine);
    int code = 0;
    try {
        scanner.init(config.get(), log.get(), &object_actions, &container_actions);
        // With a virus list file the job is done by init, which has the names written while the
        // bases load; no path is scanned and the code stays 0.
        if (config->virus_list_file.empty()) code = scanner.run();
        // A stop overrides the code that run returned. SIGTERM is tested first and so wins when
        // both signals came.
        if (terminated_flag) {
            if (!quiet) std::printf("Terminated\n");
            log->write_level(true, 1, "Qivscanner is terminated by SIGTERM");
            scanner.sendError("Qivscanner is terminated by SIGTERM");
            code = scanner_text::kExitFatal;
        } else if (interrupted_flag) {
            if (!quiet) std::printf("Interrupted\n");
            log->write_level(true, 1, "Qivscanner is interrupted by SIGINT");
            scanner.sendError("Qivscanner is terminated by SIGINT");
            code = scanner_text::kExitFatal;
        }
    } catch (const QivScanner_console::Error& e) {
        if (!quiet) std::cerr << e.message << std::endl;
        log->write_level(true, 0, "%s", e.message.c_str());
        scanner.sendError(e.message);
        code = e.code;
    }
    std::fflush(stdout);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    // Comes before any file is opened: a new file takes the lowest free descriptor, so with 1 or 2
    // closed at the start a report could receive the console output.
    open_standard_descriptors();
    try {
        return run_scanner(argc, argv);
    } catch (const StartupExit& e) {
        std::fflush(stdout);
        return e.code;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return scanner_text::kExitFatal;
    }
}
