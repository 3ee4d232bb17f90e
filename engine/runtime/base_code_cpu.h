// BaseCodeCpu: runs the 32-bit x86 code of the anti-virus bases on this
// 64-bit host.
//
// The code modules of the bases are i386 objects that read the page block and
// call kernel functions through 32-bit addresses. They run in an embedded
// x86-32 emulator (Unicorn) in flat 32-bit protected mode. Everything base
// code may reach lives in one host arena mapped below 4 GiB and mapped into
// the emulator at the same addresses, so a guest address and a host pointer
// to the same byte hold the same number (`host_ptr`, `guest_addr`).
//
// The arena is divided into zones, each mapped into the emulator on its own
// with guard gaps between them:
//   - thunks: read+execute; one slot per registered host function, plus the
//     return address that ends a call from the host;
//   - stack: read+write, not executable;
//   - heap: read+write, not executable; `heap()` hands out blocks of it (the
//     page block, data sections, common variables, strings, `_New` blocks);
//   - code: page chunks that the `PageAllocator` maps one by one with the
//     protection it asks for (read+write while linking, read+execute after).
// Host bookkeeping (free lists, chunk headers, name entries) never lives in
// the arena, so nothing base code writes can mislead the host.
//
// Calls in both directions follow cdecl: arguments are 32-bit stack slots,
// pushed right to left, removed by the caller; the result is EAX. A host
// function registered with `add_host_function` gets a thunk address that base
// code calls like any function; it may itself call back into base code
// (nesting is bounded).
//
// Errors: a guest fault (access outside mapped memory or against the page
// protection, an invalid instruction, a CPU exception such as a division by
// zero, a jump to an unmapped address, running past the budget) ends the call
// with a `BaseCodeFault` exception; the host process is never harmed and the
// same instance can be used again. An exception thrown by a host function
// while base code runs stops the emulator and is rethrown unchanged from the
// `call` that started it, once control is back in the host.
//
// Thread safety: one instance belongs to one thread; several instances may
// coexist in a process (each has its own arena).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

#include "runtime/guest_heap.h"

// Why a call into base code ended without a result.
enum class BaseCodeFaultKind {
    memory,               // read, write or fetch outside mapped memory or against its protection
    invalid_instruction,  // undefined opcode
    cpu_exception,        // division by zero, general protection, breakpoint, ...
    budget,               // ran past its block budget (an endless loop)
    bad_return,           // stopped somewhere else than the host's return address (e.g. hlt)
    nesting,              // host and base code called each other too deeply, or the stack ran out
    bad_argument,         // a host function was given an address it cannot use
    emulator,             // the emulator itself refused (out of memory, ...)
    stopped,              // the host asked it to stop (request_stop)
};

class BaseCodeFault : public std::runtime_error {
public:
    BaseCodeFault(BaseCodeFaultKind kind, uint32_t eip, const std::string& what)
        : std::runtime_error(what), kind_(kind), eip_(eip) {}
    BaseCodeFaultKind kind() const { return kind_; }
    // Guest instruction pointer when the fault was noticed (0 when unknown).
    uint32_t eip() const { return eip_; }

private:
    BaseCodeFaultKind kind_;
    uint32_t eip_;
};

class BaseCodeCpu;

// The arguments of one call from base code into a host function: cdecl stack
// slots read on demand. `arg(i)` is the i-th 32-bit slot (0 = first argument);
// reading a slot outside readable guest memory throws
// BaseCodeFault(bad_argument). Narrower arguments (u8, u16) fill a whole slot:
// use its low bits. A 64-bit argument (a double) takes two consecutive slots.
class GuestArgs {
public:
    GuestArgs(BaseCodeCpu& cpu, uint32_t esp) : cpu_(cpu), esp_(esp) {}
    uint32_t arg(size_t i) const;
    uint64_t arg64(size_t i) const;  // slots i (low) and i+1 (high)
    BaseCodeCpu& cpu() const { return cpu_; }

private:
    BaseCodeCpu& cpu_;
    uint32_t esp_;  // points at the return address; arguments follow
};

// A host function callable from base code. Its return value becomes EAX.
// It may throw: the exception ends the base-code call that is running and
// reaches the host's `BaseCodeCpu::call` unchanged.
using HostFunction = std::function<uint32_t(const GuestArgs&)>;

class BaseCodeCpu {
public:
    struct Options {
        uint32_t heap_size = 192u << 20;  // guest-visible heap
        uint32_t code_size = 48u << 20;   // room for code page chunks
        uint32_t stack_size = 1u << 20;   // guest stack
        uint32_t thunk_slots = 4096;      // host functions that can be registered
        // Translation blocks one outermost call may run (nested calls share it);
        // a block is a short straight run of instructions, so this bounds the
        // instructions too. Past it the call ends with BaseCodeFault(budget).
        uint64_t block_budget = 400'000'000;
        uint32_t max_nesting = 16;  // host->guest calls active at once
    };

    // Reserves the arena below 4 GiB and starts the emulator. Throws
    // std::runtime_error when neither can be had.
    BaseCodeCpu();
    explicit BaseCodeCpu(const Options& options);
    ~BaseCodeCpu();
    BaseCodeCpu(const BaseCodeCpu&) = delete;
    BaseCodeCpu& operator=(const BaseCodeCpu&) = delete;

    // --- memory ---------------------------------------------------------------

    // Guest-visible heap (read+write for base code).
    GuestHeap& heap() { return *heap_; }

    static uint8_t* host_ptr(uint32_t guest) {
        return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(guest));
    }
    // The guest address of a host pointer into the arena; 0 for a pointer that
    // is not in the arena (including null).
    uint32_t guest_addr(const void* p) const;

    // Whether [addr, addr+len) lies in one range that base code may read
    // (resp. write) with the current protections. len 0 is accepted for any
    // address inside such a range or at its end.
    bool readable(uint32_t addr, uint32_t len) const;
    bool writable(uint32_t addr, uint32_t len) const;

    // Checked access for host functions: throw BaseCodeFault(bad_argument)
    // when the range is not readable (resp. writable) by base code.
    const uint8_t* read_span(uint32_t addr, uint32_t len) const;
    uint8_t* write_span(uint32_t addr, uint32_t len) const;
    uint32_t read_u32(uint32_t addr) const;
    void write_u32(uint32_t addr, uint32_t value) const;
    // A zero-terminated string at addr, at most max_len bytes (a string longer
    // than that, or one running out of readable memory, is cut there).
    std::string read_cstring(uint32_t addr, size_t max_len) const;

    // --- host functions ---------------------------------------------------------

    // Gives fn a thunk address base code can call; throws std::length_error
    // when every slot is taken. The name only appears in diagnostics.
    uint32_t add_host_function(std::string_view name, HostFunction fn);

    // --- calls into base code -----------------------------------------------------

    // Calls the guest function at entry with cdecl arguments and returns EAX.
    // Callable from the host and from inside a host function (a nested call).
    // Throws BaseCodeFault on a guest fault, or rethrows a host function's
    // exception.
    uint32_t call(uint32_t entry, std::span<const uint32_t> args = {});
    uint32_t call(uint32_t entry, std::initializer_list<uint32_t> args) {
        return call(entry, std::span<const uint32_t>(args.begin(), args.size()));
    }

    void set_block_budget(uint64_t blocks) { options_.block_budget = blocks; }
    uint64_t block_budget() const { return options_.block_budget; }
    // Blocks run by the last outermost call (for tests and diagnostics).
    uint64_t blocks_used() const { return blocks_used_; }
    // Whether base code is running (a host function is being served).
    bool in_guest() const { return depth_ > 0; }
    // Ends the base code that is running (or the next that starts) at its next
    // block with BaseCodeFault(stopped); the request is used up by that fault.
    // Safe to call from a signal handler: it only sets a lock-free flag.
    void request_stop() { stop_requested_.store(true, std::memory_order_relaxed); }

    // --- code pages (used by PageAllocator) ------------------------------------------

    // Protection words for code chunks.
    static constexpr uint32_t prot_read = 1, prot_write = 2, prot_exec = 4;
    // A page-aligned chunk of the code zone, zeroed, mapped into the emulator
    // with prot; returns its guest address or 0 when the zone is full.
    uint32_t map_code_chunk(uint32_t size, uint32_t prot);
    // Changes the emulator protection of a chunk made by map_code_chunk.
    void protect_code_chunk(uint32_t addr, uint32_t size, uint32_t prot);
    void unmap_code_chunk(uint32_t addr, uint32_t size);

    // Arena bounds (for tests and diagnostics).
    uint32_t arena_base() const { return base_; }
    uint32_t arena_size() const { return size_; }
    uint32_t heap_base() const { return heap_base_; }
    uint32_t stack_top() const { return stack_top_; }

private:
    struct Impl;
    friend struct Impl;
    friend class GuestArgs;

    void map_zone(uint32_t addr, uint32_t size, uint32_t prot);
    bool check_range(uint32_t addr, uint32_t len, uint32_t prot) const;

    Options options_;
    std::unique_ptr<Impl> impl_;
    std::unique_ptr<GuestHeap> heap_;
    uint32_t base_ = 0;
    uint32_t size_ = 0;
    uint32_t thunk_base_ = 0;
    uint32_t stop_addr_ = 0;
    uint32_t stack_base_ = 0;
    uint32_t stack_top_ = 0;
    uint32_t heap_base_ = 0;
    uint32_t code_base_ = 0;
    uint32_t depth_ = 0;
    uint64_t blocks_used_ = 0;
    std::atomic<bool> stop_requested_{false};
    static_assert(std::atomic<bool>::is_always_lock_free);
};
