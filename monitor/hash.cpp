/*
 * Computes MD5 and CRC-32 fingerprints of a text or of bytes fed in pieces. A hash runs through
 * init, updates and final; of_text does the three in a row, and make and the text constructors end
 * there, so what they give is ready for to_hex, equal and index_key. For MD5 those three read the
 * digest, which final fills from the running context, while the CRC-32 form keeps one value that
 * is current after each update.
 */
#include "monitor/hash.h"

#include <cstdio>
#include <cstring>

#include "datatree/dtstream.h"
#include "vcache/md5.h"

void Hash::of_text(const std::string& text) {
    init();
    update(text.data(), text.size());
    final();
}

SmartPtr<Hash> Hash::make(int type, const std::string& text) {
    if (type == kCrc32) return SmartPtr<Hash>(new Crc32_Hash(text));
    return SmartPtr<Hash>(new Md5_Hash(text));
}

Md5_Hash::Md5_Hash() : Hash(kMd5) {
    init();
}

Md5_Hash::Md5_Hash(const std::string& text) : Hash(kMd5) {
    // The virtual calls in of_text reach this class's own methods, since the base part is already
    // built.
    of_text(text);
}

void Md5_Hash::init() {
    static_assert(sizeof context_ >= VCache::kMd5ContextSize, "MD5 context size");
    VCache::md5_begin(context_, sizeof context_, sizeof digest_, 0);
}

void Md5_Hash::update(const void* bytes, std::size_t count) {
    // The MD5 routine takes a long count; feed huge inputs in pieces.
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    // 1073741824 bytes, which fits a long even where that has 32 bits.
    constexpr std::size_t kPiece = 1u << 30;
    while (count > 0) {
        const std::size_t n = count < kPiece ? count : kPiece;
        VCache::md5_add(context_, p, static_cast<long>(n));
        p += n;
        count -= n;
    }
}

void Md5_Hash::final() {
    VCache::md5_finish_copy(context_, digest_, sizeof digest_);
}

std::string Md5_Hash::to_hex() const {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : digest_) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

void Md5_Hash::copy_from(const Hash& other) {
    if (other.type() != kMd5) return;
    const auto& o = static_cast<const Md5_Hash&>(other);
    std::memcpy(context_, o.context_, sizeof context_);
    std::memcpy(digest_, o.digest_, sizeof digest_);
}

bool Md5_Hash::equal(const Hash& other) const {
    if (other.type() != kMd5) return false;
    // Compares digests, not contexts: before final an object still shows zeros or the digest of
    // its earlier run.
    return std::memcmp(digest_, static_cast<const Md5_Hash&>(other).digest_, sizeof digest_) == 0;
}

std::uint64_t Md5_Hash::index_key() const {
    std::uint64_t k = 0;
    // The first eight digest bytes in the machine's own byte order.
    std::memcpy(&k, digest_, sizeof k);
    return k;
}

Crc32_Hash::Crc32_Hash() : Hash(kCrc32) {}

Crc32_Hash::Crc32_Hash(const std::string& text) : Hash(kCrc32) {
    of_text(text);
}

void Crc32_Hash::init() {
    value_ = 0;
}

void Crc32_Hash::update(const void* bytes, std::size_t count) {
    const auto* p = static_cast<const std::uint8_t*>(bytes);
    constexpr std::size_t kPiece = 1u << 30;
    while (count > 0) {
        const std::size_t n = count < kPiece ? count : kPiece;
        // The value so far is passed on, so the split into pieces does not change the result.
        value_ = dt_crc_update(static_cast<std::uint32_t>(n), p, value_);
        p += n;
        count -= n;
    }
}

void Crc32_Hash::final() {}

std::string Crc32_Hash::to_hex() const {
    char text[16];
    // Zero gives "0"; the largest value takes eight digits.
    std::snprintf(text, sizeof text, "%lx", static_cast<unsigned long>(value_));
    return text;
}

void Crc32_Hash::copy_from(const Hash& other) {
    if (other.type() == kCrc32) value_ = static_cast<const Crc32_Hash&>(other).value_;
}

bool Crc32_Hash::equal(const Hash& other) const {
    return other.type() == kCrc32 && static_cast<const Crc32_Hash&>(other).value_ == value_;
}

std::uint64_t Crc32_Hash::index_key() const {
    return value_;
}
