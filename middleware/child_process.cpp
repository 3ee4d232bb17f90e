/*
 * Builds argument vectors and turns them into running child processes, and detaches the broker
 * itself. A caller fills an ArgList, and runChildProcess terminates it, forks, cleans the child's
 * inherited state and execs. The parent hands the pid to the dispatcher and returns without
 * waiting, so the outcome arrives later through the completion function.
 */
#include "middleware/child_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "files/clean_child.h"
#include "middleware/my_dispatcher.h"

namespace mw {

namespace {

constexpr const char* kFailedToFork = "failed to fork";
constexpr int kExecFailed = 127;

char* copy_of(const char* text) {
    const std::size_t n = std::strlen(text) + 1;
    char* copy = new char[n];
    std::memcpy(copy, text, n);
    return copy;
}

}  // namespace

ArgList::ArgList(std::initializer_list<const char*> args) {
    for (const char* a : args) add(a);
    add(static_cast<const char*>(nullptr));
}

ArgList::~ArgList() {
    release();
}

// The entries are owning raw pointers, so the source must end up empty, or both destructors would
// delete the same strings.
ArgList::ArgList(ArgList&& other) noexcept : entries_(std::move(other.entries_)) {
    other.entries_.clear();
}

ArgList& ArgList::operator=(ArgList&& other) noexcept {
    // Without this test a self-move would free the strings and then keep an empty list.
    if (this != &other) {
        release();
        entries_ = std::move(other.entries_);
        other.entries_.clear();
    }
    return *this;
}

void ArgList::release() {
    for (char* e : entries_) delete[] e;
    entries_.clear();
}

void ArgList::add(const char* arg) {
    entries_.reserve(entries_.size() + 1);  // a failed copy below leaks nothing
    entries_.push_back(arg == nullptr ? nullptr : copy_of(arg));
}

void ArgList::add(const std::string& arg) {
    // The copy stops at the first NUL byte, so text after an embedded one is lost.
    add(arg.c_str());
}

std::string baseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    // "/opt/x/scan" has its last slash at 6, so the result starts at 7: "scan". A trailing slash
    // makes the start equal the length, which substr accepts.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void daemonize(qivio::DaemonStart& start) {
    qivio::DaemonHow how;
    how.second_fork = false;
    how.silent_status = 1;
    // The starting process still has the caller's terminal.
    how.on_report = [](const qivio::DaemonReport& r) {
        if (r.reported && r.status != 0 && !r.text.empty()) std::cerr << r.text << std::endl;
    };
    try {
        start.detach(how);
    } catch (const qivio::DaemonStart::Error&) {
        throw std::runtime_error(kFailedToFork);
    }
}

void reset_child_process_state() {
    qivio::CleanChild how;
    how.keep_input = true;
    how.keep_output = true;
    qivio::prepare_clean_child(how);
}

void runChildProcess(const char* program, ArgList& args, ChildCompletion done) {
    MyDispatcher& dispatcher = MyDispatcher::instance();
    // Appended before the fork, so a failed allocation throws while no child exists. A list built
    // as {"a"} then holds three entries; execvp stops at the first null.
    args.add(static_cast<const char*>(nullptr));
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error(kFailedToFork);
    // The child must never return into the broker's loop. _exit also skips the exit handlers and
    // stream buffers copied from the parent.
    if (pid == 0) {
        reset_child_process_state();
        ::execvp(program, args.data());
        ::_exit(kExecFailed);
    }
    // Only the parent gets here. A failed exec raises nothing: it shows up as status 127 in
    // `done`.
    dispatcher.awaitExit(pid, std::move(done));
}

}  // namespace mw
