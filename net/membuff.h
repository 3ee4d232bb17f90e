// Net::MemBuff: the growable byte buffer in which messages are built,
// queued, written and read.
//
// It holds the bytes from a read position (`start`) to `end`; consume moves
// the read position, clear empties it without freeing the storage. Not
// thread-safe; owned by shared reference where it is queued for writing.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace Net {

class MemBuff {
public:
    MemBuff() = default;
    MemBuff(const MemBuff& other) = default;
    MemBuff& operator=(const MemBuff& other) = default;
    explicit MemBuff(const std::string& s);
    MemBuff(const void* data, int length);
    virtual ~MemBuff() = default;

    // Copy bytes after the bytes held. A negative length adds nothing.
    virtual void append(const std::shared_ptr<MemBuff>& other);
    virtual void append(const void* data, int length);
    virtual void append(const std::string& s);

    // Replaces the `length` bytes that start `offset` bytes after the read
    // position, extending the buffer as needed; returns the new end measured
    // from the start of the storage. Throws std::out_of_range when the offset
    // would point before the storage.
    virtual int put(const void* data, int length, int offset);
    virtual int put(const std::string& s, int offset);
    virtual int put(const std::shared_ptr<MemBuff>& other, int offset);

    // Consumes n bytes: returns the new read position, or, when n covers every
    // byte held, empties the buffer and returns the read position before.
    virtual int consume(int n);
    virtual void clear();
    // The first held byte, or null when nothing is held; valid until the next
    // change of the buffer.
    virtual const char* data() const;
    virtual int size() const;

    // Room for `n` more bytes after the held ones (for reading straight into
    // the storage); commit(k) then adds the first k of them.
    char* prepare(int n);
    void commit(int n);

private:
    void ensure(std::size_t total);

    std::vector<char> storage_;
    int end_ = 0;
    int start_ = 0;
};

}  // namespace Net
