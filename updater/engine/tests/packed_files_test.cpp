// VRZ and SQZE files written by qivgen: sound ones unpack to their content,
// damaged and hostile ones fail with their trace line and without large
// allocations.
#include "engine/packed_files.h"

#include <gtest/gtest.h>
#include <lzma.h>

#include "format_fixtures.h"
#include "qivtest/temp_dir.h"
#include "updtest/recording.h"

namespace {

using updformats::Bytes;
using updformats::fixture;
using updtest::RecordingLog;

// One row drives one unpack call: the named fixture goes through unpackVrz or unsqueeze with a
// fresh log, the return value is held against ok, and expectTrace holds the log against trace. A
// failing row may have a null trace, which says that the file has to be rejected silently.
struct Case {
    const char* file;
    bool ok;
    const char* trace;  // part of the one trace line; null: no line at all
};

// The match is by substring, so a row can give just the part of the line that matters. ASSERT_EQ
// guards the access to lines()[0], but it leaves this helper alone: the caller's loop still goes
// on to the next row.
void expectTrace(const RecordingLog& log, const Case& c) {
    if (c.trace == nullptr) {
        EXPECT_TRUE(log.lines().empty()) << c.file << ": " << log.all();
    } else {
        ASSERT_EQ(log.lines().size(), 1u) << c.file << ": " << log.all();
        EXPECT_NE(log.lines()[0].find(c.trace), std::string::npos) << c.file << ": " << log.all();
    }
}

TEST(Vrz, GeneratedFiles) {
    // Sizes are traced as signed 32-bit numbers: a dsize of 4294967280 shows as -16, and a psize
    // with just the top bit set as -2147483648. The rejected 536870913 is 2^29 + 1.
    const Case cases[] = {
        {"vrz_ok.vrz", true, nullptr},
        {"vrz_header32.vrz", true, nullptr},
        {"vrz_19.vrz", false,
         "Failed to unpack VRZ, buffer size 19 is not enough to fit VRZ header 20"},
        {"vrz_magic.vrz", false, "Failed to unpack VRZ, signature check failed"},
        {"vrz_psize80.vrz", false,
         "Failed to unpack VRZ, header is corrupted, psize -2147483648, dsize 63000"},
        {"vrz_dsize_zero.vrz", false, "Failed to unpack VRZ, header is corrupted, psize "},
        {"vrz_dsize_4g.vrz", false, ", dsize -16"},
        {"vrz_dsize_bound.vrz", false, ", dsize 536870913"},
        {"vrz_psize_past.vrz", false, "Failed to unpack VRZ, header is corrupted, original size "},
        {"vrz_psize_wrap.vrz", false, ", header size 255, psize 2147483647"},
        {"vrz_stdcrc.vrz", false, "Failed to unpack VRZ, CRC "},
        {"vrz_short.vrz", false,
         "Failed to unpack VRZ, lzma unpack error, header compressed size "},
        {"vrz_garbage.vrz", false, "Failed to unpack VRZ, lzma unpack error"},
    };
    // Both sound files are compared with this one content, so a different header size must not
    // change what is unpacked.
    const Bytes expected = fixture("vrz_ok.expected");
    ASSERT_EQ(expected.size(), 63000u);
    for (const Case& c : cases) {
        RecordingLog log;
        Bytes out;
        EXPECT_EQ(VRUPD::unpackVrz(fixture(c.file), out, &log), c.ok) << c.file;
        expectTrace(log, c);
        if (c.ok) {
            EXPECT_TRUE(out == expected) << c.file;
        }
        // The same file again without a log: the result must not depend on having one, and the
        // failure paths have to cope with a null log.
        Bytes quiet;
        EXPECT_EQ(VRUPD::unpackVrz(fixture(c.file), quiet, nullptr), c.ok) << c.file;
    }
}

TEST(Vrz, ShortPayloadLeavesTheFullSizeWithWhatWasDecoded) {
    Bytes out;
    EXPECT_FALSE(VRUPD::unpackVrz(fixture("vrz_short.vrz"), out, nullptr));
    // This compares length and bytes after a failure, so unpackVrz must not clear or shrink its
    // output when decoding stops early.
    EXPECT_TRUE(out == fixture("vrz_short.expected"));
}

TEST(Vrz, CrcIsTheRawOne) {
    RecordingLog log;
    Bytes out;
    EXPECT_FALSE(VRUPD::unpackVrz(fixture("vrz_stdcrc.vrz"), out, &log));
    // The trace shows that the file got as far as the CRC comparison; a false result alone could
    // come from an earlier check.
    EXPECT_TRUE(log.has("check failed, expected")) << log.all();
}

TEST(Vrz, Files) {
    qivtest::TempDir dir("vrz");
    // One log serves the whole test and has to stay empty up to the last step, which is why
    // exactly one line is expected there.
    RecordingLog log;
    EXPECT_TRUE(VRUPD::unpackVrzFile(updformats::fixturePath("vrz_ok.vrz"), dir / "plain", &log));
    EXPECT_TRUE(updformats::readBytes(dir / "plain") == fixture("vrz_ok.expected"));
    // Replaces an existing file.
    qivtest::write_text(dir / "old", std::string(100000, 'o'));
    // The old file has 100000 bytes and the new content 63000, so writing without truncating would
    // leave 37000 old bytes at the end.
    EXPECT_TRUE(VRUPD::unpackVrzFile(updformats::fixturePath("vrz_ok.vrz"), dir / "old", &log));
    EXPECT_TRUE(updformats::readBytes(dir / "old") == fixture("vrz_ok.expected"));
    EXPECT_TRUE(log.lines().empty()) << log.all();

    // An empty or missing packed file fails without a trace.
    EXPECT_FALSE(VRUPD::unpackVrzFile(updformats::fixturePath("vrz_empty.vrz"), dir / "e", &log));
    EXPECT_FALSE(VRUPD::unpackVrzFile(dir / "missing.vrz", dir / "e", &log));
    EXPECT_TRUE(log.lines().empty()) << log.all();
    // The result file must not be created before the packed file has been read and unpacked.
    EXPECT_FALSE(qivtest::exists_nofollow(dir / "e"));

    const std::string target = dir / "no/such/folder/plain";
    EXPECT_FALSE(VRUPD::unpackVrzFile(updformats::fixturePath("vrz_ok.vrz"), target, &log));
    ASSERT_EQ(log.lines().size(), 1u) << log.all();
    // rfind with position 0 tests for a prefix. The system's error text after it is left
    // unchecked.
    EXPECT_EQ(log.lines()[0].rfind(
                  "Failed to unpack single VRZ, write to result file '" + target + "', error '", 0),
              0u)
        << log.all();
}

TEST(Vrz, PackedFileNames) {
    STRING folder, name;
    VRUPD::packedFileNames("bases/avc/", "daily.avc", folder, name);
    EXPECT_STREQ(folder.c_str(), "bases/avc/");
    EXPECT_STREQ(name.c_str(), "daily.avc.vrz");
}

// A payload without an end marker, as liblzma writes it when the size is
// kept elsewhere.
Bytes packWithoutEndMarker(const Bytes& data) {
    lzma_options_lzma options{};
    lzma_lzma_preset(&options, 6);
    // A raw stream has no header to carry lc, lp and pb, so these must equal the values lzmaUnpack
    // decodes with; otherwise the data comes out wrong or fails.
    options.lc = 3;
    options.lp = 0;
    options.pb = 2;
    // Without the flag that allows an end marker, the encoder writes none.
    options.ext_flags = 0;
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
    Bytes out(data.size() + 1024);
    // liblzma takes this as the start position in the output and advances it, so it has to begin
    // at zero.
    size_t written = 0;
    EXPECT_EQ(lzma_raw_buffer_encode(filters, nullptr, data.data(), data.size(), out.data(),
                                     &written, out.size()),
              LZMA_OK);
    out.resize(written);
    return out;
}

TEST(LzmaUnpack, EndMarkerAllowedNotNeeded) {
    const Bytes data = fixture("vrz_ok.expected");
    const Bytes bare = packWithoutEndMarker(data);
    // The size of the output buffer is the request: lzmaUnpack gets the unpacked size from nowhere
    // else.
    Bytes out(data.size());
    EXPECT_TRUE(VRUPD::lzmaUnpack(bare.data(), static_cast<uint32_t>(bare.size()), out));
    EXPECT_TRUE(out == data);
    // Asking for fewer bytes gives the prefix; asking for more fails.
    Bytes prefix(1000);
    EXPECT_TRUE(VRUPD::lzmaUnpack(bare.data(), static_cast<uint32_t>(bare.size()), prefix));
    EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), data.begin()));
    // One byte more than the stream holds: success requires a completely filled buffer.
    Bytes more(data.size() + 1);
    EXPECT_FALSE(VRUPD::lzmaUnpack(bare.data(), static_cast<uint32_t>(bare.size()), more));

    // An empty output, a null input and a zero input length are each refused.
    Bytes empty;
    EXPECT_FALSE(VRUPD::lzmaUnpack(bare.data(), static_cast<uint32_t>(bare.size()), empty));
    EXPECT_FALSE(VRUPD::lzmaUnpack(nullptr, 10, out));
    EXPECT_FALSE(VRUPD::lzmaUnpack(bare.data(), 0, out));
}

TEST(Sqze, GeneratedFiles) {
    const Case cases[] = {
        {"sqz_ok.sqze", true, nullptr},
        {"sqz_23.sqze", false,
         "Failed to uncompress SQZE, buffer size 23 is not enough to fit SQZE header 24"},
        {"sqz_v2.sqze", false, nullptr},
        {"sqz_magic.sqze", false, nullptr},
        {"sqz_damaged.sqze", false, "check failed, expected 36000"},
        {"sqz_crc.sqze", false, "Failed to uncompress SQZE, CRC "},
        // Hostile headers: H below 24, H + P wrapping in 32 bits, U near
        // 4 GiB and just above the bound.
        {"sqz_h20.sqze", false, nullptr},
        {"sqz_wrap.sqze", false, nullptr},
        {"sqz_u4g.sqze", false, nullptr},
        {"sqz_ubound.sqze", false, nullptr},
    };
    for (const Case& c : cases) {
        RecordingLog log;
        Bytes out;
        // Only the result and the trace are checked here; the unpacked bytes of sqz_ok.sqze are
        // compared in the next test.
        EXPECT_EQ(VRUPD::unsqueeze(fixture(c.file), out, &log), c.ok) << c.file;
        expectTrace(log, c);
    }
}

TEST(Sqze, UnsqueezedFormIsTheHeaderThenTheData) {
    const Bytes in = fixture("sqz_ok.sqze");
    // The three bytes put in beforehand must vanish: unsqueeze replaces its output and does not
    // append to it.
    Bytes out{1, 2, 3};
    ASSERT_TRUE(VRUPD::unsqueeze(in, out, nullptr));
    EXPECT_TRUE(out == fixture("sqz_ok.expected"));
    // The header size is read from its low two bytes, low byte first: 44 and 0 give 44, so the
    // output has 44 + 36000 = 36044 bytes.
    const uint32_t h = in[8] | in[9] << 8;
    ASSERT_EQ(h, 44u);
    EXPECT_EQ(out.size(), h + 36000u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "SQZU");
    // Apart from the four signature bytes the header is copied unchanged, here bytes 4 to 43.
    EXPECT_TRUE(std::equal(in.begin() + 4, in.begin() + h, out.begin() + 4));
}

}  // namespace
