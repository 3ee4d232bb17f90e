// ipc::Binary: the byte-string value of the broker protocol, and its base64
// text form as it travels on the wire.
//
// The text form uses the standard RFC 4648 alphabet, puts a line feed after
// every 60 characters of whole groups and always ends in exactly one "=" (no
// other padding). The decoder is strict about what it accepts: characters
// outside the alphabet (white space aside) and a dangling single character at
// the end are errors, because silently dropping them would corrupt the bytes
// the peer meant to send.
//
// No internal locking: one object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace ipc {

class Binary {
public:
    // Incremental base64 decoder that appends to a byte vector it refers to
    // but does not own (the vector must outlive the Builder). A copy carries
    // the pending state along, so a Builder can be the functor of a
    // std::for_each over a string.
    class Builder {
    public:
        // Decoded bytes are appended to target; target is not cleared.
        explicit Builder(std::vector<unsigned char>& target);

        // Feeds one character. "=" finishes the text; once finished, every
        // further character is ignored. White space is skipped. Throws
        // ipc::Exception for any other character outside the alphabet.
        void operator()(char c);

        // Flushes a pending tail of two or three characters. Throws
        // ipc::Exception when a single character is left over (it cannot
        // carry a whole byte). Call once, after the last character.
        void finish();

    private:
        std::vector<unsigned char>* target_;
        int pending_count_ = 0;
        unsigned char pending_[4] = {0, 0, 0, 0};
        bool finished_ = false;
    };

    Binary() = default;
    // Copies count bytes starting at data (data may be null when count is 0).
    Binary(const void* data, std::size_t count);
    explicit Binary(std::vector<unsigned char> bytes);
    // Decodes base64 text (see Builder). Throws ipc::Exception when the text
    // is malformed.
    explicit Binary(const std::string& base64_text);

    // Pointer to the first byte; meaningful only when size() is not 0.
    const unsigned char* get() const { return data.data(); }
    std::size_t size() const { return data.size(); }
    const std::vector<unsigned char>& bytes() const { return data; }

    // Removes all bytes and releases their storage.
    void clear();

    // Appends the base64 text form to out (out is not cleared first).
    void base64(std::string& out) const;

    // A decoder appending to this Binary's bytes.
    Builder builder();
    // The same, on the heap; the caller owns it.
    std::unique_ptr<Builder> builder_ptr();

    friend bool operator==(const Binary& a, const Binary& b) { return a.data == b.data; }

    std::vector<unsigned char> data;
};

}  // namespace ipc
