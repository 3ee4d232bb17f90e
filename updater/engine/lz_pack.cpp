/*
 * Packs bytes into the control-word stream and expands such a stream again. The packer links
 * window positions that hold the same byte into chains, searches them for the longest match and
 * emits a literal or a match token. Token bits gather in `word_` and data bytes in `group_`; a
 * full word is written before its group. The reader depends on that order: it loads the next word
 * as soon as the 16th bit is used, so a token's data bytes may follow the new word.
 */
#include "engine/lz_pack.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace VRUPD {

namespace {

// A search starts at position 16384 at most, so a match of 256 bytes ends by 16640, inside the
// 17664-byte window. A slide happens at 16385 or later and moves that position to 8193 or later,
// so the full distance of 8192 stays available to the next search.
constexpr int kWindowSize = 0x4500;
constexpr int kSlideAt = 0x4000;
constexpr int kSlideBy = 0x2000;
constexpr int kMaxDistance = 8192;
constexpr int kMaxLength = 256;

// The packer's state. Window positions are 16-bit signed values, -1 for none.
class Packer {
public:
    Packer(const uint8_t* input, uint32_t n, std::vector<uint8_t>& out)
        : input_(input), size_(n), out_(out) {
        std::fill(std::begin(head_), std::end(head_), int16_t{-1});
    }

    int run() {
        fill();
        // The first byte has nothing before it to match, so it starts its chain and goes out as a
        // literal without a search.
        head_[window_[0]] = 0;
        chain_[0] = -1;
        putBit(1);
        group_.push_back(window_[0]);
        for (int pos = 1; pos < count_; ++pos) {
            link(pos);
            int best = 0;
            int bestCandidate = 0;
            search(pos, &best, &bestCandidate);
            const int distance = pos - bestCandidate;
            // A two-byte match beyond 255 would need the long form: 18 bits, no fewer than two
            // literals. It also cannot be written there, because its length code would be 0, which
            // marks an extended length.
            if (best <= 1 || (best <= 2 && distance > 255)) {
                putBit(1);
                group_.push_back(window_[pos]);
            } else {
                putBit(0);
                // Links the covered positions too, so later matches can start inside this one.
                // `pos` stops on the last covered byte and the loop steps past it.
                for (int k = 1; k < best; ++k) link(++pos);
                putMatch(best, distance);
            }
            if (pos > kSlideAt) {
                slide();
                pos -= kSlideBy;
            }
        }
        // The end mark is a long match whose length code is 0 and whose extra length byte is 0.
        putBit(0);
        putBit(1);
        group_.insert(group_.end(), {0xFF, 0x00, 0x00});
        // Bits enter at the top, so a partial word is moved down to put its first bit lowest. With
        // no bits pending a zero word is still written, because the reader has already asked for
        // one before it takes the mark's three bytes.
        word_ = bitCount_ ? word_ >> (16 - bitCount_) : 0;
        flushGroup();
        return static_cast<int>(emitted_);
    }

private:
    void fill() {
        const uint32_t take = std::min<uint32_t>(size_ - taken_, kWindowSize - count_);
        std::memcpy(window_ + count_, input_ + taken_, take);
        taken_ += take;
        count_ += static_cast<int>(take);
    }

    // `head_` holds the newest position of each byte value and `chain_` the one before it, so a
    // chain runs from new to old.
    void link(int pos) {
        chain_[pos] = head_[window_[pos]];
        head_[window_[pos]] = static_cast<int16_t>(pos);
    }

    // Longest earlier match within reach, the newest one among equals.
    void search(int pos, int* best, int* bestCandidate) const {
        const int longest = std::min(kMaxLength, count_ - pos);
        const int lowest = pos > kMaxDistance ? pos - kMaxDistance : 0;
        // `lowest` is never negative, so the -1 at a chain's end stops the walk just as the
        // distance limit does.
        for (int c = chain_[pos]; c >= lowest; c = chain_[c]) {
            // Only a longer match can replace the best one, so a candidate
            // that differs at the best length is passed over at once.
            if (*best > 0 && window_[c + *best] != window_[pos + *best]) continue;
            int length = 1;
            while (length < longest && window_[c + length] == window_[pos + length]) ++length;
            if (length > *best) {
                *best = length;
                *bestCandidate = c;
            }
            // Besides saving time, this keeps the quick test above in bounds: the walk goes on
            // only while `pos + *best` is below `count_`.
            if (length >= longest) break;
        }
    }

    // The caller has already put the token's first bit, 0; the next bit selects the short or long
    // form. For "aaaa", the match of length 3 at distance 1 gives the bits 0, 0, 1 here and the
    // byte 255.
    void putMatch(int length, int distance) {
        if (length <= 5 && distance <= 255) {
            putBit(0);
            putBit(((length - 2) >> 1) & 1);
            putBit((length - 2) & 1);
            group_.push_back(static_cast<uint8_t>(256 - distance));
            return;
        }
        putBit(1);
        // Stores the low 13 bits of the negated distance: 8 in the first byte, 5 at the top of the
        // second. Distance 300 gives 0xFED4, so the bytes are 0xD4 and 0xF0; the reader computes
        // 8192 - (212 + 7680) = 300.
        const uint16_t offset = static_cast<uint16_t>(-distance);
        const uint8_t high = static_cast<uint8_t>((offset >> 5) & 0xF8);
        group_.push_back(static_cast<uint8_t>(offset & 0xFF));
        if (length <= 9) {
            // Lengths 3 to 9 become codes 1 to 7, which leaves 0 to announce the extra byte.
            group_.push_back(static_cast<uint8_t>(high | (length - 2)));
        } else {
            group_.push_back(high);
            // Lengths 10 to 256 become 9 to 255, clear of the values 0 (end) and 1 (no-op).
            group_.push_back(static_cast<uint8_t>(length - 1));
        }
    }

    void slide() {
        // Positions in the dropped 8192 bytes become -1, and 8192 becomes 0.
        auto lower = [](int16_t v) -> int16_t {
            return v <= kSlideBy - 1 ? int16_t{-1} : static_cast<int16_t>(v - kSlideBy);
        };
        for (auto& h : head_) h = lower(h);
        for (int i = kSlideBy; i < count_; ++i) chain_[i - kSlideBy] = lower(chain_[i]);
        std::memmove(window_, window_ + kSlideBy, static_cast<size_t>(count_ - kSlideBy));
        // Lowered before the refill, which appends at `count_`.
        count_ -= kSlideBy;
        fill();
    }

    // Call this before adding the token's data bytes to `group_`; otherwise a flush on the 16th
    // bit would write them ahead of the word the reader loads first.
    void putBit(int bit) {
        word_ = (word_ >> 1) | (static_cast<uint32_t>(bit) << 15);
        if (++bitCount_ == 16) {
            flushGroup();
            bitCount_ = 0;
            word_ = 0;
        }
    }

    void flushGroup() {
        out_.push_back(static_cast<uint8_t>(word_ & 0xFF));
        out_.push_back(static_cast<uint8_t>((word_ >> 8) & 0xFF));
        out_.insert(out_.end(), group_.begin(), group_.end());
        emitted_ += 2 + group_.size();
        group_.clear();
    }

    const uint8_t* input_;
    uint32_t size_;
    uint32_t taken_ = 0;
    std::vector<uint8_t>& out_;
    uint8_t window_[kWindowSize];
    int count_ = 0;
    int16_t head_[256];
    int16_t chain_[kWindowSize];
    uint32_t word_ = 0;
    int bitCount_ = 0;
    std::vector<uint8_t> group_;
    size_t emitted_ = 0;
};

// Bit and byte reader of a stream; every read checks the stream's end.
class Reader {
public:
    Reader(const uint8_t* stream, uint32_t size) : in_(stream), size_(size) {}

    bool start() { return readWord(); }

    // Also returns false when the bit itself was read but no further word follows it.
    bool bit(unsigned* out) {
        *out = word_ & 1;
        word_ >>= 1;
        if (++used_ == 16) {
            used_ = 0;
            return readWord();
        }
        return true;
    }

    bool byte(uint8_t* out) {
        if (pos_ >= size_) return false;
        *out = in_[pos_++];
        return true;
    }

private:
    bool readWord() {
        if (size_ - pos_ < 2) return false;
        word_ = uint32_t{in_[pos_]} | (uint32_t{in_[pos_ + 1]} << 8);
        pos_ += 2;
        return true;
    }

    const uint8_t* in_;
    uint32_t size_;
    uint32_t pos_ = 0;
    uint32_t word_ = 0;
    unsigned used_ = 0;
};

}  // namespace

int lzPack(const uint8_t* bytes, uint32_t n, std::vector<uint8_t>& out) {
    if (n == 0 || !bytes) return 0;
    // The packer's tables take about 53 KiB: kept off the stack.
    auto packer = std::make_unique<Packer>(bytes, n, out);
    return packer->run();
}

int lzUnpack(const uint8_t* stream, uint32_t size, uint8_t* out, uint32_t capacity) {
    if (!stream || (!out && capacity)) return 0;
    Reader r(stream, size);
    uint32_t written = 0;
    if (!r.start()) return 0;
    for (;;) {
        unsigned b = 0;
        if (!r.bit(&b)) break;
        if (b == 1) {
            uint8_t literal = 0;
            if (!r.byte(&literal) || written >= capacity) break;
            out[written++] = literal;
            continue;
        }
        if (!r.bit(&b)) break;
        uint32_t distance = 0;
        uint32_t length = 0;
        if (b == 0) {
            unsigned b1 = 0, b2 = 0;
            uint8_t x = 0;
            if (!r.bit(&b1) || !r.bit(&b2) || !r.byte(&x)) break;
            length = 2 + 2 * b1 + b2;
            distance = 256u - x;
        } else {
            uint8_t lo = 0, hi = 0;
            if (!r.byte(&lo) || !r.byte(&hi)) break;
            // Yields 1 to 8192, never 0, as the subtracted value is at most 8191.
            distance = 8192u - (lo + (uint32_t{hi} & 0xF8) * 32);
            length = (hi & 7u) + 2;
            if ((hi & 7) == 0) {
                uint8_t d = 0;
                if (!r.byte(&d) || d == 0) break;
                if (d == 1) continue;
                length = uint32_t{d} + 1;
            }
        }
        // `written` never exceeds `capacity`, so the subtraction cannot wrap.
        if (distance > written || length > capacity - written) break;
        // Copies forward byte by byte because source and target may overlap: distance 1 and length
        // 3 after "a" give "aaaa".
        for (uint32_t i = 0; i < length; ++i, ++written) out[written] = out[written - distance];
    }
    return static_cast<int>(written);
}

int lzUnpack(const std::vector<uint8_t>& stream, uint8_t* out, uint32_t capacity) {
    return lzUnpack(stream.data(), static_cast<uint32_t>(stream.size()), out, capacity);
}

}  // namespace VRUPD
