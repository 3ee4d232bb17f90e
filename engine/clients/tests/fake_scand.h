// The fake scan daemon (tools/fake-scand/fake_scand.py) as a child process
// of one test: started with the test's own arguments, listening on a free
// TCP port and, when asked, on a UNIX socket in the test's folder; killed
// when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qivtest {

inline const std::string kEicar =
    "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*";

class FakeDaemon {
public:
    explicit FakeDaemon(const std::vector<std::string>& args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv{QIV_PYTHON, QIV_FAKE_SCAND};
        argv.insert(argv.end(), args.begin(), args.end());
        for (std::size_t i = 0; i + 1 < args.size(); ++i)
            if (args[i] == "--log") log_ = args[i + 1];
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            std::vector<char*> av;
            for (auto& a : argv) av.push_back(a.data());
            av.push_back(nullptr);
            execv(av[0], av.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') text.push_back(c);
        close(out[0]);
        if (std::sscanf(text.c_str(), "port %d", &port_) != 1) throw std::runtime_error("no port");
    }
    ~FakeDaemon() {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    std::string tcp() const { return "127.0.0.1:" + std::to_string(port_); }

    // The events the daemon logged so far (started with --log), in order.
    std::vector<std::string> events() const {
        std::vector<std::string> lines;
        std::ifstream in(log_);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    int count(const std::string& event) const {
        int n = 0;
        for (const std::string& e : events()) n += e == event;
        return n;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string log_;
};

}  // namespace qivtest
