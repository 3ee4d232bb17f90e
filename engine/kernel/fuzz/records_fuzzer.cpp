// Feeds one input to the record matching as a record table of one kind and
// a page to match it against: every offset and length a record names must
// stay inside the page, whatever the record says.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/base_work.h"
#include "kernel/calc_sum.h"
#include "kernel/engine_api.h"
#include "kernel/matching.h"

using namespace qivkernel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CBaseWork* kernel = c_base_work_new();
    if (kernel == nullptr || size < 3) return 0;
    const int kind = 3 + data[0] % 5;
    const uint32_t record_size = kRecordSize[kind];
    const size_t records = std::min<size_t>((size - 3) / record_size, data[2] % 32);
    EnginePage& page = kernel->page();
    page.clear();
    kernel->bind_page_owner();
    page.set_u8(page_offset::kSubType, data[1]);
    const size_t used = 3 + records * record_size;
    std::memcpy(page.at(0), data + used, std::min<size_t>(size - used, page_offset::kSize));

    LoadedBase base(*kernel);
    if (records != 0) {
        base.records[kind] = kernel->guest_alloc(static_cast<uint32_t>(records * record_size));
        if (base.records[kind] == 0) return 0;
        std::memcpy(BaseCodeCpu::host_ptr(base.records[kind]), data + 3, records * record_size);
        base.record_counts[kind] = static_cast<uint32_t>(records);
    }
    if (kind == 4 && !build_file_record_index(base)) return 0;
    KernelData& d = kernel->data();
    d.sums_header.reset(page.at(page_offset::kHeader));
    d.sums_a.reset(page.at(page_offset::kPageA));
    d.sums_b.reset(page.at(page_offset::kPageB));
    match_records(*kernel, base, kind);
    return 0;
}
