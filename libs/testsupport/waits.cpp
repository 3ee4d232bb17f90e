/*
 * Polls for files and processes with a bounded number of short pauses, so a test that waits in
 * vain gets a failure value and does not hang.
 */
#include "qivtest/waits.h"

#include <chrono>
#include <thread>

#include "files/proc_stat.h"
#include "qivtest/temp_dir.h"

namespace qivtest {

namespace {
// 24000 rounds of 5 ms make a limit of about two minutes for one wait.
constexpr int kRounds = 24000;  // of 5 ms
}

void pause_briefly() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

bool wait_for(const std::string& path) {
    for (int i = 0; i < kRounds; ++i, pause_briefly())
        if (exists_nofollow(path)) return true;
    return false;
}

bool running(pid_t pid) {
    return qivio::process_alive(pid);
}

bool ends(pid_t pid) {
    for (int i = 0; i < kRounds; ++i, pause_briefly())
        if (!running(pid)) return true;
    return false;
}

// Returns 0 when the file or its closing newline does not come in time. The two waits are counted
// separately, so this can take twice the limit.
pid_t started_pid(const std::string& path) {
    if (!wait_for(path + ".started")) return 0;
    for (int i = 0; i < kRounds; ++i, pause_briefly()) {
        const std::string text = read_text(path + ".started");
        // stoi stops at the newline.
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
    }
    return 0;
}

}  // namespace qivtest
