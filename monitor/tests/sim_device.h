// A running qivmon-sim for one test: its own folder (mount point, control
// socket, flag file), the environment that points the monitor at it, and a
// line-based client of its control socket. The stand-in is stopped and its
// folder unmounted when the object goes.
#ifndef QIV_MONITOR_TESTS_SIM_DEVICE_H
#define QIV_MONITOR_TESTS_SIM_DEVICE_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "qivtest/temp_dir.h"

class SimDevice {
public:
    // Starts the stand-in with these extra options. ok() tells whether it
    // runs; why() says what is missing when it does not (no /dev/fuse, no
    // stand-in built).
    explicit SimDevice(const std::vector<std::string>& options = {});
    ~SimDevice();
    SimDevice(const SimDevice&) = delete;
    SimDevice& operator=(const SimDevice&) = delete;

    bool ok() const { return pid_ > 0 && control_ >= 0; }
    const std::string& why() const { return why_; }

    // Sends a control command and returns the answer line without "ok ";
    // throws std::runtime_error for an "error" answer or a broken socket.
    std::string command(const std::string& line);
    // The numbers of an answer ("trusted" -> pids, "cachesize" -> 3 numbers).
    std::vector<long long> numbers(const std::string& line);
    // The records written to the device: {ms, pid, HEX} per record.
    struct Write {
        long long ms;
        pid_t pid;
        std::string hex;
    };
    std::vector<Write> writes();

    qivtest::TempDir& dir() { return dir_; }
    std::string device() const { return mount_ + "/device"; }
    std::string module_flag() const { return dir_.file("module-loaded"); }

    // Sets the environment of the module settings to this stand-in.
    void export_paths() const;

private:
    qivtest::TempDir dir_;
    std::string mount_;
    pid_t pid_ = -1;
    int control_ = -1;
    std::string why_;
    std::string pending_;
};

std::string hex_of(const std::vector<uint8_t>& bytes);

#endif
