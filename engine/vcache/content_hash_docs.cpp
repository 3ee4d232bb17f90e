// Content-key handlers of documents and archives: shell links, TrueType
// fonts, compound files, compiled help files, ZIP and RAR archives, setup
// information texts and desktop.ini.
#include "vcache/content_hash_internal.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <vector>

namespace VCache::detail {
namespace {

constexpr std::size_t kBs = kFirstBlockSize;
constexpr std::int64_t kMaxOffset = std::int64_t{1} << 31;

// Adds without wrapping: the sum of two large values from the file stays at UINT64_MAX instead of
// becoming a small, plausible offset.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Brings large offsets down to 2^31, which read_at rejects, so that the cast cannot produce a
// negative or unrelated position.
std::int64_t clamp_offset(std::uint64_t off) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(off, kMaxOffset));
}

}  // namespace

bool hash_lnk(HashState& s) {
    std::uint8_t* b = s.block;
    // The whole link must be in the first block, because the fields below are cleared in place and
    // the block is then hashed in one go.
    if (s.count <= 103 || s.count != s.length()) return false;
    if (le32(b, kBs, 0) != 0x4C || le32(b, kBs, 4) != 0x00021401 || le32(b, kBs, 8) != 0 ||
        le32(b, kBs, 12) != 0xC0 || le32(b, kBs, 16) != 0x46000000)
        return false;
    std::uint32_t flags = le32(b, kBs, 20);
    // Clears the creation, access and write times in the header, so they do not change the key.
    std::memset(b + 28, 0, 24);
    std::uint64_t p = 0x4C;
    // Bit 0 says that an item list follows the header, led by its 16-bit size. With n = 0x20, the
    // bytes 0x4C to 0x6B are cleared and p moves to 0x6E. The length test keeps the clearing
    // inside the bytes that were read.
    if (flags & 1) {
        std::uint64_t n = le16(b, kBs, p);
        if (s.length() < n + 0x4C) return false;
        std::memset(b + p, 0, static_cast<std::size_t>(n));
        p += n + 2;
    }
    // p is compared first because the unsigned subtraction would wrap if p lay past the end. The
    // 28 bytes cover the fixed link information fields used below.
    if (p > s.length() || s.length() - p < 28) return false;
    std::uint32_t info_flags = le32(b, kBs, p + 8);
    // Offsets whose flag bit is clear have no meaning, so they are zeroed and leftover values
    // there cannot alter the key.
    if (!(info_flags & 1)) {
        put32(b, kBs, p + 12, 0);
        put32(b, kBs, p + 16, 0);
    }
    if (!(info_flags & 2)) put32(b, kBs, p + 20, 0);
    s.add(b, s.count);
    return true;
}

bool hash_truetype(HashState& s) {
    const std::uint8_t* b = s.block;
    if (be16(b, kBs, 0) != 1 || le16(b, kBs, 2) != 0) return false;
    std::uint64_t n = be16(b, kBs, 4);
    std::uint32_t e = be16(b, kBs, 8);
    // The entry selector must fit the table count: 17 tables go with 4, as 16 <= 17 <= 32. The
    // limit of 16 on e keeps the shifts small, and n = 0 fails because 1 << e is at least 1.
    if (e > 16 || (1ull << e) > n || n > (1ull << (e + 1))) return false;
    std::uint64_t dir = 12 + 16 * n;
    if (dir > s.count) return false;
    // Adds up the directory and all table lengths, each rounded up to a multiple of 4 (54 counts
    // as 56). The sum must equal the file length exactly, so a font with extra or missing bytes is
    // refused.
    std::uint64_t total = dir;
    for (std::uint64_t i = 0; i < n; ++i)
        total += (static_cast<std::uint64_t>(be32(b, kBs, 12 + 16 * i + 12)) + 3) & ~3ull;
    if (total != s.length()) return false;
    // Hashes the directory, which holds the checksum, offset and length of each table, and then
    // the file length; the table data itself is not read.
    s.add(b, static_cast<std::size_t>(dir));
    std::uint8_t len[4];
    put32(len, 4, 0, static_cast<std::uint32_t>(s.length()));
    s.add(len, 4);
    return true;
}

bool hash_compound_file(HashState& s) {
    static const std::uint8_t kMagic1[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    static const std::uint8_t kMagic2[8] = {0x0E, 0x11, 0xFC, 0x0D, 0xD0, 0xCF, 0x11, 0xE0};
    constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
    constexpr std::uint32_t kFirstSpecial = 0xFFFFFFFC;
    constexpr int kMaxDirectorySectors = 16;
    constexpr std::uint32_t kMaxFatIndex = 109;
    const std::uint8_t* b = s.block;
    if (s.count <= 511) return false;
    if (std::memcmp(b, kMagic1, 8) != 0 && std::memcmp(b, kMagic2, 8) != 0) return false;
    // Accepts files whose allocation-table list fits in the header, with no further list sectors,
    // and whose sectors are 512 bytes (shift 9). The arithmetic below relies on that size.
    if (le32(b, kBs, 0x44) != kEndOfChain || le16(b, kBs, 0x1E) != 9 || s.length() % 512 != 0)
        return false;
    s.add(b, 512);

    // Kept by table index, so a directory chain that stays within one table sector reads that
    // sector once.
    std::map<std::uint32_t, std::vector<std::uint8_t>> fat;  // kept allocation-table sectors
    std::uint8_t sector[512];
    std::uint32_t sec = le32(b, kBs, 0x30);
    int read_sectors = 0;
    while (sec != kEndOfChain) {
        // Special sector numbers are not valid links here. The limit of 16 also stops a chain that
        // loops.
        if (sec >= kFirstSpecial || read_sectors == kMaxDirectorySectors) return false;
        ++read_sectors;
        std::size_t got = 0;
        // Sector 0 starts after the 512-byte header, so sector 300 lies at 301 * 512 = 154112. The
        // data goes to a separate buffer because the table list in b is needed again on later
        // rounds.
        if (!s.read_fixed(clamp_offset(static_cast<std::uint64_t>(sec) * 512 + 512), sector, 512,
                          &got))
            return false;
        s.add(sector, got);
        std::uint32_t fat_index = sec / 128;
        if (fat_index > kMaxFatIndex) return false;
        auto it = fat.find(fat_index);
        if (it == fat.end()) {
            std::uint32_t fat_sector = le32(b, kBs, 0x4C + 4ull * fat_index);
            std::vector<std::uint8_t> data(512);
            if (fat_sector >= kFirstSpecial ||
                !s.read_fixed(clamp_offset(static_cast<std::uint64_t>(fat_sector) * 512 + 512),
                              data.data(), 512, &got))
                return false;
            it = fat.emplace(fat_index, std::move(data)).first;
        }
        // One table sector holds 128 links of 4 bytes. For sector 300 the table index is 2 and the
        // entry 44, so the next sector number is read at byte 176.
        sec = le32(it->second.data(), 512, 4ull * (sec % 128));
    }
    struct stat st {};
    if (fstat(s.file.fd, &st) != 0) return false;
    std::uint8_t tail[8];
    // The file mode and the low 32 bits of the size are hashed as well, so a change of permissions
    // gives another key.
    put32(tail, 8, 0, static_cast<std::uint32_t>(st.st_mode));
    put32(tail, 8, 4, static_cast<std::uint32_t>(st.st_size));
    s.add(tail, 8);
    return true;
}

namespace {

// A CHM number: big-endian groups of 7 bits, a set top bit meaning that
// another byte follows. False when it runs past `end`.
bool chm_number(const std::uint8_t* p, std::size_t end, std::size_t* pos, std::uint64_t* value) {
    std::uint64_t v = 0;
    for (;;) {
        if (*pos >= end) return false;
        std::uint8_t c = p[(*pos)++];
        // Each byte appends 7 bits: 0x81 0x00 gives 1 * 128 + 0 = 128. Bits beyond 64 are shifted
        // out, and *value is set on success alone.
        v = (v << 7) | (c & 0x7F);
        if (!(c & 0x80)) break;
    }
    *value = v;
    return true;
}

}  // namespace

bool hash_chm(HashState& s) {
    static const char kContent[] = "MSCompressed/Content";
    static const char kControl[] = "MSCompressed/ControlData";
    static const char kReset[] =
        "MSCompressed/Transform/{7FC28940-9D31-11D0-9B27-00A0C91E9C7C}/InstanceData/ResetTable";
    constexpr std::size_t kDirHeader = 84;
    constexpr std::uint32_t kMaxChunkCount = 4096;
    constexpr std::size_t kNameWindow = 112;
    constexpr std::size_t kNameSkip = 20;
    std::uint8_t* b = s.block;
    if (s.length() <= 207) return false;
    // dir and base are taken from the header now, since the block is reused for the directory
    // further down.
    std::uint64_t dir = le64(b, kBs, 0x48);
    std::uint64_t base = le32(b, kBs, 4) == 2 ? 0 : le32(b, kBs, 0x58);
    s.add(b, 96);
    const std::uint8_t* dh;
    // The directory header is used in place when it lies fully within the bytes read; otherwise it
    // is loaded over the block. Testing s.count first keeps the subtraction from wrapping.
    if (s.count > kDirHeader && dir < s.count - kDirHeader) {
        dh = b + dir;
    } else {
        std::size_t got = 0;
        if (!s.read_fixed(clamp_offset(dir), b, 512, &got)) return false;
        dh = b;
    }
    std::uint32_t chunk = le32(dh, kDirHeader, 0x10);
    // A chunk must fit the block it is read into.
    if (std::memcmp(dh, "ITSP", 4) != 0 || chunk > kFirstBlockSize ||
        le32(dh, kDirHeader, 0x2C) > kMaxChunkCount)
        return false;
    s.add(dh, kDirHeader);
    // root has to be read before the chunk replaces the block that dh points into. The value
    // 0xFFFFFFFF stands for no root index, and chunk 0 is used then.
    std::uint32_t root = le32(dh, kDirHeader, 0x1C);
    if (root == 0xFFFFFFFF) root = 0;
    // Chunks follow the directory header: with dir 0x78 and root 0 the chunk starts at 0xCC.
    std::uint64_t at = sat_add(sat_add(dir, kDirHeader), static_cast<std::uint64_t>(root) * chunk);
    std::size_t got = 0;
    if (!s.read_fixed(clamp_offset(at), b, chunk, &got)) return false;
    if (got < 4 || std::memcmp(b, "PMGL", 4) != 0) return false;

    // The positions are collected first and hashed after the loop, because hash_range overwrites
    // the chunk being parsed. It also makes the hashing order independent of the order of the
    // entries.
    std::uint64_t content_off = 0, content_len = 0, control_off = 0, control_len = 0, reset_off = 0,
                  reset_len = 0;
    std::size_t pos = 20;
    while (pos < got) {
        std::size_t name_len = b[pos];
        std::size_t name = pos + 1;
        // name is at most got here, so the subtraction cannot wrap. A damaged entry ends the
        // parsing, and the positions found before it are kept.
        if (name_len > got - name) break;
        pos = name + name_len;
        std::uint64_t section = 0, offset = 0, length = 0;
        if (!chm_number(b, got, &pos, &section) || !chm_number(b, got, &pos, &offset) ||
            !chm_number(b, got, &pos, &length))
            break;
        // The comparisons start 20 bytes into the name and the longest takes 86 bytes, so a window
        // of 112 keeps them inside the data read.
        if (name_len >= 2 && b[name] == ':' && b[name + 1] == ':' && got - name >= kNameWindow) {
            const std::uint8_t* tail = b + name + kNameSkip;
            // sizeof includes the literal's terminating zero, so the byte after the text must be 0
            // too, as it is when the name ends there and the section number is 0.
            if (std::memcmp(tail, kContent, sizeof kContent) == 0) {
                content_off = offset;
                content_len = length;
            } else if (std::memcmp(tail, kControl, sizeof kControl) == 0) {
                control_off = offset;
                control_len = length;
            } else if (std::memcmp(tail, kReset, sizeof kReset) == 0) {
                reset_off = offset;
                reset_len = length;
            }
        }
    }
    if (reset_off) {
        std::uint64_t from = sat_add(base, reset_off);
        if (!s.hash_range(from, sat_add(from, reset_len))) return false;
    }
    if (content_off) {
        std::uint64_t from = sat_add(base, content_off);
        std::uint64_t to = sat_add(from, content_len);
        // Content of 4096 bytes or more is represented by its first and last 4096 bytes, shorter
        // content by all of it.
        if (content_len <= 4095) {
            if (!s.hash_range(from, to)) return false;
        } else if (!s.hash_range(from, from + 4096) || !s.hash_range(to - 4096, to)) {
            return false;
        }
    }
    if (control_off) {
        std::uint64_t from = sat_add(base, control_off);
        if (!s.hash_range(from, sat_add(from, control_len))) return false;
    }
    return true;
}

bool hash_zip(HashState& s) {
    constexpr std::uint32_t kEndSignature = 0x06054B50;
    std::uint8_t* b = s.block;
    const std::uint64_t len = s.length();
    if (len <= 4095) {
        s.add(b, s.count);
        return true;
    }
    std::size_t got = 0;
    if (!s.read_fixed(static_cast<std::int64_t>(len - 4096), b, 4096, &got)) return false;
    std::int64_t found = -1;
    // Searches backwards, so the last signature wins. An end record takes at least 22 bytes, and
    // 4074 is the last position in the 4096-byte tail where one fits.
    for (std::int64_t i = 4074; i >= 5; --i) {
        if (le32(b, kBs, static_cast<std::uint64_t>(i)) == kEndSignature) {
            found = i;
            break;
        }
    }
    if (found < 0) return true;
    std::uint64_t q = le32(b, kBs, static_cast<std::uint64_t>(found) + 16);
    std::uint64_t end = q + le32(b, kBs, static_cast<std::uint64_t>(found) + 12);
    // A central directory claiming more than the file holds is not walked:
    // it would only make the walk read nothing for a very long time.
    if (end > len) return false;
    // local starts at 0 and moves over each header, its names and its packed data, so entries are
    // taken to lie back to back in central directory order. A header with 8 bytes of names and 100
    // packed bytes moves it by 138.
    std::uint64_t local = 0;
    // These records have buffers of their own because hash_range overwrites the block between
    // their uses.
    std::uint8_t central[46];
    std::uint8_t header[30];
    // q grows by at least 46 per round and end is no greater than the file length, which bounds
    // the number of rounds.
    do {
        if (!s.read_fixed(clamp_offset(q), central, sizeof central, &got)) return false;
        s.add(central, sizeof central);
        q += 46;
        std::uint64_t names = static_cast<std::uint64_t>(le16(central, 46, 28)) +
                              le16(central, 46, 30) + le16(central, 46, 32);
        if (!s.hash_range(q, q + names)) return false;
        q += names;
        if (!s.read_fixed(clamp_offset(local), header, sizeof header, &got)) return false;
        s.add(header, sizeof header);
        local += 30;
        std::uint64_t local_names =
            static_cast<std::uint64_t>(le16(header, 30, 26)) + le16(header, 30, 28);
        if (!s.hash_range(local, local + local_names)) return false;
        local += local_names;
        std::uint64_t packed = le32(central, 46, 20);
        // Compressed data of 4096 bytes or more is sampled, stored data is hashed in full. For
        // 10000 packed bytes that is ten samples of 256 bytes, at 0 to 9216, plus the last 512.
        if (packed > 4095 && le16(central, 46, 10) != 0) {
            if (!s.hash_strided_range(local, local + packed, 1024, 256)) return false;
            std::uint8_t last[512];
            if (!s.read_fixed(clamp_offset(local + packed - 512), last, sizeof last, &got))
                return false;
            s.add(last, got);
        } else if (!s.hash_range(local, local + packed)) {
            return false;
        }
        local += packed;
    } while (q < end);
    return true;
}

bool hash_rar(HashState& s) {
    constexpr std::uint8_t kFileHeader = 0x74;
    constexpr std::uint32_t kLongBlock = 0x8000;
    constexpr std::size_t kMaxName = 4094;
    if (s.length() <= 51) return false;
    std::uint8_t main[13];
    std::size_t got = 0;
    if (!s.read_fixed(7, main, sizeof main, &got)) return false;
    // The packed header fields are spread into a wider layout whose gaps stay zero, so the hashed
    // bytes are the same on every run.
    std::uint8_t rec[36] = {};
    std::memcpy(rec, main, 3);           // CRC, type
    std::memcpy(rec + 4, main + 3, 6);   // flags, header size, reserved u16
    std::memcpy(rec + 12, main + 9, 4);  // reserved u32
    s.add(rec, 16);
    // The first block follows the 7-byte mark and the main header; a main header size of 13 puts
    // it at 20.
    std::uint64_t pos = 7 + static_cast<std::uint64_t>(le16(main, 13, 5));
    std::vector<std::uint8_t> name(kMaxName);
    for (;;) {
        std::uint8_t h[32];
        if (pos >= static_cast<std::uint64_t>(kMaxOffset)) break;
        // Running out of file, or finding fewer than the 7 bytes common to all block headers, ends
        // the walk with the parts hashed so far.
        if (!s.read_fixed(static_cast<std::int64_t>(pos), h, sizeof h, &got) || got < 7) break;
        std::uint32_t type = h[2], flags = le16(h, 32, 3), size = le16(h, 32, 5);
        if (size <= 6) break;
        std::uint32_t packed = le32(h, 32, 7);
        std::uint64_t data = pos + size;
        // The packed size counts when the flag says that data follows. At pos 20 with size 40 and
        // 1000 packed bytes, next is 1060 with the flag and 60 without it.
        std::uint64_t next = data + ((flags & kLongBlock) ? packed : 0);
        if (type == kFileHeader) {
            std::memset(rec, 0, sizeof rec);
            std::memcpy(rec, h, 3);          // CRC, type
            std::memcpy(rec + 4, h + 3, 4);  // flags, header size
            std::memcpy(rec + 8, h + 7, 9);  // packed, unpacked, host system
            std::memcpy(rec + 20, h + 16,
                        16);  // file CRC, time, version, method, name size, attributes
            s.add(rec, sizeof rec);
            // The length from the file is capped to the size of the buffer it is read into.
            std::size_t name_len = std::min<std::size_t>(le16(h, 32, 26), kMaxName);
            if (!s.read_fixed(clamp_offset(pos + 32), name.data(), name_len, &got)) return false;
            s.add(name.data(), got);
            std::uint8_t method = h[25];
            if ((flags & 0xE0) == 0xE0) {
                // a directory: its header says it all
            } else if (flags & 0x10) {
                std::uint8_t part[512];
                if (!s.read_fixed(clamp_offset(data), part, std::min<std::size_t>(packed, 512),
                                  &got))
                    return false;
                s.add(part, got);
            } else if (packed < 4096 || method == '0') {
                if (!s.hash_range(data, data + packed)) return false;
            } else {
                // packed is at least 4096 on this branch, so the subtraction of 512 for the tail
                // below cannot wrap.
                if (!s.hash_strided_range(data, data + packed, 1024, 256)) return false;
                std::uint8_t last[512];
                if (!s.read_fixed(clamp_offset(data + packed - 512), last, sizeof last, &got))
                    return false;
                s.add(last, got);
            }
        }
        if (next <= pos) break;
        pos = next;
    }
    return true;
}

namespace {

bool blank(std::uint8_t c) {
    return c == ' ' || c == '\t';
}

std::uint8_t lower(std::uint8_t c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<std::uint8_t>(c - 'A' + 'a') : c;
}

// word must be given in lower case, because the text alone is lowered before comparing.
bool match_nocase(const std::uint8_t* p, std::size_t avail, const char* word) {
    std::size_t n = std::strlen(word);
    if (avail < n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (lower(p[i]) != static_cast<std::uint8_t>(word[i])) return false;
    return true;
}

}  // namespace

bool hash_inf(HashState& s) {
    const std::uint8_t* b = s.block;
    const std::size_t count = s.count;
    // Requires at least 16 bytes, which keeps count - 16 from wrapping, and turns away UTF-16 text
    // starting with its byte order mark.
    if (count <= 15 || (b[0] == 0xFF && b[1] == 0xFE)) return false;
    if (!(blank(b[0]) || b[0] == '\n' || b[0] == '\r' || b[0] == ';' || b[0] == '[')) return false;
    const std::size_t m = count - 16;
    // More than ten control bytes among the first 256 mean binary data. Tab, line feed and the
    // others from 9 to 13 are not counted.
    if (m > 256) {
        int control = 0;
        for (std::size_t i = 0; i < 256; ++i)
            if (b[i] <= 8 || (b[i] >= 14 && b[i] <= 31)) ++control;
        if (control > 10) return false;
    }
    std::size_t i = 0;
    bool section = false;
    for (; i < m; ++i) {
        if ((i == 0 || b[i - 1] == '\n') && match_nocase(b + i, count - i, "[version]")) {
            section = true;
            // Skips the nine characters of the section name, so the search for the signature goes
            // on right behind it.
            i += 9;
            break;
        }
    }
    if (!section) return false;
    for (; i < m; ++i) {
        if (!match_nocase(b + i, count - i, "signature")) continue;
        std::size_t j = i + 9;
        while (j < count && blank(b[j])) ++j;
        // A missing equals sign or opening dollar rejects the file, while an unfinished value
        // further on just moves the search to the next match. A line such as Signature="$CHICAGO$"
        // passes.
        if (j >= count || b[j] != '=') return false;
        ++j;
        while (j < count && blank(b[j])) ++j;
        if (j < count && b[j] == '"') ++j;
        if (j >= count || b[j] != '$') return false;
        ++j;
        while (j < count && b[j] != '$' && b[j] != '\n') ++j;
        if (j >= count || b[j] != '$') continue;
        ++j;
        if (j < count && b[j] == '"') ++j;
        while (j < count && blank(b[j])) ++j;
        if (j >= count || (b[j] != '\r' && b[j] != '\n')) continue;
        // The block up to m and the range from m to the end together cover the whole file once,
        // including what lies beyond the first block.
        s.add(b, m);
        return s.hash_range(m, s.length());
    }
    return false;
}

// The caller has checked that the block holds the whole file. hash_inf gets its turn earlier for
// short files, and its rejections by content come before it adds anything.
bool hash_desktop_ini(HashState& s) {
    s.add(s.block, s.count);
    return true;
}

}  // namespace VCache::detail
