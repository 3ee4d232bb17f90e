/*
 * Unpacks a stream in which control words and data bytes share one read position, so the order of
 * reads decides which bytes are which. The loop in lz_decode turns control bits into literals and
 * matches, and copy_match takes the matches from output already written. A failed read or an
 * out-of-range copy gives -1, with the bytes written so far left in the buffer.
 */
#include "kernel/lz_decode.h"

namespace qivkernel {

namespace {

class Decoder {
public:
    Decoder(const uint8_t* in, size_t in_size, const std::function<void()>& yield)
        : in_(in), in_size_(in_size), yield_(yield) {}

    // Has to succeed before the first bit() call, which would otherwise hand out bits of an empty
    // word.
    bool start() { return read_word(&word_); }

    // Takes one control bit; reloads the word as soon as its 16th bit is used.
    bool bit(unsigned* out) {
        *out = word_ & 1;
        word_ >>= 1;
        // The reload comes before the caller reads its data byte: if the 16th bit announces a
        // literal, the new control word precedes that literal in the stream.
        if (++bits_used_ == 16) {
            bits_used_ = 0;
            ++reloads_;
            if (yield_ && (reloads_ == 2 || (reloads_ > 2 && (reloads_ - 2) % 6 == 0))) yield_();
            return read_word(&word_);
        }
        return true;
    }

    bool byte(uint8_t* out) {
        if (pos_ >= in_size_) return false;
        *out = in_[pos_++];
        return true;
    }

private:
    bool read_word(uint32_t* out) {
        if (pos_ > in_size_ || in_size_ - pos_ < 2) return false;
        *out = static_cast<uint32_t>(in_[pos_]) | (static_cast<uint32_t>(in_[pos_ + 1]) << 8);
        pos_ += 2;
        return true;
    }

    const uint8_t* in_;
    size_t in_size_;
    size_t pos_ = 0;
    uint32_t word_ = 0;
    unsigned bits_used_ = 0;
    uint64_t reloads_ = 0;
    const std::function<void()>& yield_;
};

bool copy_match(uint8_t* out, size_t capacity, size_t* written, size_t distance, size_t length) {
    if (distance == 0 || distance > *written || length > capacity - *written) return false;
    // Goes byte by byte because source and target may overlap: distance 1 and length 4 after "A"
    // append "AAAA".
    for (size_t i = 0; i < length; ++i, ++*written) out[*written] = out[*written - distance];
    return true;
}

}  // namespace

int64_t lz_decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_capacity,
                  const std::function<void()>& yield) {
    Decoder d(in, in_size, yield);
    if (!d.start()) return -1;
    size_t written = 0;
    for (;;) {
        unsigned b = 0;
        if (!d.bit(&b)) return -1;
        if (b == 1) {
            uint8_t literal = 0;
            if (!d.byte(&literal) || written >= out_capacity) return -1;
            out[written++] = literal;
            continue;
        }
        if (!d.bit(&b)) return -1;
        if (b == 0) {
            unsigned b1 = 0, b2 = 0;
            uint8_t dist = 0;
            if (!d.bit(&b1) || !d.bit(&b2) || !d.byte(&dist)) return -1;
            if (!copy_match(out, out_capacity, &written, 256 - dist, 2 * b1 + b2 + 2)) return -1;
            continue;
        }
        uint8_t lo = 0, hi = 0;
        if (!d.byte(&lo) || !d.byte(&hi)) return -1;
        // With hi 0xF9 and lo 0xFF the 13-bit value is 8191, so the distance is 1; the low three
        // bits of hi give length 3.
        const size_t distance = 8192 - ((static_cast<size_t>(hi >> 3) << 8) | lo);
        size_t length = (hi & 7) + 2;
        if ((hi & 7) == 0) {
            // Length bits of 0 call for one more byte: 0 ends the stream, 1 copies nothing, and 2
            // to 255 mean lengths 3 to 256.
            uint8_t n = 0;
            if (!d.byte(&n)) return -1;
            if (n == 0) return static_cast<int64_t>(written);
            if (n == 1) continue;
            length = static_cast<size_t>(n) + 1;
        }
        if (!copy_match(out, out_capacity, &written, distance, length)) return -1;
    }
}

void descramble_block(uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(data[i] ^ (i & 0xFF));
}

}  // namespace qivkernel
