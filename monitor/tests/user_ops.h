// What a user's programs do in a watched folder, for the tests that watch
// one with real kernel events: open and read a file, run a program, do
// something in a child process of its own. Not for product code.
#ifndef QIV_MONITOR_TESTS_USER_OPS_H
#define QIV_MONITOR_TESTS_USER_OPS_H

#include <functional>
#include <string>

namespace user_ops {

// Opens and reads a file: 0 and its content, or the open's errno.
int read_file(const std::string& path, std::string* content = nullptr);
// Runs a program: its exit status, or -errno when it could not be run.
int run(const std::string& path);
// Runs `body` in a forked child and returns its exit code.
int in_child(const std::function<int()>& body);

}  // namespace user_ops

#endif  // QIV_MONITOR_TESTS_USER_OPS_H
