// What the network engine is configured with: the scan daemons to use and
// the exchange settings of their sessions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ScanDaemonServer {
    std::string address;   // a UNIX socket path starting with "/", or host[:port]
    int32_t priority = 0;  // larger is preferred
};
using ScanDaemonServerList = std::vector<ScanDaemonServer>;

struct ScanDaemonSettings {
    unsigned first_timeout = 30;    // seconds
    unsigned second_timeout = 30;   // seconds
    unsigned connect_timeout = 30;  // seconds
    unsigned buffer_size = 8192;    // bytes
    // Largest file a daemon may send back to replace a scanned file (bytes);
    // 0: the size of the scanned file.
    uint64_t returned_file_cap = 0;
};
