// mwctl: a command-line client of the broker. Sends one request or event and
// prints what comes back (answers and events) with the IPC value printer.
//
//   mwctl [-s SOCKET] [-e] [-n COUNT] [-t SECONDS] NAME [VALUE...]
//
// -s  the broker's socket (default: MiddlewareAddress of the configuration
//     found through the install information)
// -e  send an event instead of a request
// -n  messages to print before ending (default 1 for a request, 0 for an
//     event)
// -t  seconds to wait for them (default 10)
// VALUEs use the notation of value_notation.h.
//
// Exit codes: 0 when COUNT messages arrived or the broker closed the
// connection (printed as "closed"), 2 on time-out, 1 on other failures.
// Run it as another user with setpriv --reuid U --regid G --init-groups.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "../tool_main.h"
#include "ipc/helper.h"
#include "ipc/response.h"
#include "ipc/value_printer.h"
#include "middleware/global_cfg.h"
#include "middleware/unix_client.h"
#include "value_notation.h"

namespace {

const char* const kUsage =
    "usage: mwctl [-s SOCKET] [-e] [-n COUNT] [-t SECONDS] NAME [VALUE...]\n";

const char* kind_name(const ipc::Response& m) {
    if (m.is_request()) return "request";
    if (m.is_event()) return "event";
    return "answer";
}

void print(const ipc::Response& m) {
    std::cout << kind_name(m) << " " << m.name;
    if (!m.error.empty()) std::cout << " error: " << m.error;
    std::cout << "\n";
    for (const ipc::Value& v : m.values) std::cout << ipc::ValTabulator{1, v};
    std::cout.flush();
}

int run(int argc, char** argv) {
    std::string path;
    bool event = false;
    int count = -1;
    int seconds = 10;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string opt = argv[i];
        if (opt == "-e") {
            event = true;
        } else if ((opt == "-s" || opt == "-n" || opt == "-t") && i + 1 < argc) {
            const std::string arg = argv[++i];
            if (opt == "-s") path = arg;
            if (opt == "-n") count = std::stoi(arg);
            if (opt == "-t") seconds = std::stoi(arg);
        } else {
            std::cerr << kUsage;
            return 1;
        }
    }
    if (i >= argc) {
        std::cerr << kUsage;
        return 1;
    }
    if (count < 0) count = event ? 0 : 1;
    ipc::Response message(event ? ipc::Response::RT_EVENT : ipc::Response::RT_REQUEST, argv[i++],
                          "");
    for (; i < argc; ++i) message.values.push_back(mwctl::parse_value(argv[i]));
    if (path.empty()) path = mw::CfgBase().MiddlewareAddress;

    const sockaddr_un sa = mw::socket_address(path);
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        std::cerr << "mwctl: cannot connect to " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    std::string frame;
    ipc::response_to_protocol(message, frame);
    if (!mw::send_all(s, frame)) {
        std::cerr << "mwctl: cannot send: " << std::strerror(errno) << "\n";
        return 1;
    }

    ipc::NAHelper reader;
    int printed = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (printed < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) {
            std::cerr << "mwctl: time-out after " << printed << " of " << count << " messages\n";
            return 2;
        }
        pollfd p{s, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(s, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::cout << "closed\n";
            return 0;
        }
        reader.put(buf, static_cast<int>(n));
        while (!reader.empty() && printed < count) {
            ipc::Response m;
            reader.get(m);
            print(m);
            ++printed;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::run_tool("mwctl", run, argc, argv);
}
