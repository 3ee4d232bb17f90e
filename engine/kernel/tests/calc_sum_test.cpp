#include "kernel/calc_sum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace qivkernel {
namespace {

uint32_t sum_of(const char* text) {
    return CalcSum(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
}

TEST(CalcSum, KnownValues) {
    const uint8_t b[] = {1, 2, 3, 4, 5};
    EXPECT_EQ(CalcSum(nullptr, 0), 0u);
    EXPECT_EQ(CalcSum(b + 2, 1), 3u);
    EXPECT_EQ(CalcSum(b, 4), 0x01030204u);
    EXPECT_EQ(CalcSum(b, 5), 0x03050609u);
    EXPECT_EQ(sum_of("abc"), 0x00616260u);
    EXPECT_EQ(sum_of("abcdef"), 0xE50F0ADDu);
}

// Every length against the sum worked out one byte at a time as defined:
// the short runs that end inside the first four bytes included.
TEST(CalcSum, EveryLengthFoldsEachByteWithItsShift) {
    std::mt19937 rng(63);
    std::vector<uint8_t> data(300);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    for (size_t count = 0; count <= data.size(); ++count) {
        uint32_t expected = 0;
        for (size_t i = 0; i < count; ++i) {
            const uint32_t shifted = i < 4 ? expected << 8 : expected << 1;
            expected = expected ^ shifted ^ data[i];
        }
        ASSERT_EQ(CalcSum(data.data(), count), expected) << count;
    }
}

TEST(CalcSum, PrefixSumsMatchDirectSumsOfTheAreaAsItWasTaken) {
    std::mt19937 rng(7);
    std::vector<uint8_t> area(256);
    for (auto& b : area) b = static_cast<uint8_t>(rng());
    const std::vector<uint8_t> taken = area;
    PrefixSums sums;
    sums.reset(area.data());
    area.assign(256, 0);  // later changes of the area do not count
    // Asked in any order: long, short, longer, all, again.
    for (const uint32_t k : {40u, 3u, 0u, 41u, 200u, 256u, 17u, 256u})
        EXPECT_EQ(sums.sum(k), CalcSum(taken.data(), k)) << k;
    for (uint32_t k = 0; k <= 256; ++k) EXPECT_EQ(sums.sum(k), CalcSum(taken.data(), k)) << k;
    // A new area starts over.
    sums.reset(area.data());
    EXPECT_EQ(sums.sum(256), 0u);
    EXPECT_EQ(sums.sum(5), 0u);
}

}  // namespace
}  // namespace qivkernel
