// Child processes of the broker and its detaching from the terminal.
//
// The broker starts the monitor's init script, the scanner of each on-demand
// task, the updater and the bases test program. Every child starts clean:
// only standard input, output and error open, the default signal mask and
// default signal dispositions (the broker blocks SIGCHLD and SIGPIPE and
// holds its listening socket and peer connections, none of which a child may
// inherit). A child whose exec fails ends with status 127.
//
// Every started child is recorded in one of the dispatcher's two lists of
// awaited children (ChildRecord); the per-iteration step of the loop collects
// it without blocking and calls its completion function.
//
// Single thread: these run on the loop's thread (daemonize before the loop).
#pragma once

#include <sys/types.h>

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "files/daemon_start.h"

namespace mw {

// Called when an awaited child has been collected: its pid and status (the
// exit code when it exited normally, else the raw wait status).
using ChildCompletion = std::function<void(pid_t pid, int status)>;

// A started child the broker still waits for (to connect or to end).
struct ChildRecord {
    std::time_t when = 0;  // launch time, or when its end began to be awaited
    pid_t pid = 0;
    ChildCompletion done;  // may be empty
};

// An argument vector for execvp: owned NUL-terminated copies, or null
// entries. execvp needs a null entry at the end; the list constructor adds
// one, runChildProcess adds one before exec, other users add it themselves.
// Not copyable.
class ArgList {
public:
    ArgList() = default;
    // A copy of each string (a null pointer gives a null entry), then a null
    // entry: {"a", "b"} holds three entries.
    ArgList(std::initializer_list<const char*> args);
    ~ArgList();
    ArgList(const ArgList&) = delete;
    ArgList& operator=(const ArgList&) = delete;
    ArgList(ArgList&& other) noexcept;
    ArgList& operator=(ArgList&& other) noexcept;

    // Appends a copy of the text; a null pointer appends a null entry.
    void add(const char* arg);
    void add(const std::string& arg);

    // The first entry, as execvp expects it.
    char** data() { return entries_.data(); }
    std::size_t size() const { return entries_.size(); }
    // Entry i (null for a null entry).
    const char* operator[](std::size_t i) const { return entries_.at(i); }

private:
    void release();
    std::vector<char*> entries_;
};

// The text after the last '/'; the whole path when it holds none; empty when
// the path ends with '/'.
std::string baseName(const std::string& path);

// Detaches the broker from its terminal: forks; the child makes "/dev/null"
// its standard input, output and error, leads a new session and returns.
// The starting process waits for the daemon's report (`start.report`, sent
// once its start-up is done or has failed) and ends with its status: 0 once
// the broker runs, 1 after a failed start-up (whose text it writes to its
// standard error) or when the daemon ended without a report. Every other
// open descriptor (the listening socket above all), the working folder and
// the file mode mask stay as they are. Throws std::runtime_error "failed to
// fork" (also when the report channel cannot be made).
void daemonize(qivio::DaemonStart& start);

// In a freshly forked child, before it execs: default signal mask, default
// dispositions of every signal, and every descriptor above 2 closed.
void reset_child_process_state();

// Starts `program` (looked up like execvp does) with `args` (a null entry is
// appended to them) as a clean child and records it in the dispatcher's list
// of children whose end is awaited, with `done` as its completion function.
// Throws std::runtime_error "failed to fork"; nothing is recorded then.
void runChildProcess(const char* program, ArgList& args, ChildCompletion done);

}  // namespace mw
