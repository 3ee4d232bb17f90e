// The update file formats on base-sized inputs: unpacking a 20 MiB VRZ file
// (raw LZMA), and applying a difference to a 10 MiB AVC base, which unpacks
// and delta-codes the old base, runs the table, restores the record fields
// and packs every block again. The inputs are built here with liblzma's
// encoder and the engine's own packer, and the difference is checked to
// give the new base before the timing starts.
#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/avc_base.h"
#include "engine/binary_difference.h"
#include "engine/byte_fields.h"
#include "engine/checksums.h"
#include "engine/packed_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Records with small fields, name strings, code-like bytes and zero padding.
Bytes baseLike(size_t size, uint32_t seed) {
    // The generator depends on the seed alone, so the same size and seed give the same bytes on
    // every run.
    std::mt19937 rng(seed);
    Bytes out;
    while (out.size() < size) {
        switch (rng() % 4) {
            case 0:
                // 4 to 39 records of 8 bytes, with random bytes at offsets 0, 1 and 4 only. For
                // example, v = 0x00030201 becomes 01 02 00 00 03 00 00 00.
                for (unsigned i = 4 + rng() % 36; i > 0; --i) {
                    const uint32_t v = rng();
                    out.insert(out.end(),
                               {uint8_t(v), uint8_t(v >> 8), 0, 0, uint8_t(v >> 16), 0, 0, 0});
                }
                break;
            case 1: {
                static const char* const names[] = {"Trojan.Win32.", "Worm.Linux.", "Backdoor.",
                                                    "Exploit.PDF.", "Virus.DOS."};
                const char* n = names[rng() % 5];
                out.insert(out.end(), n, n + std::strlen(n));
                for (unsigned i = 0; i < 6; ++i) out.push_back(uint8_t('a' + rng() % 26));
                out.push_back(0);
                break;
            }
            case 2:
                // 16 to 599 random bytes, which hardly compress.
                for (unsigned i = 16 + rng() % 584; i > 0; --i) out.push_back(uint8_t(rng()));
                break;
            default:
                out.insert(out.end(), 1 + rng() % 299, 0);
        }
    }
    // The last piece may run past the requested size, by at most 598 bytes, and is cut here.
    out.resize(size);
    return out;
}

// Packs data as raw LZMA behind a 20-byte header that holds the unpacked length at 4, the packed
// length at 8 and the payload's checksum at 12. A failed encode gives an empty result, which the
// check in unpackVrz then reports.
Bytes vrzFile(const Bytes& data) {
    // Zeroed options ask for no end marker, and a raw stream carries no lengths, so the header has
    // to supply them.
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    // Data that does not compress can grow, so the buffer has half the input again and 4096 bytes
    // to spare. It is cut to the written length afterwards.
    Bytes payload(data.size() + data.size() / 2 + 4096);
    size_t written = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), payload.data(), &written,
                               payload.size()) != LZMA_OK)
        return {};
    payload.resize(written);
    Bytes file(20, 0);
    std::memcpy(file.data(), "VRZF", 4);
    VRUPD::storeLe32(&file[4], static_cast<uint32_t>(data.size()));
    VRUPD::storeLe32(&file[8], static_cast<uint32_t>(payload.size()));
    VRUPD::storeLe32(&file[12], VRUPD::crc32(payload.data(), uint32_t(payload.size()), 0));
    file[16] = 20;
    file.insert(file.end(), payload.begin(), payload.end());
    return file;
}

void unpackVrz(benchmark::State& state) {
    const Bytes data = baseLike(20u << 20, 1);
    const Bytes file = vrzFile(data);
    Bytes out;
    // A full round trip before the timing makes sure that the loop measures real unpacking and not
    // an early failure.
    if (!VRUPD::unpackVrz(file, out, nullptr) || out != data) {
        state.SkipWithError("the VRZ file does not unpack");
        return;
    }
    for (auto _ : state) {
        out.clear();
        benchmark::DoNotOptimize(VRUPD::unpackVrz(file, out, nullptr));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
    // The packed size includes the 20-byte header.
    state.counters["packed%"] = 100.0 * static_cast<double>(file.size()) / data.size();
}

// An unpacked base of RFile record blocks and data blocks; `version` 2
// changes some records and adds a few.
Bytes plainBase(int version) {
    // The count is the number of records, and 0 for a data block.
    struct Block {
        uint16_t type, kind;
        Bytes data;
        uint32_t count;
    };
    std::vector<Block> blocks;
    std::mt19937 rng(11);
    for (int b = 0; b < 8; ++b) {
        // In version 2, blocks 0, 3 and 6 have 20150 records instead of 20000.
        const uint32_t count = 20000 + (version == 2 && b % 3 == 0 ? 150 : 0);
        Bytes records(size_t(count) * 34);
        uint32_t field = 0;
        for (uint32_t r = 0; r < count; ++r) {
            for (int i = 0; i < 34; ++i) records[r * 34 + i] = uint8_t(rng() % 40);
            // The field at offset 19 grows by 1 to 9 per record, so it rises strictly within a
            // block, and it starts again for the next block.
            field += 1 + rng() % 9;
            VRUPD::storeLe32(&records[r * 34 + 19], field);
            // Records 0, 997, 1994 and so on up to 19940 change, 21 in a block. The exclusive or
            // with a nonzero value always alters the byte.
            if (version == 2 && r % 997 == 0) records[r * 34 + 3] ^= 0x55;
        }
        blocks.push_back({0, 4, records, count});
        // The data depends on b alone, so both versions hold the same data blocks, though at
        // different offsets.
        blocks.push_back({2, 9, baseLike(600000, 100 + b), 0});
    }
    // The header and the block table come first. With 16 blocks the table takes 576 bytes, so the
    // first block's data starts at 774.
    Bytes base(198 + 36 * blocks.size(), 0);
    std::memcpy(&base[0], "Velmor benchmark base", 21);
    std::memcpy(&base[128], "TZ.8", 4);
    VRUPD::storeLe32(&base[144], 198);
    VRUPD::storeLe32(&base[148], uint32_t(blocks.size()));
    for (size_t k = 0; k < blocks.size(); ++k) {
        // Taken anew for each block, because the insert below can move the base's memory and leave
        // the pointer dangling.
        uint8_t* h = &base[198 + 36 * k];
        const Block& b = blocks[k];
        VRUPD::storeLe16(h, b.type);
        VRUPD::storeLe16(h + 2, b.kind);
        // The current end of the base is where this block will land, so it is stored before the
        // data is appended. In version 1 the first block is at 774 and the second at 774 + 680000
        // = 680774.
        VRUPD::storeLe32(h + 4, uint32_t(base.size()));
        VRUPD::storeLe32(h + 8, uint32_t(b.data.size()));
        VRUPD::storeLe32(h + 12, uint32_t(b.data.size()));
        VRUPD::storeLe32(h + 20, b.count);
        VRUPD::storeLe32(h + 24, VRUPD::avcChecksum(b.data.data(), uint32_t(b.data.size())));
        base.insert(base.end(), b.data.begin(), b.data.end());
    }
    // The total length is known only once the last block is in.
    VRUPD::storeLe32(&base[140], uint32_t(base.size()));
    return base;
}

// A table of one add over the common length and one copy of the rest.
Bytes wholeTable(const Bytes& from, const Bytes& to) {
    const size_t common = std::min(from.size(), to.size());
    Bytes t;
    // The table's numbers are big-endian, unlike the little-endian headers elsewhere here: 0x0102
    // becomes 00 00 01 02.
    const auto be = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8) t.push_back(uint8_t(v >> s));
    };
    // For an old input of 100 bytes and a new one of 130, the words are 12, 130, 100, 30, 100, 30,
    // 0, followed by 100 differences and 30 copied bytes. If the new input is not longer, the rest
    // is 0 and nothing is copied.
    be(12);
    be(uint32_t(to.size()));
    be(uint32_t(common));
    be(uint32_t(to.size() - common));
    be(uint32_t(common));
    be(uint32_t(to.size() - common));
    be(0);
    // Differences wrap modulo 256: old 250 and new 3 give 9, and 250 + 9 wraps back to 3. Equal
    // bytes give 0.
    for (size_t i = 0; i < common; ++i) t.push_back(uint8_t(to[i] - from[i]));
    t.insert(t.end(), to.begin() + long(common), to.end());
    return t;
}

// Lays out a 48-byte header, the trailer and the table. The hashes and lengths in the header
// describe the prepared forms of the two bases, not the packed files.
Bytes difference(const Bytes& oldPrepared, const Bytes& newPrepared, const Bytes& trailer) {
    const Bytes table = wholeTable(oldPrepared, newPrepared);
    Bytes d(48, 0);
    std::memcpy(d.data(), "DIFF", 4);
    VRUPD::storeLe16(&d[12], 2);
    VRUPD::storeLe16(&d[14], 1 | 2 | 8);
    VRUPD::md5Fold8(oldPrepared, &d[16]);
    VRUPD::md5Fold8(newPrepared, &d[24]);
    VRUPD::storeLe32(&d[32], uint32_t(oldPrepared.size()));
    VRUPD::storeLe32(&d[36], uint32_t(newPrepared.size()));
    VRUPD::storeLe32(&d[40], uint32_t(table.size()));
    // This checksum starts from all ones and is inverted, while the one in vrzFile starts from 0
    // and is stored as returned.
    VRUPD::storeLe32(&d[44], ~VRUPD::crc32(table.data(), uint32_t(table.size()), 0xFFFFFFFFu));
    d.insert(d.end(), trailer.begin(), trailer.end());
    d.insert(d.end(), table.begin(), table.end());
    // The total length lies inside the range of the checksum that follows, so it is set first.
    // That checksum covers everything from byte 8 on and leaves out the mark and itself, so it
    // must be the last write.
    VRUPD::storeLe32(&d[8], uint32_t(d.size()));
    VRUPD::storeLe32(&d[4], ~VRUPD::crc32(&d[8], uint32_t(d.size() - 8), 0xFFFFFFFFu));
    return d;
}

void applyAvcDifference(benchmark::State& state) {
    Bytes v1, v2;
    const Bytes trailer(64, 0xA5);
    if (!VRUPD::packAvcBase(plainBase(1), v1, nullptr) ||
        !VRUPD::packAvcBase(plainBase(2), v2, nullptr)) {
        state.SkipWithError("the bases do not pack");
        return;
    }
    // The same trailer ends both packed bases and is carried in the difference, since the result
    // is compared with all of v2, trailer included.
    v1.insert(v1.end(), trailer.begin(), trailer.end());
    v2.insert(v2.end(), trailer.begin(), trailer.end());
    Bytes p1, p2;
    VRUPD::unpackAvcForDifference(v1, p1, nullptr);
    VRUPD::unpackAvcForDifference(v2, p2, nullptr);
    const Bytes diff = difference(p1, p2, trailer);
    Bytes result;
    // This compares the whole result, so a failure in the unpacking steps above would also show up
    // here.
    if (!VRUPD::applyBinaryDifference(v1, diff, result, nullptr) || result != v2) {
        state.SkipWithError("the difference does not give the new base");
        return;
    }
    for (auto _ : state) {
        result.clear();
        benchmark::DoNotOptimize(VRUPD::applyBinaryDifference(v1, diff, result, nullptr));
    }
    // The rate counts bytes of the new packed base, not the larger amount of unpacked data handled
    // on the way.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * v2.size()));
    state.counters["base_MiB"] = static_cast<double>(v1.size()) / (1 << 20);
    state.counters["unpacked_MiB"] = static_cast<double>(p1.size()) / (1 << 20);
}

BENCHMARK(unpackVrz)->Unit(benchmark::kMillisecond);
BENCHMARK(applyAvcDifference)->Unit(benchmark::kMillisecond);

}  // namespace
