// The XML body writer and parsers behind ipc::Response. Callers have run
// initialize_library().
#pragma once

#include <cstddef>
#include <string>

namespace ipc {
class Response;

namespace detail {

// Replaces out with the body of message.
void write_body(const Response& message, std::string& out);

// The library's own reader of the plain bodies that peers write: well-formed
// XML 1.0 in UTF-8 without comments, processing instructions (but the XML
// declaration), CDATA sections or a document type, with ASCII names. Returns
// false, and leaves message as it was, for a body it does not take or cannot
// read; it then takes no stand on it. A body it reads gives what the XML
// library would give. Needs no lock; one call at a time per thread.
bool parse_body_quick(const char* data, std::size_t size, Response& message, bool any_kind = false);

// The XML library's parse of a body: the final word on every body. The caller
// holds GLOB_RSP_MTX_ and has run initialize_library().
void parse_body_xml_library(const char* data, std::size_t size, Response& message,
                            bool any_kind = false);

}  // namespace detail
}  // namespace ipc
