// VRZ and SQZE files. The LZMA payload of a VRZ file is decoded by liblzma's
// raw LZMA1 decoder in its extended form, which takes the known unpacked
// size and accepts an end marker right after it.
#include "engine/packed_files.h"

#include <lzma.h>

#include <algorithm>
#include <cstring>

#include "engine/byte_fields.h"
#include "engine/checksums.h"
#include "engine/lz_pack.h"
#include "engine/update_result.h"
#include "support/local_file.h"

namespace VRUPD {
namespace {

constexpr uint32_t kVrzHeaderSize = 20;
constexpr uint32_t kSqzeHeaderSize = 24;

// VRZ header fields.
constexpr size_t kVrzUnpackedSize = 4;
constexpr size_t kVrzPackedSize = 8;
constexpr size_t kVrzCrc = 12;
constexpr size_t kVrzPayloadOffset = 16;

// SQZE header fields.
constexpr size_t kSqzVersion = 4;
constexpr size_t kSqzHeaderSizeField = 8;
constexpr size_t kSqzUnpackedSize = 12;
constexpr size_t kSqzPackedSize = 16;
constexpr size_t kSqzCrc = 20;

}  // namespace

// The suffix is added to the full name, not put in place of its extension: "a.xml" becomes
// "a.xml.vrz".
void packedFileNames(const STRING& folder, const STRING& name, STRING& packedFolder,
                     STRING& packedName) {
    packedFolder = folder;
    packedName = name + ".vrz";
}

// `out` must already have the exact unpacked size: its length is the size the decoder is told to
// expect and the count that must be produced.
bool lzmaUnpack(const uint8_t* payload, uint32_t size, std::vector<uint8_t>& out) {
    if (payload == nullptr || size == 0 || out.empty()) return false;
    const uint64_t expected = out.size();
    lzma_options_lzma options{};
    // A match cannot reach back further than the output itself, so a dictionary as large as the
    // output serves whatever size the packer used. An output of 1000 bytes is raised to liblzma's
    // minimum of 4096.
    options.dict_size =
        static_cast<uint32_t>(std::clamp<uint64_t>(expected, LZMA_DICT_SIZE_MIN, UINT32_MAX));
    // A raw stream carries no properties, so these values must equal those used for packing.
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    options.ext_size_low = static_cast<uint32_t>(expected);
    options.ext_size_high = static_cast<uint32_t>(expected >> 32);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_raw_decoder(&stream, filters) != LZMA_OK) return false;
    stream.next_in = payload;
    stream.avail_in = size;
    stream.next_out = out.data();
    stream.avail_out = out.size();
    // One call is enough, because the whole input and the whole output buffer are supplied at
    // once.
    const lzma_ret ret = lzma_code(&stream, LZMA_FINISH);
    const uint64_t produced = expected - stream.avail_out;
    lzma_end(&stream);
    // Once the whole size is out, the decoder looks for an end marker and
    // calls anything else an error; the bytes produced are complete by then.
    return (ret == LZMA_OK || ret == LZMA_STREAM_END || ret == LZMA_DATA_ERROR) &&
           produced == expected;
}

// Checks run from cheap to costly: length, signature, sizes, CRC, and only then the decoding.
// `out` is left untouched until the CRC matches; if decoding fails after that, its content is not
// usable.
bool unpackVrz(const std::vector<uint8_t>& packed, std::vector<uint8_t>& out, Log* log) {
    const uint64_t total = packed.size();
    // Covers all the fixed header fields, which are then read without further length checks.
    if (total < kVrzHeaderSize) {
        if (log)
            log->print("Failed to unpack VRZ, buffer size %d is not enough to fit VRZ header %d",
                       static_cast<int>(total), static_cast<int>(kVrzHeaderSize));
        return false;
    }
    const uint8_t* p = packed.data();
    if (std::memcmp(p, "VRZF", 4) != 0) {
        if (log) log->print("Failed to unpack VRZ, signature check failed");
        return false;
    }
    const uint32_t unpackedSize = loadLe32(p + kVrzUnpackedSize);
    const uint32_t packedSize = loadLe32(p + kVrzPackedSize);
    // Sizes are refused above the engine's bound before anything is
    // allocated for them.
    if (packedSize == 0 || packedSize > 0x7FFFFFFFu || unpackedSize == 0 ||
        unpackedSize > kMaxUnpackedSize) {
        if (log)
            log->print("Failed to unpack VRZ, header is corrupted, psize %d, dsize %d",
                       static_cast<int>(packedSize), static_cast<int>(unpackedSize));
        return false;
    }
    // The offset is a single byte, so the payload starts at most 255 bytes in. The check below
    // keeps both the CRC and the decoder inside the buffer.
    const uint32_t headerSize = p[kVrzPayloadOffset];
    if (total < static_cast<uint64_t>(packedSize) + headerSize) {
        if (log)
            log->print(
                "Failed to unpack VRZ, header is corrupted, original size %d, header size %d, "
                "psize %d",
                static_cast<int>(total), static_cast<int>(headerSize),
                static_cast<int>(packedSize));
        return false;
    }
    const uint32_t stored = loadLe32(p + kVrzCrc);
    // The CRC covers the packed bytes, so damage is found before the output is allocated.
    const uint32_t computed = crc32(p + headerSize, packedSize, 0);
    if (computed != stored) {
        if (log)
            log->print("Failed to unpack VRZ, CRC %d check failed, expected %d",
                       static_cast<int>(computed), static_cast<int>(stored));
        return false;
    }
    // Sized before the call because `lzmaUnpack` takes the expected size from the vector.
    out.assign(unpackedSize, 0);
    if (!lzmaUnpack(p + headerSize, packedSize, out)) {
        if (log)
            log->print(
                "Failed to unpack VRZ, lzma unpack error, header compressed size %d, header "
                "decompressed size %d",
                static_cast<int>(packedSize), static_cast<int>(out.size()));
        return false;
    }
    return true;
}

bool unpackVrzFile(const STRING& packedPath, const STRING& resultPath, Log* log) {
    std::vector<uint8_t> packed;
    // An unreadable or empty file gives false without a trace line.
    if (!isSuccess(LocalFile(packedPath, nullptr).read(packed)) || packed.empty()) return false;
    std::vector<uint8_t> unpacked;
    if (!unpackVrz(packed, unpacked, log)) return false;
    // Reached only with fully unpacked data, so a damaged package leaves the result file alone.
    const UpdateResult written = LocalFile(resultPath, nullptr).write(unpacked);
    if (isSuccess(written)) return true;
    if (log)
        log->print("Failed to unpack single VRZ, write to result file '%s', error '%s'",
                   resultPath.c_str(), updateResultText(written).c_str());
    return false;
}

// The result is not just the data: it is the SQZE header, marked as unpacked, followed by the
// expanded bytes.
bool unsqueeze(const std::vector<uint8_t>& sqze, std::vector<uint8_t>& out, Log* log) {
    const uint64_t total = sqze.size();
    if (total < kSqzeHeaderSize) {
        if (log)
            log->print(
                "Failed to uncompress SQZE, buffer size %d is not enough to fit SQZE header %d",
                static_cast<int>(total), static_cast<int>(kSqzeHeaderSize));
        return false;
    }
    const uint8_t* p = sqze.data();
    // A wrong signature or version, like the bad sizes below, is refused without a trace line.
    if (std::memcmp(p, "SQZE", 4) != 0 || loadLe32(p + kSqzVersion) != 1) return false;
    const uint32_t headerSize = loadLe32(p + kSqzHeaderSizeField);
    const uint32_t unpackedSize = loadLe32(p + kSqzUnpackedSize);
    const uint32_t packedSize = loadLe32(p + kSqzPackedSize);
    // The sum is made in 64 bits. In 32 bits a header size of 0xFFFFFFF0 plus a packed size of
    // 0x20 would wrap to 0x10 and pass.
    if (headerSize < kSqzeHeaderSize || static_cast<uint64_t>(headerSize) + packedSize > total ||
        unpackedSize > kMaxUnpackedSize)
        return false;
    const uint32_t stored = loadLe32(p + kSqzCrc);
    // Start value and final inversion differ from the VRZ check, so the two CRC calls are not
    // interchangeable.
    const uint32_t computed = ~crc32(p + headerSize, packedSize, 0xFFFFFFFFu);
    if (computed != stored) {
        if (log)
            log->print("Failed to uncompress SQZE, CRC %d check failed, expected %d",
                       static_cast<int>(computed), static_cast<int>(stored));
        return false;
    }
    out.assign(static_cast<size_t>(headerSize) + unpackedSize, 0);
    // Copies the header at its stated length, which may exceed 24 bytes. Only the signature is
    // changed afterwards, so the size and CRC fields still describe the packed form.
    std::memcpy(out.data(), p, headerSize);
    std::memcpy(out.data(), "SQZU", 4);
    const int produced =
        lzUnpack(p + headerSize, packedSize, out.data() + headerSize, unpackedSize);
    // `lzUnpack` has no error code; a damaged stream shows only as a count below the expected
    // size. The capacity passed to it rules out a larger one.
    if (static_cast<uint32_t>(produced) != unpackedSize) {
        if (log)
            log->print("Failed to uncompress SQZE, size %d check failed, expected %d", produced,
                       static_cast<int>(unpackedSize));
        return false;
    }
    return true;
}

}  // namespace VRUPD
