// Path hashes of the monitor's request queue and result cache: an abstract
// Hash with an MD5 and a CRC-32 form, chosen by the "hashtype" setting
// (0 MD5, 1 CRC-32).
//
// The CRC-32 form is the reflected CRC of the polynomial 0xEDB88320 started
// from 0 and not inverted at the end ("abc" gives ca6598d0). Hashes of
// different types never compare equal and never copy into each other.
//
// Held through SmartPtr<Hash>; one thread uses a hash object.
#ifndef QIV_MONITOR_HASH_H
#define QIV_MONITOR_HASH_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "smartptr.h"

class Hash : public VRSmartObject {
public:
    enum Type : int { kMd5 = 0, kCrc32 = 1 };

    int type() const { return type_; }

    virtual void init() = 0;
    virtual void update(const void* bytes, std::size_t count) = 0;
    virtual void final() = 0;
    // MD5: the digest as 32 lower-case hex digits; CRC-32: the value in
    // lower-case hex without leading zeros.
    virtual std::string to_hex() const = 0;
    // Copies the other's state when it has this type; otherwise nothing.
    virtual void copy_from(const Hash& other) = 0;
    // True when the other has this type and the same value.
    virtual bool equal(const Hash& other) const = 0;
    // A number drawn from the finished value, for hash tables.
    virtual std::uint64_t index_key() const = 0;

    // init, update with the text's bytes, final.
    void of_text(const std::string& text);

    // A finished hash of `text`: MD5 for type 0 and any type other than 1.
    static SmartPtr<Hash> make(int type, const std::string& text);

protected:
    explicit Hash(int type) : type_(type) {}

private:
    int type_;
};

class Md5_Hash : public Hash {
public:
    Md5_Hash();
    explicit Md5_Hash(const std::string& text);

    void init() override;
    void update(const void* bytes, std::size_t count) override;
    void final() override;
    std::string to_hex() const override;
    void copy_from(const Hash& other) override;
    bool equal(const Hash& other) const override;
    std::uint64_t index_key() const override;

    const std::uint8_t* digest() const { return digest_; }

private:
    alignas(8) std::uint8_t context_[88];
    std::uint8_t digest_[16] = {};
};

class Crc32_Hash : public Hash {
public:
    Crc32_Hash();
    explicit Crc32_Hash(const std::string& text);

    void init() override;
    void update(const void* bytes, std::size_t count) override;
    void final() override;
    std::string to_hex() const override;
    void copy_from(const Hash& other) override;
    bool equal(const Hash& other) const override;
    std::uint64_t index_key() const override;

    std::uint32_t value() const { return value_; }

private:
    std::uint32_t value_ = 0;
};

#endif  // QIV_MONITOR_HASH_H
