// ipc::Response: one message of the broker protocol (a request, an event or
// an answer) and its wire form.
//
// Frame: the body's length in bytes, in decimal, left-aligned and filled with
// blanks to exactly 10 bytes, then the XML body:
//   <?xml version="1.0" encoding="UTF-16" standalone="no" ?><ipc error=".."
//   name=".." type="request|event|answer">one element per value</ipc>
// The body's bytes are UTF-8 whatever the declaration says; readers ignore the
// declared encoding. Parsing refuses document type declarations (so no entity
// can be declared or expanded) and values nested deeper than kMaxValueDepth.
//
// Messages are plain values without locking. Writing and parsing may be used
// from several threads: a parse that needs the XML library takes the
// process-wide GLOB_RSP_MTX_.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ipc/exception.h"
#include "ipc/value.h"

namespace ipc {

class Response {
public:
    enum RESPONSE_TYPE { RT_REQUEST = 0, RT_EVENT = 1, RT_ANSWER = 2 };

    // The sender's identity as the receiving side's connection reports it.
    // Never on the wire. The ids start as -1 (nobody), so that a message
    // whose credentials were never filled in is not taken for root's.
    struct Credits {
        std::string text;
        int pid = -1;
        int uid = -1;
        int gid = -1;
    };

    // An event with empty name and error, without values: what a parse fills.
    Response();
    // A message of the given kind, name and error, without values.
    Response(RESPONSE_TYPE type, const std::string& name, const std::string& error);
    // Parses body as from_string does; a failure propagates.
    explicit Response(const std::string& body);

    void set_type(RESPONSE_TYPE t) { type = t; }
    bool is_request() const { return type == RT_REQUEST; }
    bool is_event() const { return type == RT_EVENT; }
    bool is_answer() const { return type == RT_ANSWER; }

    // values[i]; throws ipc::Exception "Response::operator[] out of range"
    // when i is not below the number of values.
    Value& operator[](unsigned int i);
    const Value& operator[](unsigned int i) const;

    // Parses an XML body: sets name, error and type and appends the body's
    // values to values (so pass a fresh message). Throws on the first failure
    // (ipc::Exception for the protocol's own errors and malformed XML);
    // the message is then partly filled and must be discarded. Callers treat
    // every exception of a parse alike.
    void from_string(const std::string& body);
    // any_kind: a "type" other than the three words is taken as a request
    // instead of failing (for peers that read messages by name only).
    void parse(const char* data, std::size_t size, bool any_kind = false);

    // Replaces out with the XML body. Throws ipc::Exception only for values
    // nested deeper than kMaxValueDepth.
    void to_string(std::string& out) const;

    std::vector<Value> values;
    RESPONSE_TYPE type;
    std::string name;
    std::string error;
    Credits credits;
};

// Replaces out with the complete frame of message (header and body).
void response_to_protocol(const Response& message, std::string& out);

}  // namespace ipc
