#include "ipc/helper.h"

#include <stdexcept>

#include "ipc/frame.h"

namespace ipc {

HelperAction::~HelperAction() = default;

Helper::Helper(HelperAction* action) : action_(action) {
    if (action_ == nullptr)
        throw std::runtime_error("Null pointer as action in Helper::Helper(action)");
}

bool Helper::put(const void* data, int size) {
    if (size < 0) return false;
    if (size > 0) buffer_.append(static_cast<const char*>(data), static_cast<std::size_t>(size));

    // Consumed bytes are cut off once at the end, not frame by frame, so that
    // a read holding many frames costs time in proportion to its size.
    std::size_t pos = 0;
    bool ok = true;
    try {
        for (;;) {
            const std::size_t available = buffer_.size() - pos;
            if (expected_ != 0) {
                if (available < expected_) break;
                const std::size_t body = pos;
                const std::size_t length = expected_;
                pos += length;
                expected_ = 0;
                Response message;
                message.parse(buffer_.data() + body, length);
                action_->execute(std::move(message));
                continue;
            }
            if (available < kFrameHeaderSize) break;
            const FrameHeader header = read_frame_header(buffer_.data() + pos);
            if (header.status != HeaderStatus::kOk) {
                ok = false;
                break;
            }
            expected_ = header.length;
            pos += kFrameHeaderSize;
        }
    } catch (...) {
        ok = false;
    }
    buffer_.erase(0, pos);
    return ok;
}

std::string Helper::get_buffer() const {
    return buffer_;
}

bool NAHelper::put(const void* data, int size) {
    if (size < 0) throw std::runtime_error("NAHelper::put wrong buffer size");
    if (size > 0) buffer_.append(static_cast<const char*>(data), static_cast<std::size_t>(size));
    if (complete_) return true;
    const std::size_t available = buffer_.size() - start_;
    if (expected_ != 0) {
        complete_ = available >= expected_;
        return complete_;
    }
    if (available < kFrameHeaderSize) return false;
    const FrameHeader header = read_frame_header(buffer_.data() + start_);
    switch (header.status) {
        case HeaderStatus::kOk:
            break;
        case HeaderStatus::kMalformed:
            throw std::runtime_error("NAHelper::put invalid header");
        case HeaderStatus::kZero:
            throw std::runtime_error("NAHelper::put invalid header size");
        case HeaderStatus::kTooLarge:
            throw std::runtime_error("NAHelper::put body too large");
    }
    expected_ = header.length;
    consume(kFrameHeaderSize);
    return put(nullptr, 0);
}

void NAHelper::get(Response& message, bool any_kind) {
    if (!complete_) return;
    complete_ = false;
    message.parse(buffer_.data() + start_, expected_, any_kind);
    consume(expected_);
    expected_ = 0;
    // A bad header behind this frame is reported by the next put, not here:
    // the message just handed out is good.
    try {
        put(nullptr, 0);
    } catch (const std::runtime_error&) {
    }
}

std::string NAHelper::get_buffer() const {
    return buffer_.substr(start_);
}

void NAHelper::consume(std::size_t n) {
    start_ += n;
    // Compact once the consumed part dominates, so that handing out many
    // small frames from one large read stays linear.
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    } else if (start_ > buffer_.size() / 2) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
}

}  // namespace ipc
