// The scan-daemon client's own cost: an asynchronous session reads a scan
// reply of many name lines from a socket pair (the daemon's side is written
// by the benchmark itself, so only the client is measured) and the record is
// turned into a check outcome. Argument: the number of 322 name lines.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "clients/scan_daemon.h"
#include "clients/scan_daemon_pool.h"
#include "qivtest/temp_dir.h"

namespace {

using namespace ScanDaemon;

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void BM_ScanReply(benchmark::State& state) {
    const int names = static_cast<int>(state.range(0));
    qivtest::TempDir dir("qivscand-bench");
    const std::string file = dir.write("target", "content");
    std::string reply;
    for (int i = 0; i < names; ++i) reply += "322-Bench.Name." + std::to_string(i) + "\r\n";
    reply += "230 infected\r\n";

    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        state.SkipWithError("socketpair");
        return;
    }
    int size = 1 << 20;
    setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    ScanDaemonSession* session = scan_session_new(8192, 30, 30, kFlagAsync);
    session->fd = fds[0];
    char command[2048];
    std::size_t detected = 0;
    for (auto _ : state) {
        ScanRecord record;
        if (scan_session_scan(session, file.c_str(), &record, 0) != kInProgress) {
            state.SkipWithError("scan not started");
            break;
        }
        while (scan_session_wants_write(session)) scan_session_step(session);
        (void)!read(fds[1], command, sizeof command);
        write_all(fds[1], reply);
        while (session->step != nullptr) scan_session_step(session);
        CheckOutcome outcome;
        convert_scan_record(record, &outcome);
        detected += outcome.detected.size();
    }
    if (detected != static_cast<std::size_t>(names) * state.iterations())
        state.SkipWithError("names were lost");
    state.SetItemsProcessed(state.iterations() * (names + 1));
    scan_session_free(session);
    close(fds[1]);
}

BENCHMARK(BM_ScanReply)->ArgName("names")->Arg(1)->Arg(100)->Arg(2000);

}  // namespace
