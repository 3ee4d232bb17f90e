// fake-renewix: stand-in of the updater for the broker's tests, until the
// real updater lands.
//
//   fake-renewix -c CONFIG [-g URL]
//
// Its folder of work is $QIV_FAKE_RENEWIX_DIR. There it records what it was
// given ("args": one argument a line, argv[0] first; "config": a copy of the
// configuration; "pid") and runs "script", one command a line:
//   connect              connect to MiddlewareAddress of CONFIG's [network]
//   event NAME [VALUE..] send an event (values in mwctl's notation)
//   close                close the connection (the process goes on)
//   sleep MS             wait MS milliseconds
//   wait                 wait for SIGINT
//   exit CODE            the exit code (default 0); the script goes on
// SIGINT at any time ends the script: "sigint" is appended to "signals" and
// the program exits with the code set so far. At the end of the script it
// closes its connection and exits with that code.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/response.h"
#include "middleware/unix_client.h"
#include "value_notation.h"

namespace {

volatile sig_atomic_t g_interrupted = 0;

void on_sigint(int) {
    g_interrupted = 1;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string middleware_address(const std::string& config) {
    std::istringstream in(config);
    std::string line;
    bool network = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '[') network = line == "[network]";
        const std::string key = "MiddlewareAddress=";
        if (network && line.rfind(key, 0) == 0) return line.substr(key.size());
    }
    return {};
}

// Sleeps up to `ms` milliseconds; false when SIGINT came.
bool nap(long ms) {
    while (ms > 0 && !g_interrupted) {
        const long step = ms < 50 ? ms : 50;
        ::usleep(static_cast<useconds_t>(step * 1000));
        ms -= step;
    }
    return !g_interrupted;
}

int run(int argc, char** argv) {
    const char* dir_env = std::getenv("QIV_FAKE_RENEWIX_DIR");
    if (dir_env == nullptr) {
        std::cerr << "fake-renewix: QIV_FAKE_RENEWIX_DIR is not set\n";
        return 3;
    }
    const std::string dir = dir_env;
    std::string config_path;
    {
        std::ofstream args(dir + "/args");
        for (int i = 0; i < argc; ++i) args << argv[i] << "\n";
    }
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "-c") config_path = argv[i + 1];
    }
    const std::string config = read_file(config_path);
    std::ofstream(dir + "/config", std::ios::binary) << config;
    std::ofstream(dir + "/pid") << ::getpid() << "\n";

    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    ::sigaction(SIGINT, &sa, nullptr);

    int code = 0;
    int s = -1;
    std::istringstream script(read_file(dir + "/script"));
    std::string line;
    while (!g_interrupted && std::getline(script, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "connect") {
            const sockaddr_un addr = mw::socket_address(middleware_address(config));
            s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
                std::cerr << "fake-renewix: connect: " << std::strerror(errno) << "\n";
                return 3;
            }
        } else if (command == "event") {
            std::string name, value;
            words >> name;
            ipc::Response event(ipc::Response::RT_EVENT, name, "");
            while (words >> value) event.values.push_back(mwctl::parse_value(value));
            std::string frame;
            ipc::response_to_protocol(event, frame);
            if (s < 0 || !mw::send_all(s, frame)) {
                std::cerr << "fake-renewix: cannot send " << name << "\n";
                return 3;
            }
        } else if (command == "close") {
            if (s >= 0) ::close(s);
            s = -1;
        } else if (command == "sleep") {
            long ms = 0;
            words >> ms;
            nap(ms);
        } else if (command == "wait") {
            while (!g_interrupted) ::pause();
        } else if (command == "exit") {
            words >> code;
        }
    }
    if (g_interrupted) std::ofstream(dir + "/signals", std::ios::app) << "sigint\n";
    if (s >= 0) ::close(s);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "fake-renewix: " << e.what() << "\n";
        return 3;
    }
}
