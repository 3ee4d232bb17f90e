// Servers for tests, started on 127.0.0.1 with a port that was free, each
// with its private configuration in a TempDir of its own, waited for until
// they accept connections, and stopped by their pid when the object goes
// (or by stop()). Real servers stand in for the update sources: nginx for
// HTTP, tinyproxy and squid for HTTP proxies; the fake server of tools/fake-servers misbehaves on
// purpose where no real server does. A missing program throws std::runtime_error naming the Debian
// package that brings it. Not for product code.
#ifndef QIV_TESTSUPPORT_TEST_SERVERS_H
#define QIV_TESTSUPPORT_TEST_SERVERS_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qivtest/temp_dir.h"

namespace qivtest {

// `program` when it can be run; otherwise throws std::runtime_error
// "<program> is missing: install the Debian package <package>".
std::string require_program(const std::string& program, const std::string& package);
// A TCP port on 127.0.0.1 that nothing listened on at the time of the call.
uint16_t free_port();
// Whether something accepts a connection on 127.0.0.1:port now.
bool accepting(uint16_t port);

// A started server process, ended by SIGTERM (SIGKILL after ten seconds) and
// reaped.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" followed by `path`.
    std::string url(const std::string& path = "/") const;
    void stop();

protected:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

// nginx (master_process off, as the test's user) serving the folder `root`
// on 127.0.0.1; `server_lines` are added inside its server block.
class NginxServer : public ServerProcess {
public:
    explicit NginxServer(const std::string& root, const std::string& server_lines = {});
    const std::string& folder() const { return dir_.path(); }
    // The access log: one line per answer, "<connection number> <request
    // number on it> "<request line>" <status> <body bytes>".
    std::string access_log() const;

private:
    TempDir dir_;
};

// tinyproxy in the foreground on 127.0.0.1; with a `user`, it asks for
// Basic authorization with that user name and `password`.
class TinyproxyServer : public ServerProcess {
public:
    explicit TinyproxyServer(const std::string& user = {}, const std::string& password = {});
    std::string log() const;

private:
    TempDir dir_;
};

// squid in the foreground (-N) on 127.0.0.1, caching nothing; its folder is
// handed to the user proxy when run by root. With a `user`, it asks for
// Basic authorization (basic_ncsa_auth over a password file made by
// "openssl passwd") with that user name and `password`.
class SquidServer : public ServerProcess {
public:
    explicit SquidServer(const std::string& user = {}, const std::string& password = {});
    // squid's access log (native format).
    std::string access_log() const;

private:
    TempDir dir_;
};

// vsftpd in the foreground on 127.0.0.1, anonymous only, with `root` (made
// readable to all) as the anonymous folder; passive and active data
// connections. Logins other than "anonymous" or "ftp" get 530.
class VsftpdServer : public ServerProcess {
public:
    explicit VsftpdServer(const std::string& root);
    // "ftp://127.0.0.1:<port>" followed by `path`.
    std::string ftp_url(const std::string& path = "/") const;
    // The protocol log (every command and reply).
    std::string log() const;

private:
    TempDir dir_;
};

// /usr/bin/python3 tools/fake-servers/fake_server.py <mode> <options...>,
// which prints the port it listens on.
class FakeServer : public ServerProcess {
public:
    explicit FakeServer(const std::string& mode, const std::vector<std::string>& options = {});
};

}  // namespace qivtest

#endif
