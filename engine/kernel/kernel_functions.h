// The base-code interface: what the kernel exports to the code modules of
// the bases, and the kernel functions behind those exports.
//
// The name table of a kernel object starts with 49 exports in a fixed order:
// page fields (their guest addresses) and kernel functions (thunk addresses
// that the emulator turns into host calls with cdecl arguments). Kernel
// functions that take the kernel object expect the token base code reads
// from `_Area_Owner`; any other value makes them answer 0. Every buffer base
// code passes is checked against guest memory before use: a bad one ends
// the base-code call with BaseCodeFault(bad_argument), never touches host
// memory.
//
// The functions keep their state in the kernel object (the `_New` list in
// its data block, the counters of SavePages and of the write guard).
// Single-threaded, like the rest of the kernel.
#pragma once

#include <cstdint>

#include "runtime/base_code_cpu.h"

namespace qivkernel {

class CBaseWork;

inline constexpr int kExportCount = 49;

// A kernel function behind an export: the kernel object and the cdecl
// arguments base code passed; returns EAX.
using KernelFunction = uint32_t (*)(CBaseWork& kernel, const GuestArgs& args);

// One export: a page field (page_offset >= 0) or a kernel function.
struct ExportInfo {
    const char* name;
    int page_offset;                    // -1 for a function
    KernelFunction function = nullptr;  // null for a page field
    bool owner = false;                 // the first argument must be the token of `_Area_Owner`
};
extern const ExportInfo kExports[kExportCount];

// Bits of `_RFlags` that the kernel functions set.
inline constexpr uint32_t kRFlagWriteFailed = 0x8000;

class KernelFunctions {
public:
    // Registers the kernel functions with the emulator of `kernel` and adds the
    // 49 exports to its name table, in order. Also makes the thunks of `dummy`
    // and `PswRegister` and the two built-in sector images.
    static void install(CBaseWork& kernel);
};

// `_Yield`: sends 258 with null and returns the answer.
uint32_t kernel_yield();

}  // namespace qivkernel
