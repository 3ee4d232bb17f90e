#include "qivtest/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "qivtest/waits.h"

namespace qivtest {

namespace {

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Starts `argv` with its standard output into `out_fd` (when not -1) and
// its error output into `err_path`.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, const std::string& err_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(out_fd != -1 ? out_fd : null, 1);
        dup2(err != -1 ? err : null, 2);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

}  // namespace

std::string require_program(const std::string& program, const std::string& package) {
    if (access(program.c_str(), X_OK) != 0)
        throw std::runtime_error(program + " is missing: install the Debian package " + package);
    return program;
}

uint16_t free_port() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) throw std::runtime_error("socket failed");
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(s);
        throw std::runtime_error("no free port");
    }
    close(s);
    return ntohs(address.sin_port);
}

bool accepting(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    sockaddr_in address = loopback(port);
    bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return ok;
}

ServerProcess::~ServerProcess() {
    stop();
}

std::string ServerProcess::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void ServerProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

NginxServer::NginxServer(const std::string& root, const std::string& server_lines) : dir_("nginx") {
    const std::string nginx = require_program("/usr/sbin/nginx", "nginx");
    // Another test may take the free port first: then nginx ends at once and
    // the next port is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port_ = free_port();
        const std::string d = dir_.path();
        write_text(d + "/nginx.conf", "daemon off;\nmaster_process off;\npid " + d +
                                          "/nginx.pid;\n"
                                          "error_log " +
                                          d +
                                          "/error.log;\n"
                                          "events { worker_connections 64; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  client_body_temp_path " +
                                          d +
                                          "/body;\n"
                                          "  proxy_temp_path " +
                                          d +
                                          "/proxy;\n"
                                          "  fastcgi_temp_path " +
                                          d +
                                          "/fastcgi;\n"
                                          "  uwsgi_temp_path " +
                                          d +
                                          "/uwsgi;\n"
                                          "  scgi_temp_path " +
                                          d +
                                          "/scgi;\n"
                                          "  default_type application/octet-stream;\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:" +
                                          std::to_string(port_) +
                                          ";\n"
                                          "    root " +
                                          root + ";\n" + server_lines + "\n  }\n}\n");
        pid_ = spawn({nginx, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, -1,
                     d + "/stderr.log");
        for (int i = 0; i < 12000; ++i) {
            if (accepting(port_)) return;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            pause_briefly();
        }
        if (pid_ > 0) break;  // still running, never accepting
    }
    stop();
    throw std::runtime_error("nginx did not start: " + read_text(dir_.path() + "/error.log"));
}

FakeServer::FakeServer(const std::string& mode, const std::vector<std::string>& options) {
    const std::string python = require_program("/usr/bin/python3", "python3");
    std::vector<std::string> argv = {python, QIV_SOURCE_DIR "/tools/fake-servers/fake_server.py",
                                     mode};
    argv.insert(argv.end(), options.begin(), options.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, pipe_fds[1], "/dev/null");
    close(pipe_fds[1]);
    std::string line;
    char c = 0;
    pollfd entry{pipe_fds[0], POLLIN, 0};
    while (poll(&entry, 1, 120000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_fds[0]);
    port_ = uint16_t(std::atoi(line.c_str()));
    if (port_ == 0) {
        stop();
        throw std::runtime_error("the fake server (" + mode + ") did not start");
    }
}

}  // namespace qivtest
