// qivmonitor: the on-access monitor daemon. Start-up road: options, the
// configuration file check, the root check, then the daemon object
// (MonitorDaemon) runs the passes of the restart loop and the exit
// sequence.
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/daemon_settings.h"
#include "monitor/monitor_daemon.h"
#include "monitor/monitor_startup.h"

namespace {

using namespace monitor_text;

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

}  // namespace

int main(int argc, char** argv) {
    QivConfig::install_daemon_settings_from_environment();
    std::string config_path = parse_options(argc, argv);

    struct stat st;
    if (!config_path.empty() && ::lstat(config_path.c_str(), &st) != 0) {
        std::fprintf(stderr, "%s%s\n", kCannotOpenConfig, config_path.c_str());
        print_usage(argc > 0 ? argv[0] : kProgramName);
        return kExitNoConfig;
    }
    if (::getuid() != 0) {
        std::fprintf(stderr, "%s\n", kOnlyRoot);
        return kExitFatal;
    }
    // The daemon works in "/", and every reload reads the file again.
    if (!config_path.empty() && config_path[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) != nullptr)
            config_path = std::string(cwd) + "/" + config_path;
    }
    install_test_clock();

    MonitorDaemon daemon(config_path);
    return daemon.run();
}
