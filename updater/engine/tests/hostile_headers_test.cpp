// Hostile headers (sizes near 4 GiB or just above the engine's bound,
// offsets that wrap in 32 bits, an SQZE header below 24 bytes) are refused
// before anything of their size is allocated: this binary counts the
// largest allocation made through operator new while a case runs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "engine/avc_base.h"
#include "engine/binary_difference.h"
#include "engine/packed_files.h"
#include "format_fixtures.h"

namespace {

// Replaces the global operator new and delete of the whole test binary so that the engine's own
// allocations pass through one counter. The test loads a fixture, resets the maximum, switches
// counting on around a single engine call, then checks both the refusal and the maximum. A last
// run on a file that unpacks shows that the counter really sees the engine. Both variables are
// shared by the allocator and the test, so the reset must come before counting starts.
std::atomic<bool> counting{false};
std::atomic<size_t> largest{0};

// Records the largest single request, not a sum, so many small allocations do not add up to a
// failure. A size of 0 becomes 1 because malloc(0) may return null, which would be thrown as
// bad_alloc although operator new must give a non-null pointer.
void* allocate(size_t size) {
    if (counting.load(std::memory_order_relaxed) && size > largest.load()) largest = size;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
// Memory from the replaced operator new comes from malloc, so each replaced delete form must end
// in free.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using updformats::Bytes;
using updformats::fixture;

enum class Reader { Vrz, Sqze, Avc, Prepare, Difference };

TEST(HostileHeaders, RefusedWithoutLargeAllocations) {
    const struct {
        const char* file;
        Reader reader;
    } cases[] = {
        {"vrz_dsize_4g.vrz", Reader::Vrz},
        {"vrz_dsize_bound.vrz", Reader::Vrz},
        {"vrz_psize_wrap.vrz", Reader::Vrz},
        {"vrz_psize80.vrz", Reader::Vrz},
        {"sqz_wrap.sqze", Reader::Sqze},
        {"sqz_u4g.sqze", Reader::Sqze},
        {"sqz_ubound.sqze", Reader::Sqze},
        {"sqz_h20.sqze", Reader::Sqze},
        {"avc_table_wrap.avc", Reader::Avc},
        {"avc_blocks_4g.avc", Reader::Avc},
        {"avc_data_wrap.avc", Reader::Avc},
        {"avc_stored_4g.avc", Reader::Avc},
        {"avc_unpacked_4g.avc", Reader::Avc},
        {"avc_records_wrap.avc", Reader::Prepare},
        {"diff_size_past.diff", Reader::Difference},
        {"diff_table_4g.diff", Reader::Difference},
        {"diff_lzma_4g.diff", Reader::Difference},
        {"diff_lzma_bound.diff", Reader::Difference},
        {"diff_newsize_4g.diff", Reader::Difference},
        {"diff_blocks_wrap.diff", Reader::Difference},
        {"bundle_wrap.bdif", Reader::Difference},
    };
    const Bytes old = fixture("plain_v1");
    for (const auto& c : cases) {
        const Bytes in = fixture(c.file);
        ASSERT_FALSE(in.empty()) << c.file;
        Bytes out;
        largest = 0;
        counting = true;
        // Starts as true so that a reader without a case in the switch fails the refusal check
        // below.
        bool ok = true;
        switch (c.reader) {
            case Reader::Vrz:
                ok = VRUPD::unpackVrz(in, out, nullptr);
                break;
            case Reader::Sqze:
                ok = VRUPD::unsqueeze(in, out, nullptr);
                break;
            case Reader::Avc:
                ok = VRUPD::unpackAvcBase(in, out, nullptr);
                break;
            case Reader::Prepare:
                // This reader works in place on its buffer, so the input is copied first; the copy
                // is counted too.
                out = in;
                ok = VRUPD::prepareAvcForDifference(out, nullptr);
                break;
            case Reader::Difference:
                ok = VRUPD::applyBinaryDifference(old, in, out, nullptr);
                break;
        }
        // Counting ends before the checks, whose messages may allocate as well.
        counting = false;
        EXPECT_FALSE(ok) << c.file;
        // Copies of the inputs (a few hundred KiB) at most.
        EXPECT_LT(largest.load(), 4u << 20) << c.file;
    }
    // The count sees the engine's allocations: a sound file's output.
    Bytes out;
    // Without this run, a counter that missed the engine would stay at 0 and pass every limit
    // above.
    largest = 0;
    counting = true;
    EXPECT_TRUE(VRUPD::unpackVrz(fixture("vrz_ok.vrz"), out, nullptr));
    counting = false;
    EXPECT_GE(largest.load(), out.size());
}

}  // namespace
