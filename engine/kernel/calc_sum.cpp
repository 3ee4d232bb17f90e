#include "kernel/calc_sum.h"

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

void calc_sum_prefixes(const uint8_t* area, uint32_t* table) {
    uint32_t s = 0;
    table[0] = 0;
    for (size_t i = 0; i < 256; ++i) {
        s = step(s, i, area[i]);
        table[i + 1] = s;
    }
}

}  // namespace qivkernel
