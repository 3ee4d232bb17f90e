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

// Fills table[k] = CalcSum(area, k) for k = 0..256 in one pass over the
// 256-byte area. `table` must hold 257 words.
void calc_sum_prefixes(const uint8_t* area, uint32_t* table);

inline constexpr int kPrefixTableSize = 257;

}  // namespace qivkernel
