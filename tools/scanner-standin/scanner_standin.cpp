// scanner-standin: started by the broker in place of qivscanner, with the
// scanner's command line (-c CONFIG -W ADDRESS -@LIST). The first line of
// the object list names a script, so every task of one broker can have its
// own; the include path of the task is the script's path. Script commands,
// one a line (blank lines and lines starting with "#" are skipped):
//
//   log PATH          append every message received from now on to PATH,
//                     one line each: the name, then the values (bool as
//                     true/false, numbers, text), blank-separated
//   connect           connect to the broker's address
//   event NAME [V..]  send an event; values in mwctl's notation
//   await NAME        read messages until one named NAME has arrived
//   drain             read messages until the broker closes the connection
//   sleep MS          wait
//   hang              wait until killed
//   exit N            end now with exit code N
//
// At the end of the script the program ends with exit code 0.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "../tool_main.h"
#include "ipc/helper.h"
#include "ipc/response.h"
#include "middleware/unix_client.h"
#include "value_notation.h"

namespace {

std::string short_form(const ipc::Value& v) {
    switch (v.my_type()) {
        case ipc::Value::VT_BOOL:
            return static_cast<bool>(v) ? "true" : "false";
        case ipc::Value::VT_INT:
            return std::to_string(static_cast<int>(v));
        case ipc::Value::VT_TIMET:
            return std::to_string(static_cast<long>(v));
        case ipc::Value::VT_INT64:
            return std::to_string(static_cast<long long>(v));
        case ipc::Value::VT_DOUBLE:
            return std::to_string(static_cast<double>(v));
        case ipc::Value::VT_STRING:
            return v.as_string();
        default:
            return "<" + std::to_string(v.my_type()) + ">";
    }
}

class Link {
public:
    bool connect(const std::string& address) {
        const sockaddr_un sa = mw::socket_address(address);
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    }
    bool send(const ipc::Response& message) {
        std::string frame;
        ipc::response_to_protocol(message, frame);
        return mw::send_all(fd_, frame);
    }
    // The next message; false when the connection has closed.
    bool next(ipc::Response& message) {
        while (reader_.empty()) {
            char buf[4096];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            reader_.put(buf, static_cast<int>(n));
        }
        reader_.get(message, true);
        return true;
    }

private:
    int fd_ = -1;
    ipc::NAHelper reader_;
};

void record(const std::string& log, const ipc::Response& m) {
    if (log.empty()) return;
    std::string line = m.name;
    for (const ipc::Value& v : m.values) line += " " + short_form(v);
    std::ofstream(log, std::ios::app) << line << "\n";
}

int run(int argc, char** argv) {
    std::string address, list;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-W" && i + 1 < argc) address = argv[++i];
        if (a.rfind("-@", 0) == 0) list = a.substr(2);
    }
    std::string script_path;
    std::getline(std::ifstream(list), script_path);
    std::ifstream script(script_path);
    if (!script) {
        std::cerr << "scanner-standin: no script in " << list << "\n";
        return 3;
    }
    Link link;
    std::string log;
    std::string line;
    while (std::getline(script, line)) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command) || command[0] == '#') continue;
        if (command == "log") {
            words >> log;
        } else if (command == "connect") {
            if (!link.connect(address)) return 4;
        } else if (command == "event") {
            std::string name, value;
            words >> name;
            ipc::Response event(ipc::Response::RT_EVENT, name, "");
            while (words >> value) event.values.push_back(mwctl::parse_value(value));
            if (!link.send(event)) return 5;
        } else if (command == "await" || command == "drain") {
            std::string name;
            words >> name;
            for (;;) {
                ipc::Response m;
                if (!link.next(m)) {
                    if (command == "drain") break;
                    return 6;
                }
                record(log, m);
                if (command == "await" && m.name == name) break;
            }
        } else if (command == "sleep") {
            int ms = 0;
            words >> ms;
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        } else if (command == "hang") {
            for (;;) ::pause();
        } else if (command == "exit") {
            int code = 0;
            words >> code;
            return code;
        } else {
            std::cerr << "scanner-standin: unknown command " << command << "\n";
            return 2;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return tools::run_tool("scanner-standin", run, argc, argv);
}
