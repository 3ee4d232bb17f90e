// Packed forms of update files. A VRZ file ("VRZF") is a whole file packed
// with raw LZMA (lc 3, lp 0, pb 2) behind a 20-byte header; the download of
// packed files unpacks it into the plain file. An SQZE file keeps an LZ
// stream of its body behind a header with both sizes and a CRC; the
// difference process works on its unsqueezed form "SQZU" (the same header,
// then the unpacked bytes) and squeezes the result back.
//
// Every size of a header is checked against the buffer in 64-bit arithmetic,
// and no unpacked size above kMaxUnpackedSize is allocated. Failures are
// traced through the log when one is given. Stateless; safe from any thread
// as long as the log is.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/log.h"
#include "support/STRING.h"

namespace VRUPD {

// The largest unpacked size the engine allocates for any file, block or
// table of the update formats (bases are far smaller).
constexpr uint32_t kMaxUnpackedSize = 512u << 20;

// The packed file of `name` in `folder`: the same folder, the name followed
// by ".vrz".
void packedFileNames(const STRING& folder, const STRING& name, STRING& packedFolder,
                     STRING& packedName);

// Checks and unpacks a VRZ buffer; `out` becomes exactly the unpacked size.
// False on a short buffer, a wrong magic, sizes of 0, above 0x7FFFFFFF or
// above kMaxUnpackedSize, a payload past the buffer, a CRC mismatch or a
// payload that does not decode to the full size (`out` then has the unpacked
// size and holds what was decoded).
bool unpackVrz(const std::vector<uint8_t>& packed, std::vector<uint8_t>& out, Log* log);

// Reads the packed file, unpacks it and writes the result file, replacing
// one that exists. False without a trace when the packed file cannot be read
// or is empty.
bool unpackVrzFile(const STRING& packedPath, const STRING& resultPath, Log* log);

// Decodes a raw LZMA payload into `out`, whose length is the expected size;
// the payload may end with an end marker but needs none, and what follows
// the expected size is not used. False for a missing
// or empty payload, an empty `out`, a decoder error or fewer bytes produced
// than `out` holds.
bool lzmaUnpack(const uint8_t* payload, uint32_t size, std::vector<uint8_t>& out);

// Replaces `out` with the SQZU form of an SQZE buffer (H + U bytes). False
// without a trace for another magic or version, or a header that does not fit
// (H below 24, H + P past the buffer, U above kMaxUnpackedSize); false with a
// trace for a short buffer, a CRC mismatch or a stream that does not unpack
// to exactly U bytes.
bool unsqueeze(const std::vector<uint8_t>& sqze, std::vector<uint8_t>& out, Log* log);

}  // namespace VRUPD
