// The kernel's 32-bit checksum over a run of bytes.
//
// Signature records compare their stored sums against it, base files carry it
// for every block, and base code gets it as the export `_Check_Sum`. Pure
// functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qivkernel {

// CalcSum of `count` bytes at `data`. The first four bytes are folded in with
// an 8-bit shift, every later byte with a 1-bit shift; unsigned 32-bit
// arithmetic. 0 for count 0 (data may then be null).
uint32_t CalcSum(const uint8_t* data, size_t count);

inline constexpr int kPrefixTableSize = 257;

// CalcSum(area, k) for k = 0..256 over a 256-byte area as it was when
// `reset` took it. A sum is worked out when it is first asked for, with all
// shorter ones on the way: a search usually asks only for short ones.
class PrefixSums {
public:
    void reset(const uint8_t* area);
    // count <= 256.
    uint32_t sum(uint32_t count) {
        if (count > filled_) fill(count);
        return table_[count];
    }

private:
    void fill(uint32_t count);

    uint8_t area_[kPrefixTableSize - 1] = {};
    uint32_t table_[kPrefixTableSize] = {};
    uint32_t filled_ = 0;  // table_[0..filled_] hold their sums
};

}  // namespace qivkernel
