#include "sim_device.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "monitor/module_settings.h"

#ifndef QIVMON_SIM_PATH
#define QIVMON_SIM_PATH ""
#endif

namespace {

// Reads one line from fd; false at end of data.
bool read_line(int fd, std::string& pending, std::string& line) {
    for (;;) {
        const auto eol = pending.find('\n');
        if (eol != std::string::npos) {
            line = pending.substr(0, eol);
            pending.erase(0, eol + 1);
            return true;
        }
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        pending.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace

std::string hex_of(const std::vector<uint8_t>& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (uint8_t b : bytes) {
        // High half first, in capitals: 0x2F gives "2F".
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

SimDevice::SimDevice(const std::vector<std::string>& options)
    : dir_("qivmonsim"), mount_(dir_.file("mnt")) {
    if (std::string(QIVMON_SIM_PATH).empty()) {
        why_ = "qivmon-sim is not built (libfuse3 missing)";
        return;
    }
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        why_ = "no usable /dev/fuse here: the device stand-in cannot run";
        return;
    }
    ::mkdir(mount_.c_str(), 0755);
    // The test folder is 0700; other users (the "nobody" test) must reach
    // the mount point through it.
    ::chmod(dir_.path().c_str(), 0755);
    const std::string control = dir_.file("control.sock");
    int ready[2];
    // Both ends close on exec, so the child keeps just the copy it makes as descriptor 3, the
    // number given after --ready-fd.
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        why_ = "pipe failed";
        return;
    }
    std::vector<std::string> args = {QIVMON_SIM_PATH, "--mount",    mount_, "--control",
                                     control,         "--ready-fd", "3",    "--module-flag",
                                     module_flag()};
    args.insert(args.end(), options.begin(), options.end());
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(ready[1], 3);  // dup2 clears close-on-exec on the copy
        // The pointers lead into the strings of `args`, which stay alive until exec replaces the
        // process.
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(ready[1]);
    std::string line, pending;
    // The parent has closed its own write end, so a child that dies early gives end of data here
    // instead of a wait without end. The control socket is tried after "ready" and not before.
    const bool up = pid_ > 0 && read_line(ready[0], pending, line) && line == "ready";
    ::close(ready[0]);
    if (!up) {
        // pid_ stays set here, so the destructor still stops and reaps a child that never became
        // ready.
        why_ = "qivmon-sim did not start (FUSE mount refused here?)";
        return;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is never written, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, control.c_str(), sizeof addr.sun_path - 1);
    control_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(control_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(control_);
        control_ = -1;
        why_ = "cannot connect to the control socket of qivmon-sim";
    }
}

SimDevice::~SimDevice() {
    if (control_ >= 0) ::close(control_);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        // The stand-in unmounts on SIGTERM; if it does not end, it is killed
        // and the mount detached so that the folder can go.
        bool ended = false;
        // Polls for up to 2000 times 5 ms, about 10 seconds, before turning to SIGKILL.
        for (int i = 0; i < 2000 && !ended; ++i) {
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            // ECHILD: reaped already (a process that ignores SIGCHLD).
            ended = r == pid_ || (r < 0 && errno == ECHILD);
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!ended) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        ::umount2(mount_.c_str(), MNT_DETACH);
    }
}

std::string SimDevice::command(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(control_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
        throw std::runtime_error("qivmon-sim control: write failed");
    std::string answer;
    if (!read_line(control_, pending_, answer))
        throw std::runtime_error("qivmon-sim control: no answer to " + line);
    if (answer.rfind("ok", 0) != 0) throw std::runtime_error("qivmon-sim: " + answer);
    // "ok 1 2 3" gives "1 2 3"; a bare "ok" has no text after it and gives an empty string.
    return answer.size() > 3 ? answer.substr(3) : "";
}

std::vector<long long> SimDevice::numbers(const std::string& line) {
    std::istringstream in(command(line));
    std::vector<long long> out;
    // Reading stops at the first item that is not a number; an empty answer gives an empty vector.
    for (long long v; in >> v;) out.push_back(v);
    return out;
}

std::vector<SimDevice::Write> SimDevice::writes() {
    std::istringstream in(command("writes"));
    std::vector<Write> out;
    for (std::string item; in >> item;) {
        // "12:345:0A0B" has colons at 2 and 6, which gives ms 12, pid 345 and hex "0A0B".
        const auto a = item.find(':'), b = item.find(':', a + 1);
        out.push_back({std::stoll(item.substr(0, a)),
                       static_cast<pid_t>(std::stol(item.substr(a + 1, b - a - 1))),
                       item.substr(b + 1)});
    }
    return out;
}

void SimDevice::export_paths() const {
    ::setenv("QIV_MONITOR_DEVICE", device().c_str(), 1);
    ::setenv(qivmod::kProcFileEnv, (mount_ + "/qivmonitor").c_str(), 1);
    ::setenv(qivmod::kModulesFileEnv, (mount_ + "/modules").c_str(), 1);
}
