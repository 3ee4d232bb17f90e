// What a user's programs do in a watched folder, for the tests that watch
// one with real kernel events: open and read a file, run a program, do
// something in a child process of its own, as root or as a test user. Not
// for product code.
#ifndef QIV_MONITOR_TESTS_USER_OPS_H
#define QIV_MONITOR_TESTS_USER_OPS_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace user_ops {

// Opens and reads a file: 0 and its content, or the open's errno.
int read_file(const std::string& path, std::string* content = nullptr);
// Writes text into an existing or new file in place (no rename: the close of
// the write is what the watcher is told): 0, the open's errno, or EIO.
int write_file(const std::string& path, const std::string& text, mode_t mode = 0644);
// Runs a program: its exit status, or -errno when it could not be run.
int run(const std::string& path);
// Runs `body` in a forked child and returns its exit code.
int in_child(const std::function<int()>& body);

// Forks a child that takes the user's ids and groups and ends with the exit
// code `body` returns (120 when the ids cannot be taken); its pid, or -1.
pid_t start_as(const std::string& user, const std::function<int()>& body);
// Waits for a child: its exit code, -1 when it did not exit.
int wait_child(pid_t pid);
// start_as and wait_child.
int as_user(const std::string& user, const std::function<int()>& body);

}  // namespace user_ops

#endif  // QIV_MONITOR_TESTS_USER_OPS_H
