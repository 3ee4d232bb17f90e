/*
 * Keeps bytes in one vector whose size is the room available, while start_ and end_ mark the part
 * that is held. append, put and prepare call ensure before writing and may thereby move the
 * storage. consume only advances start_, and the room before it is reused once the buffer becomes
 * empty and both marks return to 0.
 */
#include "net/membuff.h"

#include <cstring>
#include <stdexcept>

namespace Net {

namespace {
constexpr std::size_t kMinStorage = 1024;
}

MemBuff::MemBuff(const std::string& s)
    : storage_(s.begin(), s.end()), end_(static_cast<int>(s.size())) {}

MemBuff::MemBuff(const void* data, int length) {
    append(data, length);
}

// Doubles the storage, with 1024 as the least and total as the need: from 1024, a total of 1500
// gives 2048 and a total of 5000 gives 5000. Growth invalidates pointers obtained from data or
// prepare.
void MemBuff::ensure(std::size_t total) {
    if (storage_.size() >= total) return;
    std::size_t grown = storage_.size() * 2;
    if (grown < kMinStorage) grown = kMinStorage;
    if (grown < total) grown = total;
    storage_.resize(grown);
}

void MemBuff::append(const std::shared_ptr<MemBuff>& other) {
    if (!other) return;
    if (other.get() == this) {
        // Copied first, since the source and the destination are the same storage.
        const std::vector<char> copy(data(), data() + size());
        append(copy.data(), static_cast<int>(copy.size()));
        return;
    }
    append(other->data(), other->size());
}

void MemBuff::append(const void* data, int length) {
    if (length <= 0 || data == nullptr) return;
    const char* p = static_cast<const char*>(data);
    if (!storage_.empty() && p >= storage_.data() && p < storage_.data() + storage_.size()) {
        // Growing the storage would free the bytes being appended.
        const std::vector<char> copy(p, p + length);
        append(copy.data(), length);
        return;
    }
    ensure(static_cast<std::size_t>(end_) + length);
    std::memmove(storage_.data() + end_, data, length);
    end_ += length;
}

void MemBuff::append(const std::string& s) {
    append(s.data(), static_cast<int>(s.size()));
}

int MemBuff::put(const void* data, int length, int offset) {
    // Computed in 64 bits so that the sum cannot overflow. A negative offset may reach back into
    // consumed bytes: start_ 10 and offset -4 give position 6. The range check precedes the length
    // check, so a bad offset throws even with nothing to write.
    const long long pos = static_cast<long long>(start_) + offset;
    if (pos < 0) throw std::out_of_range("MemBuff::put: offset before the buffer");
    if (length <= 0 || data == nullptr) return end_;
    const std::size_t stop = static_cast<std::size_t>(pos) + length;
    ensure(stop);
    std::memmove(storage_.data() + pos, data, length);
    // A write inside the held bytes leaves end_ alone. With end_ 10, position 15 and length 3,
    // bytes 10 to 14 become zero and end_ becomes 18.
    if (stop > static_cast<std::size_t>(end_)) {
        // Bytes between the old end and a far offset would otherwise hold
        // whatever the storage held before.
        if (pos > end_) std::memset(storage_.data() + end_, 0, pos - end_);
        end_ = static_cast<int>(stop);
    }
    return end_;
}

int MemBuff::put(const std::string& s, int offset) {
    return put(s.data(), static_cast<int>(s.size()), offset);
}

int MemBuff::put(const std::shared_ptr<MemBuff>& other, int offset) {
    if (!other) return end_;
    // The copy lets a buffer be put into itself, as ensure may move the source bytes.
    const std::vector<char> copy(other->data(), other->data() + other->size());
    return put(copy.data(), static_cast<int>(copy.size()), offset);
}

int MemBuff::consume(int n) {
    if (n <= 0) return start_;
    // With start_ 10 and end_ 30, consuming 5 returns 15, while consuming 20 or more empties the
    // buffer and returns 10.
    if (n < size()) {
        start_ += n;
        return start_;
    }
    const int old = start_;
    start_ = end_ = 0;
    return old;
}

void MemBuff::clear() {
    start_ = end_ = 0;
}

const char* MemBuff::data() const {
    return size() > 0 ? storage_.data() + start_ : nullptr;
}

int MemBuff::size() const {
    return end_ > start_ ? end_ - start_ : 0;
}

// The bytes do not count as held until commit, and the pointer is good only until the storage next
// grows.
char* MemBuff::prepare(int n) {
    if (n < 0) n = 0;
    ensure(static_cast<std::size_t>(end_) + n);
    return storage_.data() + end_;
}

void MemBuff::commit(int n) {
    if (n <= 0) return;
    if (static_cast<std::size_t>(end_) + n > storage_.size())
        throw std::out_of_range("MemBuff::commit");
    end_ += n;
}

}  // namespace Net
