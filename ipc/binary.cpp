/*
 * Converts between raw bytes and the wire's base64 text. Decoding runs one character at a time: a
 * Builder collects four 6-bit values, appends three bytes to its target vector and keeps any
 * remainder until finish() flushes it. Decoding a whole string drives the same Builder, while
 * encoding reads the vector in groups of three bytes. One compile-time table classifies the input
 * characters.
 */
#include "ipc/binary.h"

#include "ipc/exception.h"

namespace ipc {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Group characters per line: the wire breaks lines after 60, not MIME's 76.
constexpr std::size_t kLineChars = 60;

constexpr int kSkip = -1;
constexpr int kBad = -2;

// Entries start as bad, then the alphabet and white space overwrite theirs. '=' stays bad, so the
// decoder must test for it before the lookup.
struct DecodeTable {
    int value[256];
    constexpr DecodeTable() : value{} {
        for (int& v : value) v = kBad;
        for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(kAlphabet[i])] = i;
        for (char c : {' ', '\t', '\n', '\v', '\f', '\r'})
            value[static_cast<unsigned char>(c)] = kSkip;
    }
};
constexpr DecodeTable kDecode;

}  // namespace

Binary::Builder::Builder(std::vector<unsigned char>& target) : target_(&target) {}

void Binary::Builder::operator()(char c) {
    if (finished_) return;
    if (c == '=') {
        finished_ = true;
        return;
    }
    int v = kDecode.value[static_cast<unsigned char>(c)];
    if (v == kSkip) return;
    if (v == kBad) throw Exception("Binary: invalid character in base64 text");
    pending_[pending_count_++] = static_cast<unsigned char>(v);
    if (pending_count_ == 4) {
        // "TWFu" gives the values 19, 22, 5, 46 and so the bytes 77, 97, 110, which are "Man".
        target_->push_back(static_cast<unsigned char>((pending_[0] << 2) | (pending_[1] >> 4)));
        target_->push_back(
            static_cast<unsigned char>(((pending_[1] & 0x0f) << 4) | (pending_[2] >> 2)));
        target_->push_back(static_cast<unsigned char>(((pending_[2] & 0x03) << 6) | pending_[3]));
        pending_count_ = 0;
    }
}

void Binary::Builder::finish() {
    if (pending_count_ == 1) throw Exception("Binary: truncated base64 text");
    // Two characters hold 12 bits and give one byte, three hold 18 and give two; the spare low
    // bits are dropped.
    if (pending_count_ >= 2)
        target_->push_back(static_cast<unsigned char>((pending_[0] << 2) | (pending_[1] >> 4)));
    if (pending_count_ == 3)
        target_->push_back(
            static_cast<unsigned char>(((pending_[1] & 0x0f) << 4) | (pending_[2] >> 2)));
    pending_count_ = 0;
    finished_ = true;
}

Binary::Binary(const void* bytes, std::size_t count) {
    if (count != 0) {
        const auto* p = static_cast<const unsigned char*>(bytes);
        data.assign(p, p + count);
    }
}

Binary::Binary(std::vector<unsigned char> bytes) : data(std::move(bytes)) {}

Binary::Binary(const std::string& base64_text) {
    data.reserve(base64_text.size() / 4 * 3 + 2);
    Builder b(data);
    for (char c : base64_text) b(c);
    b.finish();
}

void Binary::clear() {
    // vector::clear() would keep the capacity; here the temporary takes the storage and frees it.
    std::vector<unsigned char>().swap(data);
}

void Binary::base64(std::string& out) const {
    const std::size_t n = data.size();
    // Every 45 bytes make a line of 60 characters and its line feed; the final 4 covers a tail of
    // up to three characters and the "=".
    out.reserve(out.size() + n / 3 * 4 + n / 45 + 4);
    std::size_t i = 0;
    std::size_t written = 0;
    for (; i + 3 <= n; i += 3) {
        const unsigned a = data[i], b = data[i + 1], c = data[i + 2];
        const char group[4] = {kAlphabet[a >> 2], kAlphabet[((a & 0x03) << 4) | (b >> 4)],
                               kAlphabet[((b & 0x0f) << 2) | (c >> 6)], kAlphabet[c & 0x3f]};
        out.append(group, 4);
        written += 4;
        // Counts only this call's characters, so text already in out does not shift the breaks.
        if (written % kLineChars == 0) out.push_back('\n');
    }
    if (n - i == 1) {
        const unsigned a = data[i];
        out.push_back(kAlphabet[a >> 2]);
        out.push_back(kAlphabet[(a & 0x03) << 4]);
    } else if (n - i == 2) {
        const unsigned a = data[i], b = data[i + 1];
        out.push_back(kAlphabet[a >> 2]);
        out.push_back(kAlphabet[((a & 0x03) << 4) | (b >> 4)]);
        out.push_back(kAlphabet[(b & 0x0f) << 2]);
    }
    out.push_back('=');
}

Binary::Builder Binary::builder() {
    return Builder(data);
}

std::unique_ptr<Binary::Builder> Binary::builder_ptr() {
    return std::make_unique<Builder>(data);
}

}  // namespace ipc
