// The XML body writer and parser behind ipc::Response. Callers hold
// GLOB_RSP_MTX_ and have run initialize_library().
#pragma once

#include <cstddef>
#include <string>

namespace ipc {
class Response;

namespace detail {

// Replaces out with the body of message.
void write_body(const Response& message, std::string& out);

// Parses size bytes at data into message.
void parse_body(const char* data, std::size_t size, Response& message, bool any_kind = false);

}  // namespace detail
}  // namespace ipc
