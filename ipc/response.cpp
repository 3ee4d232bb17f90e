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
    std::lock_guard<std::mutex> lock(GLOB_RSP_MTX_);
    initialize_library();
    detail::parse_body(data, size, *this, any_kind);
}

void Response::to_string(std::string& out) const {
    std::lock_guard<std::mutex> lock(GLOB_RSP_MTX_);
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
