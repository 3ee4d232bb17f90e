// Stream readers that cut frames (10-byte length header, then the XML body)
// out of a byte stream and parse them into messages.
//
// ipc::Helper pushes every complete message into an ipc::HelperAction;
// ipc::NAHelper only buffers, and its owner takes complete messages out. A
// header that is not a decimal number, announces 0 bytes, or announces more
// than kMaxBodySize bytes is a protocol error; a reader cannot skip a bad
// header, so after a failure its owner drops the stream and the reader.
//
// No locking: each reader is used by the one thread that reads its stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/response.h"

namespace ipc {

// Receiver of the messages a Helper completes.
class HelperAction {
public:
    // Receives one complete message, by value, so the receiver may change
    // its copy (fill in its credits, for example). May throw: the Helper
    // then reports a failure.
    virtual void execute(Response message) = 0;
    virtual ~HelperAction();
};

class Helper {
public:
    // action is borrowed and must outlive the Helper. Null throws
    // std::runtime_error "Null pointer as action in Helper::Helper(action)".
    explicit Helper(HelperAction* action);

    // Appends size bytes and hands every complete frame now buffered to the
    // action, in order. True: all went well and the reader waits for more
    // bytes. False: a header was bad (it stays buffered), a body did not parse
    // or the action threw (that body is consumed, later bytes stay buffered),
    // or size is negative. Never throws.
    bool put(const void* data, int size);

    // The bytes not yet consumed.
    std::string get_buffer() const;

private:
    HelperAction* action_;
    std::string buffer_;
    std::uint32_t expected_ = 0;
};

class NAHelper {
public:
    NAHelper() = default;

    // Appends size bytes (none for 0) and answers whether a complete message
    // is available. Throws std::runtime_error "NAHelper::put wrong buffer
    // size" for a negative size, "NAHelper::put invalid header" for a header
    // that is not a decimal number, "NAHelper::put invalid header size" for 0
    // and "NAHelper::put body too large" above kMaxBodySize; a bad header
    // stays buffered.
    bool put(const void* data, int size);

    // When a complete message is available: parses it into message (which
    // should be freshly constructed), consumes its frame and looks at once
    // for the next one. Otherwise leaves message untouched. A body that does
    // not parse lets the parse error escape and stays buffered, so that the
    // next put finds it complete again and the owner sees the same failure.
    // any_kind as for Response::parse.
    void get(Response& message, bool any_kind = false);

    // True when no complete message is available.
    bool empty() const { return !complete_; }

    // The bytes not yet consumed (a header already read is not among them).
    std::string get_buffer() const;

private:
    void consume(std::size_t n);

    std::string buffer_;
    std::size_t start_ = 0;  // bytes at the front of buffer_ already consumed
    bool complete_ = false;
    std::uint32_t expected_ = 0;
};

}  // namespace ipc
