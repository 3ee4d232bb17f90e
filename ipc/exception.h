// ipc::Exception: the one error type of the IPC library. Values, messages and
// the dispatcher throw it (by value); the stream readers throw the standard
// runtime error instead. Safe to use from any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace ipc {

class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& text);
    ~Exception() override;
};

}  // namespace ipc
