#include "ipc/response.h"

#include "ipc/frame.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_support.h"

namespace ipc {

Response::Response() : type(RT_EVENT) {}

Response::Response(RESPONSE_TYPE t, const std::string& n, const std::string& e)
    : type(t), name(n), error(e) {}

Response::Response(const std::string& body) : type(RT_EVENT) {
    from_string(body);
}

Value& Response::operator[](unsigned int i) {
    if (i >= values.size()) throw Exception("Response::operator[] out of range");
    return values[i];
}

const Value& Response::operator[](unsigned int i) const {
    if (i >= values.size()) throw Exception("Response::operator[] out of range");
    return values[i];
}

void Response::from_string(const std::string& body) {
    parse(body.data(), body.size());
}

void Response::parse(const char* data, std::size_t size, bool any_kind) {
    initialize_library();
    // The quick reader takes the plain bodies that peers write, without the
    // lock (it keeps its state per thread); it gives up, leaving the message
    // as it found it, on anything else, and the XML library then reads the
    // body and has the last word on it.
    if (detail::parse_body_quick(data, size, *this, any_kind)) return;
    std::lock_guard<std::mutex> lock(GLOB_RSP_MTX_);
    detail::parse_body_xml_library(data, size, *this, any_kind);
}

void Response::to_string(std::string& out) const {
    // The writer shares nothing between threads and does not use the XML
    // library.
    initialize_library();
    detail::write_body(*this, out);
}

void response_to_protocol(const Response& message, std::string& out) {
    std::string body;
    message.to_string(body);
    out = frame_header(body.size());
    out += body;
}

}  // namespace ipc
