/*
 * Builds the key in one pass: compute_content_hash reads the first 4096 bytes into the HashState
 * block, starts an MD5 with the lower-cased name, then offers the block to one format handler
 * after another until one accepts, and folds the digest to eight bytes. The handlers, hash_range
 * and hash_strided_range share that block, so header fields must be taken out before a call that
 * reads over it. A handler returning false passes control to the next format test, with the block
 * and digest as it left them. If none accepts, the result is kHashNotSupported.
 */
#include "vcache/content_hash.h"

#include "vcache/content_hash_internal.h"

#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <memory>

namespace VCache {
namespace detail {
namespace {

// Offsets from file headers are clamped to this value, which read_at refuses, so an oversized
// offset ends as a failed read instead of turning negative in the cast to a signed type.
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 31;
constexpr std::size_t kNameBytes = 766;
constexpr std::size_t kSmallRead = 512;
constexpr std::uint64_t kMaxWholeOddPe = 5000000;
constexpr std::uint64_t kMzDosEntryLimit = 3584;
// A new header starting at or below this offset has at least 2048 bytes of the block after it; one
// further on is read again to the start of the block.
constexpr std::uint64_t kNewHeaderInBlock = 2048;
constexpr std::uint64_t kPeHashedHeader = 248;
constexpr int kDosJumpHops = 3;
constexpr int kDosDriverChain = 10;

// Gives the capacity of the block, not s.count, so the limit handed to le16 and le32 is 4096 for
// short files too.
std::uint64_t size_in_block(const HashState&) {
    return kFirstBlockSize;
}

// File offset of a PE address, or 0 when no section holds it.
std::uint64_t pe_address_offset(const std::uint8_t* r, std::uint64_t avail, std::uint64_t sections,
                                std::uint32_t nsec, std::uint32_t address) {
    std::uint32_t headers = le32(r, avail, 84);
    if (address < headers) return address;
    for (std::uint32_t i = 0; i < nsec; ++i) {
        std::uint64_t sh = sections + 40ull * i;
        if (sh + 40 > avail) break;
        std::uint32_t va = le32(r, avail, sh + 12);
        std::uint32_t raw_size = le32(r, avail, sh + 16);
        std::uint32_t raw_off = le32(r, avail, sh + 20);
        // The subtraction is unsigned: an address below va wraps to a large delta, which an
        // ordinary raw_size rejects. With va 0x1000, raw_off 0x400 and address 0x1234, delta is
        // 0x234 and the result 0x634.
        std::uint32_t delta = address - va;
        if (delta <= raw_size) return static_cast<std::uint64_t>(delta) + raw_off;
    }
    return 0;
}

// Tells hash_mz how to go on: Declined gives up on the MZ format, Handled means the whole file is
// already hashed, and Continue leaves the DOS entry code still to be dealt with.
enum class PeResult { Declined, Handled, Continue };

// r is the new header inside the block, `avail` the bytes of the block from r.
PeResult hash_pe(HashState& s, std::uint8_t* r, std::uint64_t avail) {
    // The section table follows the 24 bytes of signature and file header plus the optional
    // header, whose size is at 20. At least the first section header must lie within avail.
    std::uint64_t sec = 24 + static_cast<std::uint64_t>(le16(r, avail, 20));
    if (sec + 40 > avail) return PeResult::Declined;
    std::uint32_t characteristics = le32(r, avail, sec + 36);
    std::uint32_t entry = le32(r, avail, 40);
    std::uint32_t va = le32(r, avail, sec + 12);
    std::uint32_t vsize = le32(r, avail, sec + 8);
    std::uint32_t raw_size = le32(r, avail, sec + 16);
    bool entry_outside = entry != 0 && !(entry >= va && static_cast<std::uint64_t>(entry) <
                                                            static_cast<std::uint64_t>(va) + vsize);
    // A writable first section, an entry point outside it, or raw data shorter than the virtual
    // size marks an unusual layout. Sampling is then replaced by hashing the whole file, up to
    // 5000000 bytes; longer ones are declined.
    if ((characteristics & 0x80000000u) || entry_outside || raw_size < vsize) {
        if (s.length() > kMaxWholeOddPe) return PeResult::Declined;
        return s.hash_range(0, s.length()) ? PeResult::Handled : PeResult::Declined;
    }
    // Time stamp, linker version, the two data sizes, checksum and resource directory entry are
    // cleared before the header is hashed, so files differing in these fields alone give the same
    // header bytes. None of them is needed further down.
    put32(r, avail, 8, 0);
    if (avail > 27) r[26] = r[27] = 0;
    put32(r, avail, 32, 0);
    put32(r, avail, 36, 0);
    put32(r, avail, 88, 0);
    put32(r, avail, 136, 0);
    put32(r, avail, 140, 0);
    s.add(r, static_cast<std::size_t>(std::min<std::uint64_t>(kPeHashedHeader, avail)));

    std::uint32_t nsec = le16(r, avail, 6);
    std::uint64_t image_end = 0;
    // image_end becomes the highest end of raw data over all sections. If the table does not fit
    // in avail it stays 0, and the data after the image is left out below.
    if (sec + 40ull * nsec <= avail) {
        for (std::uint32_t i = 0; i < nsec; ++i) {
            std::uint64_t sh = sec + 40ull * i;
            image_end = std::max<std::uint64_t>(
                image_end,
                static_cast<std::uint64_t>(le32(r, avail, sh + 20)) + le32(r, avail, sh + 16));
        }
    }
    // Everything needed from r must be fetched by here: r points into s.block, and the reads that
    // follow overwrite it. An offset of 0 means that the part is skipped.
    std::uint64_t entry_off = pe_address_offset(r, avail, sec, nsec, entry);
    std::uint32_t reloc_size = le32(r, avail, 164);
    std::uint64_t reloc_off =
        reloc_size ? pe_address_offset(r, avail, sec, nsec, le32(r, avail, 160)) : 0;
    std::uint32_t export_size = le32(r, avail, 124);
    std::uint64_t export_off =
        export_size ? pe_address_offset(r, avail, sec, nsec, le32(r, avail, 120)) : 0;

    std::size_t got = 0;
    if (entry_off) {
        if (!s.read_fixed(static_cast<std::int64_t>(std::min<std::uint64_t>(entry_off, kMaxOffset)),
                          s.block, kSmallRead, &got))
            return PeResult::Declined;
        s.add(s.block, got);
    }
    if (reloc_off) {
        std::size_t n = std::min<std::size_t>(reloc_size, kSmallRead);
        if (!s.read_fixed(static_cast<std::int64_t>(std::min<std::uint64_t>(reloc_off, kMaxOffset)),
                          s.block, n, &got))
            return PeResult::Declined;
        s.add(s.block, got);
    }
    if (export_off && !s.hash_range(export_off, export_off + export_size))
        return PeResult::Declined;
    if (image_end) {
        std::uint64_t len = s.length();
        // Data appended after the last section: from 4096 bytes up, its first and last 4096 bytes
        // are hashed. The two ranges may overlap; for 5000 appended bytes they share 3192.
        if (len > image_end && len - image_end > 4095) {
            if (!s.hash_range(image_end, image_end + 4096) || !s.hash_range(len - 4096, len))
                return PeResult::Declined;
        } else if (!s.hash_range(image_end, len)) {
            return PeResult::Declined;
        }
    }
    return PeResult::Continue;
}

bool hash_mz(HashState& s) {
    if (s.length() < 64) return false;
    std::uint8_t* b = s.block;
    const std::size_t bs = size_in_block(s);
    // The MZ header checksum is cleared so that it has no influence on the key.
    b[18] = b[19] = 0;
    s.add(b, 64);
    // Segment times 16 plus IP, wrapped to 20 bits, plus the header size in paragraphs. CS 0xFFF0
    // and IP 0x100 sum to 0x100000, which wraps to 0; with 4 header paragraphs the entry is at 64.
    std::uint64_t entry =
        ((16ull * le16(b, bs, 22) + le16(b, bs, 20)) & 0xFFFFF) + 16ull * le16(b, bs, 8);
    bool dos_done = false;
    if (le16(b, bs, 24) == 0x40) {
        std::uint64_t n = le32(b, bs, 60);
        if (entry < kMzDosEntryLimit && n <= 4095) {
            // The DOS stub from its entry up to the new header is hashed now, because the read
            // below may replace the block. The comparison keeps n - entry from wrapping.
            if (n > entry) s.add_block(entry, n - entry);
            dos_done = true;
        }
        std::uint8_t* r;
        std::uint64_t avail;
        if (n <= kNewHeaderInBlock) {
            r = b + n;
            avail = kFirstBlockSize - n;
        } else {
            std::size_t got = 0;
            if (!s.read_fixed(static_cast<std::int64_t>(std::min<std::uint64_t>(n, kMaxOffset)), b,
                              kFirstBlockSize, &got))
                return false;
            r = b;
            avail = got;
        }
        if (avail >= 2 && r[0] == 'N' && r[1] == 'E') {
            s.add(r, static_cast<std::size_t>(std::min<std::uint64_t>(avail, 64)));
        } else if (avail >= 2 && r[0] == 'P' && r[1] == 'E') {
            PeResult pr = hash_pe(s, r, avail);
            if (pr == PeResult::Declined) return false;
            if (pr == PeResult::Handled) return true;
        }
    }
    if (dos_done) return true;
    std::uint64_t p = entry;
    int hops = 0;
    std::size_t got = 0;
    for (;;) {
        // An entry or jump target at or past the end of the file adds no code; the parts hashed so
        // far make the key.
        if (p >= s.length()) return true;
        std::uint64_t prev = p;
        if (!s.read_fixed(static_cast<std::int64_t>(p), b, kSmallRead, &got)) return false;
        // After the third jump its target has just been read and is hashed as it is, which also
        // ends jumps that lead to each other.
        if (hops == kDosJumpHops) break;
        if (got >= 3 && (b[0] == 0xE9 || b[0] == 0xE8) && le16(b, bs, 1) != 0) {
            // The displacement counts from the end of the 3-byte instruction and wraps at 64 KB,
            // which makes backward jumps work: from 0x200 with 0xFFF0 the target is 0x1F3.
            p = (p + le16(b, bs, 1) + 3) & 0xFFFF;
            ++hops;
        }
        if (p == prev) break;
    }
    s.add(b, got);
    return true;
}

bool hash_elf(HashState& s) {
    const std::uint8_t* b = s.block;
    const std::size_t bs = kFirstBlockSize;
    std::uint32_t type = le16(b, bs, 16), machine = le16(b, bs, 18);
    std::uint32_t phnum = le16(b, bs, 44), phoff = le32(b, bs, 28), entry = le32(b, bs, 24);
    if (s.count < 52 || (type != 2 && type != 3) || (machine != 3 && machine != 6) ||
        le32(b, bs, 20) != 1 || phnum == 0 || phoff > 4074)
        return false;
    std::uint64_t entry_off = 0;
    for (std::uint32_t i = 0; i < phnum; ++i) {
        std::uint64_t ph = phoff + 32ull * i;
        // The fields read below end at ph + 20, so this bound keeps them inside the 4096-byte
        // block for every header in the loop.
        if (ph > 4074) return false;
        std::uint32_t vaddr = le32(b, bs, ph + 8);
        std::uint32_t filesz = le32(b, bs, ph + 16);
        if (vaddr < entry &&
            static_cast<std::uint64_t>(entry) < static_cast<std::uint64_t>(vaddr) + filesz) {
            // Turns the entry address into a file offset: entry 0x8048300 in a segment at
            // 0x8048000 with file offset 0 gives 0x300. If no segment matches, entry_off stays 0
            // and the start of the file is hashed.
            entry_off = static_cast<std::uint64_t>(entry - vaddr) + le32(b, bs, ph + 4);
            break;
        }
    }
    s.add(b, 52);
    std::size_t got = 0;
    if (!s.read_fixed(static_cast<std::int64_t>(std::min<std::uint64_t>(entry_off, kMaxOffset)),
                      s.block, kSmallRead, &got))
        return false;
    s.add(s.block, got);
    return true;
}

bool hash_dos_driver(HashState& s) {
    std::uint8_t* b = s.block;
    const std::size_t bs = kFirstBlockSize;
    std::size_t count = s.count;
    std::uint8_t part[kSmallRead];
    // Walks the linked driver headers, hashing ten bytes of each plus up to 512 bytes at its
    // strategy and interrupt offsets. The limit of ten ends a chain that points back to itself.
    for (int header = 0; header < kDosDriverChain; ++header) {
        std::uint32_t strategy = le16(b, bs, 6), interrupt = le16(b, bs, 8);
        if (count <= 11 || s.length() > 0xFFFF || le16(b, bs, 2) != 0xFFFF ||
            strategy >= s.length() || interrupt >= s.length())
            return false;
        std::uint32_t next = le16(b, bs, 0);
        s.add(b, 10);
        std::size_t got = 0;
        if (!s.read_fixed(strategy, part, sizeof part, &got)) return false;
        s.add(part, got);
        if (!s.read_fixed(interrupt, part, sizeof part, &got)) return false;
        s.add(part, got);
        if (next == 0xFFFF) return true;
        if (!s.read_fixed(next, b, kSmallRead, &got)) return false;
        count = got;
    }
    return true;
}

// Whether the last component of the path is "desktop.ini", in any ASCII case.
bool name_is_desktop_ini(const std::string& path) {
    static const char kDesktopIni[] = "desktop.ini";
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // sizeof counts the terminating zero, hence the minus one; equal lengths keep the loop's index
    // inside the literal.
    if (name.size() != sizeof kDesktopIni - 1) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kDesktopIni[i]) return false;
    }
    return true;
}

}  // namespace

// A short read or the end of the file still succeeds: the rest of buf is zeroed, so fixed-layout
// fields can be parsed, and *got tells how many bytes are real.
bool HashState::read_fixed(std::int64_t offset, void* buf, std::size_t size, std::size_t* got) {
    std::uint32_t st = read_at(file, offset, buf, size, got);
    if (st == kHashReadError) return false;
    if (*got < size) std::memset(static_cast<std::uint8_t*>(buf) + *got, 0, size - *got);
    return true;
}

// Covers from up to but not including to, advancing by what each read returned. An empty range
// succeeds, and one reaching past the end of the file is hashed up to the end.
bool HashState::hash_range(std::uint64_t from, std::uint64_t to) {
    while (from < to) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFirstBlockSize, to - from));
        std::size_t got = 0;
        if (from >= static_cast<std::uint64_t>(kMaxOffset)) return false;
        std::uint32_t st = read_at(file, static_cast<std::int64_t>(from), block, want, &got);
        if (st == kHashReadError) return false;
        if (st == kHashEof) break;
        add(block, got);
        from += got;
    }
    return true;
}

// Hashes the first chunk bytes of each step. From 0 to 2100 with step 1024 and chunk 256 it takes
// 256 bytes at 0 and at 1024, then 52 at 2048. step must not be 0, or the loop would not advance.
bool HashState::hash_strided_range(std::uint64_t from, std::uint64_t to, std::uint64_t step,
                                   std::uint64_t chunk) {
    for (std::uint64_t off = from; off < to; off += step) {
        std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>({chunk, to - off, kFirstBlockSize}));
        std::size_t got = 0;
        if (off >= static_cast<std::uint64_t>(kMaxOffset)) return false;
        std::uint32_t st = read_at(file, static_cast<std::int64_t>(off), block, want, &got);
        if (st == kHashReadError) return false;
        if (st == kHashEof) break;
        add(block, got);
    }
    return true;
}

}  // namespace detail

std::uint32_t read_at(const ContentHashFile& file, std::int64_t offset, void* buffer,
                      std::size_t size, std::size_t* count) {
    *count = 0;
    if (offset < 0 || offset >= (std::int64_t{1} << 31)) return kHashReadError;
    ssize_t n;
    // A signal may interrupt pread before any byte arrives; that is no failure, so the call is
    // repeated. Short counts are returned as they are.
    do {
        n = pread(file.fd, buffer, size, offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return kHashReadError;
    if (n == 0) return kHashEof;
    *count = static_cast<std::size_t>(n);
    return kHashOk;
}

std::uint32_t compute_content_hash(const ContentHashFile& file, std::uint8_t* key_out,
                                   std::size_t key_size) {
    using namespace detail;
    if (key_size != kContentKeySize) return kHashBadKeySize;
    if (file.length < 0 || file.length >= (std::int64_t{1} << 31)) return kHashNotSupported;
    // An empty file is answered before its name is hashed, so its key does not depend on the name.
    if (file.length == 0) {
        std::memset(key_out, 0, kContentKeySize);
        return kHashOk;
    }
    auto s = std::make_unique<HashState>(file);
    std::uint32_t st = read_at(file, 0, s->block, kFirstBlockSize, &s->count);
    if (st == kHashReadError) return st;
    if (md5_begin(s->md5, sizeof s->md5, kMd5DigestSize, 0) != 0) return kHashReadError;

    // The name is cut to 766 bytes and ASCII letters are lowered, so names that differ in case
    // alone contribute the same bytes.
    std::string name = file.name.substr(0, std::min(file.name.size(), kNameBytes));
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    s->add(name.data(), name.size());

    const std::uint8_t* b = s->block;
    const std::size_t bs = kFirstBlockSize;
    const std::uint64_t len = s->length();
    bool handled = false;
    std::uint32_t w16 = le16(b, bs, 0);
    // Both byte orders of the MZ mark are accepted. The order of these tests is part of the key's
    // definition, since the first handler to accept decides what is hashed.
    if (!handled && (w16 == 0x5A4D || w16 == 0x4D5A)) handled = hash_mz(*s);
    if (!handled && le32(b, bs, 0) == 0x4C) handled = hash_lnk(*s);
    if (!handled && le32(b, bs, 0) == 0x100) handled = hash_truetype(*s);
    if (!handled && std::memcmp(b,
                                "\x7F"
                                "ELF",
                                4) == 0)
        handled = hash_elf(*s);
    if (!handled && len >= 4096 && (le32(b, bs, 0) == 0xE011CFD0 || le32(b, bs, 0) == 0x0DFC110E))
        handled = hash_compound_file(*s);
    if (!handled && len <= 0xFFFF && le16(b, bs, 2) == 0xFFFF) handled = hash_dos_driver(*s);
    if (!handled && std::memcmp(b, "ITSF", 4) == 0) handled = hash_chm(*s);
    if (!handled && std::memcmp(b, "PK\x03\x04", 4) == 0) handled = hash_zip(*s);
    if (!handled && std::memcmp(b, "Rar!", 4) == 0) handled = hash_rar(*s);
    if (!handled && len <= 0x7FFF) handled = hash_inf(*s);
    if (!handled && b[0] == '[' && s->count == len && name_is_desktop_ini(file.name))
        handled = hash_desktop_ini(*s);
    if (!handled) return kHashNotSupported;

    std::uint8_t digest[kMd5DigestSize];
    md5_finish_copy(s->md5, digest, sizeof digest);
    // Folds the 16-byte digest by XOR of its halves: key byte 0 is digest[0] ^ digest[8], key byte
    // 7 is digest[7] ^ digest[15].
    for (std::size_t i = 0; i < kContentKeySize; ++i) key_out[i] = digest[i] ^ digest[i + 8];
    return kHashOk;
}

}  // namespace VCache
