/*
 * Starts server programs as child processes and holds each constructor back until its server can
 * be used. nginx, tinyproxy, squid and vsftpd get a configuration written for a port that was just
 * free, and are then polled with test connections; if one ends early, a new port and a new
 * configuration are tried. The fake server picks its own port and reports it through a pipe. The
 * constructors leave the pid and port in the ServerProcess base, whose stop() ends and reaps the
 * child; a start that fails throws, in most cases with the server's own log in the message.
 */
#include "qivtest/test_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "qivtest/waits.h"

namespace qivtest {

namespace {

// Port 0 is valid here too: free_port binds to it to let the kernel choose.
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
    // execv takes pointers to non-const characters but does not write through them; `argv` must
    // outlive the call.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        // The copy made by dup2 has no close-on-exec flag, so a pipe end opened with O_CLOEXEC
        // lives on as the server's standard output while the original descriptor closes at execv.
        dup2(out_fd != -1 ? out_fd : null, 1);
        dup2(err != -1 ? err : null, 2);
        // The server inherits the signal mask of the test; with SIGTERM blocked in it, stop()
        // would have to wait for its SIGKILL.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execv(args[0], args.data());
        // A failed execv is not reported by spawn itself: the caller gets a valid pid and sees the
        // child end.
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

// Binds a socket to port 0, so that the kernel picks a port, and reads the choice back with
// getsockname. Nothing reserves the port after the return, which is why the callers that start
// servers retry.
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
    // The socket must be closed before the server can bind the port; the number stays in
    // `address`.
    close(s);
    return ntohs(address.sin_port);
}

// The probe is a real connection, closed at once without sending anything, so the server sees a
// client that comes and goes. A failure to make the socket counts as not accepting.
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

// May be called more than once: pid_ becomes -1 as soon as the child is reaped, and the destructor
// then finds nothing to do.
void ServerProcess::stop() {
    // The guard matters beyond saving work: kill with -1 would signal every process the user may
    // signal, and with 0 the test's own process group.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // 1000 rounds of 10 ms make the ten seconds of grace.
    for (int i = 0; i < 1000; ++i) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        usleep(10000);
    }
    // SIGKILL cannot be caught or ignored, so the wait after it may block without a limit of its
    // own.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

NginxServer::NginxServer(const std::string& root, const std::string& server_lines) : dir_("nginx") {
    const std::string nginx = require_program("/usr/sbin/nginx", "nginx");
    // Another test may take the free port first: then nginx ends at once and
    // the next port is tried.
    for (int attempt = 0; attempt < 20; ++attempt) {
        // The port is chosen anew for each attempt and the configuration rewritten with it, as the
        // number stands in the listen line.
        port_ = free_port();
        const std::string d = dir_.path();
        // Log, pid and temporary paths all lie in the server's folder, so no instance needs the
        // system's nginx folders. With "daemon off" and "master_process off" the spawned pid is
        // the one process that serves, and the one stop() must signal.
        write_text(d + "/nginx.conf", "daemon off;\nmaster_process off;\npid " + d +
                                          "/nginx.pid;\n"
                                          "error_log " +
                                          d +
                                          "/error.log;\n"
                                          "events { worker_connections 64; }\n"
                                          "http {\n"
                                          "  log_format qiv '$connection $connection_requests "
                                          "\"$request\" $status $body_bytes_sent';\n"
                                          "  access_log " +
                                          d +
                                          "/access.log qiv;\n"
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
        // "-e" names the error log for messages nginx writes before it has read the configuration,
        // so the exception below can show those too.
        pid_ = spawn({nginx, "-e", d + "/error.log", "-p", d, "-c", d + "/nginx.conf"}, -1,
                     d + "/stderr.log");
        for (int i = 0; i < 12000; ++i) {
            if (accepting(port_)) return;
            // WNOHANG returns 0 while nginx runs. Once it returns the pid, the child is reaped and
            // the number may be reused, so pid_ is cleared before the next attempt.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            pause_briefly();
        }
        if (pid_ > 0) break;  // still running, never accepting
    }
    // Ends an nginx that runs without accepting; after twenty early ends pid_ is -1 and this does
    // nothing.
    stop();
    throw std::runtime_error("nginx did not start: " + read_text(dir_.path() + "/error.log"));
}

std::string NginxServer::access_log() const {
    return read_text(dir_.path() + "/access.log");
}

namespace {

// Starts `argv` (made for `port`) until it accepts on a port that was free;
// another test may take the port first, then the server ends at once and
// the next port is tried. The wait is bounded (two minutes per attempt).
template <typename MakeArgv>
pid_t start_on_free_port(uint16_t& port, MakeArgv make_argv, const std::string& err_path) {
    // `port` refers to the caller's port_, so after a success url() already names the port in use.
    // make_argv must write the configuration for the port it is given before it returns the
    // command, since the server starts right after it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = free_port();
        pid_t pid = spawn(make_argv(port), -1, err_path);
        for (int i = 0; i < 12000; ++i) {
            // The connection is tried before the check for an ended child, so a server that is
            // ready at once costs no pause.
            if (accepting(port)) return pid;
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            pause_briefly();
        }
        // Still running after the full wait: another port would not help, so the child is killed
        // and reaped and no further attempt is made. The caller gets -1 and has no process left to
        // clean up.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
    }
    return -1;
}

}  // namespace

TinyproxyServer::TinyproxyServer(const std::string& user, const std::string& password)
    : dir_("tinyproxy") {
    const std::string tinyproxy = require_program("/usr/bin/tinyproxy", "tinyproxy");
    const std::string d = dir_.path();
    pid_ = start_on_free_port(
        port_,
        [&](uint16_t port) {
            // Runs once per attempt and overwrites the file of the attempt before. Without a user
            // the BasicAuth line is left out and requests need no login.
            write_text(
                d + "/tinyproxy.conf",
                "Port " + std::to_string(port) +
                    "\nListen 127.0.0.1\nTimeout 600\n"
                    "MaxClients 64\nAllow 127.0.0.1\n"
                    "LogLevel Info\nPidFile \"" +
                    d + "/tinyproxy.pid\"\nLogFile \"" + d + "/tinyproxy.log\"\n" +
                    (user.empty() ? std::string() : "BasicAuth " + user + " " + password + "\n"));
            // "-d" keeps tinyproxy from going into the background, which would leave the spawned
            // pid ended and the start taken for a failure.
            return std::vector<std::string>{tinyproxy, "-d", "-c", d + "/tinyproxy.conf"};
        },
        d + "/stderr.log");
    // A pid_ of -1 also tells the base destructor that there is nothing to stop.
    if (pid_ <= 0)
        throw std::runtime_error("tinyproxy did not start: " + read_text(d + "/tinyproxy.log") +
                                 read_text(d + "/stderr.log"));
}

std::string TinyproxyServer::log() const {
    return read_text(dir_.path() + "/tinyproxy.log");
}

SquidServer::SquidServer(const std::string& user, const std::string& password) : dir_("squid") {
    const std::string squid = require_program("/usr/sbin/squid", "squid");
    const std::string d = dir_.path();
    // squid takes the first http_access line that matches, and the configuration ends with "deny
    // all". This line admits any local client; the one used with a user names both "localhost" and
    // "authed", which must hold together.
    std::string access = "http_access allow localhost\n";
    if (!user.empty()) {
        const std::string helper = require_program("/usr/lib/squid/basic_ncsa_auth", "squid");
        const std::string openssl = require_program("/usr/bin/openssl", "openssl");
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        // openssl prints the password's hash to the pipe, in the "-apr1" form that basic_ncsa_auth
        // can check.
        const pid_t pid = spawn({openssl, "passwd", "-apr1", password}, fds[1], "/dev/null");
        // The parent's write end must go before the reading starts: while it is open, the loop
        // below would never see the end of the data.
        close(fds[1]);
        std::string hash;
        char buffer[256];
        for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
            hash.append(buffer, size_t(n));
        close(fds[0]);
        // Reaps openssl without looking at its exit code; a failed run shows as an empty hash
        // instead.
        waitpid(pid, nullptr, 0);
        while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
        if (hash.empty()) throw std::runtime_error("openssl passwd gave nothing");
        // One "user:hash" line, the form the helper reads; the line end openssl printed was cut
        // off above, so the file has no empty second line.
        write_text(d + "/passwd", user + ":" + hash + "\n");
        access = "auth_param basic program " + helper + " " + d +
                 "/passwd\nauth_param basic realm updates\nacl authed proxy_auth REQUIRED\n"
                 "http_access allow localhost authed\n";
    }
    // Run by root, squid works as its own user, which must write its logs.
    if (geteuid() == 0) {
        // Where the machine has no user of that name, the folder keeps its owner. The chown covers
        // the folder itself, not the files already in it.
        if (const passwd* user = getpwnam("proxy"))
            if (chown(d.c_str(), user->pw_uid, user->pw_gid) != 0)
                throw std::runtime_error("cannot hand " + d + " to the user proxy");
    }
    pid_ = start_on_free_port(
        port_,
        [&](uint16_t port) {
            // "cache deny all" sends repeated requests on to the source instead of answering them
            // from a store. "shutdown_lifetime 0 seconds" lets squid end without waiting for open
            // connections, so stop() need not use up its ten seconds.
            write_text(d + "/squid.conf",
                       "http_port 127.0.0.1:" + std::to_string(port) + "\n" + access +
                           "http_access deny all\n"
                           "cache deny all\ncache_mem 8 MB\npid_filename " +
                           d + "/squid.pid\naccess_log stdio:" + d + "/access.log\ncache_log " + d +
                           "/cache.log\ncache_store_log none\ncoredump_dir " + d +
                           "\nnetdb_filename none\nshutdown_lifetime 0 seconds\n");
            // The service name keeps the shared memory of parallel squids apart.
            return std::vector<std::string>{
                squid, "-N", "-n", "qivtest" + std::to_string(port), "-f", d + "/squid.conf"};
        },
        d + "/stderr.log");
    if (pid_ <= 0)
        throw std::runtime_error("squid did not start: " + read_text(d + "/cache.log") +
                                 read_text(d + "/stderr.log"));
}

std::string SquidServer::access_log() const {
    return read_text(dir_.path() + "/access.log");
}

VsftpdServer::VsftpdServer(const std::string& root) : dir_("vsftpd") {
    const std::string vsftpd = require_program("/usr/sbin/vsftpd", "vsftpd");
    const std::string d = dir_.path();
    // The anonymous user reads the served folder (a TempDir is private).
    chmod(d.c_str(), 0755);
    // This changes the caller's folder for good, and only its top: files and folders below need
    // modes that let the anonymous user read them.
    chmod(root.c_str(), 0755);
    ::mkdir((d + "/empty").c_str(), 0755);
    pid_ = start_on_free_port(
        port_,
        [&](uint16_t port) {
            // "run_as_launching_user" is added only without root, because vsftpd otherwise refuses
            // to start for an ordinary user. "connect_from_port_20=NO" spares active data
            // connections a privileged source port. The empty folder made above serves as
            // secure_chroot_dir.
            write_text(d + "/vsftpd.conf",
                       "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" +
                           std::to_string(port) +
                           "\nbackground=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
                           "anon_root=" +
                           root +
                           "\nlocal_enable=NO\nwrite_enable=NO\nseccomp_sandbox=NO\nisolate=NO\n"
                           "isolate_network=NO\npasv_enable=YES\nport_enable=YES\n"
                           "connect_from_port_20=NO\nsecure_chroot_dir=" +
                           d + "/empty\n" + (geteuid() == 0 ? "" : "run_as_launching_user=YES\n") +
                           "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" + d +
                           "/vsftpd.log\nidle_session_timeout=600\ndata_connection_timeout=600\n");
            return std::vector<std::string>{vsftpd, d + "/vsftpd.conf"};
        },
        d + "/stderr.log");
    if (pid_ <= 0)
        throw std::runtime_error("vsftpd did not start: " + read_text(d + "/stderr.log"));
}

std::string VsftpdServer::ftp_url(const std::string& path) const {
    return "ftp://127.0.0.1:" + std::to_string(port_) + path;
}

std::string VsftpdServer::log() const {
    return read_text(dir_.path() + "/vsftpd.log");
}

// Unlike the other servers it needs no search for a port: the script opens one and prints its
// number as the first line, which also tells that it is ready.
FakeServer::FakeServer(const std::string& mode, const std::vector<std::string>& options) {
    const std::string python = require_program("/usr/bin/python3", "python3");
    std::vector<std::string> argv = {python, QIV_SOURCE_DIR "/tools/fake-servers/fake_server.py",
                                     mode};
    argv.insert(argv.end(), options.begin(), options.end());
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = spawn(argv, pipe_fds[1], "/dev/null");
    // With the parent's write end closed, a script that ends before printing gives an end of file,
    // and the loop stops at once instead of waiting for the poll limit.
    close(pipe_fds[1]);
    std::string line;
    char c = 0;
    // The limit of 120000 ms holds for each byte anew. Reading byte by byte stops exactly at the
    // newline: "40123\n" leaves "40123" in `line`.
    pollfd entry{pipe_fds[0], POLLIN, 0};
    while (poll(&entry, 1, 120000) > 0 && read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(pipe_fds[0]);
    // atoi gives 0 for empty text or text that does not start with a number, so silence and an
    // error message both end in the failure branch.
    port_ = uint16_t(std::atoi(line.c_str()));
    if (port_ == 0) {
        stop();
        throw std::runtime_error("the fake server (" + mode + ") did not start");
    }
}

}  // namespace qivtest
