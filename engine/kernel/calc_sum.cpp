#include "kernel/calc_sum.h"

#include <cstring>

namespace qivkernel {

namespace {

inline uint32_t step(uint32_t s, size_t index, uint8_t b) {
    return index < 4 ? (s ^ (s << 8) ^ b) : (s ^ (s << 1) ^ b);
}

}  // namespace

uint32_t CalcSum(const uint8_t* data, size_t count) {
    uint32_t s = 0;
    for (size_t i = 0; i < count; ++i) s = step(s, i, data[i]);
    return s;
}

void PrefixSums::reset(const uint8_t* area) {
    std::memcpy(area_, area, sizeof area_);
    table_[0] = 0;
    filled_ = 0;
}

void PrefixSums::fill(uint32_t count) {
    uint32_t s = table_[filled_];
    for (uint32_t i = filled_; i < count; ++i) {
        s = step(s, i, area_[i]);
        table_[i + 1] = s;
    }
    filled_ = count;
}

}  // namespace qivkernel
