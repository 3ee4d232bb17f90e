/*
 * Folds bytes one by one into a 32-bit sum, either in one run or as a table of prefix sums
 * extended on demand. Both ways must switch steps after the same fourth byte, or they disagree.
 */
#include "kernel/calc_sum.h"

#include <cstring>

namespace qivkernel {

namespace {

// The bytes folded in with the 8-bit shift; the rest take the 1-bit one.
constexpr size_t kWideSteps = 4;

inline uint32_t wide_step(uint32_t s, uint8_t b) {
    return s ^ (s << 8) ^ b;
}
inline uint32_t narrow_step(uint32_t s, uint8_t b) {
    return s ^ (s << 1) ^ b;
}

}  // namespace

uint32_t CalcSum(const uint8_t* data, size_t count) {
    uint32_t s = 0;
    size_t i = 0;
    for (const size_t wide = count < kWideSteps ? count : kWideSteps; i < wide; ++i)
        s = wide_step(s, data[i]);
    for (; i < count; ++i) s = narrow_step(s, data[i]);
    return s;
}

void PrefixSums::reset(const uint8_t* area) {
    std::memcpy(area_, area, sizeof area_);
    table_[0] = 0;
    filled_ = 0;
}

// Resumes from the last stored sum, so count must not be below filled_. Bytes 1, 2 give table_[1]
// = 1 and table_[2] = 1 ^ 0x100 ^ 2 = 0x103.
void PrefixSums::fill(uint32_t count) {
    uint32_t s = table_[filled_];
    uint32_t i = filled_;
    for (; i < count && i < kWideSteps; ++i) table_[i + 1] = s = wide_step(s, area_[i]);
    for (; i < count; ++i) table_[i + 1] = s = narrow_step(s, area_[i]);
    filled_ = count;
}

}  // namespace qivkernel
