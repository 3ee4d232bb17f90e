#include "runtime/base_code_cpu.h"

#include <sys/mman.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <map>
#include <optional>
#include <vector>

#include "runtime/x86_decode.h"

namespace {

constexpr uint32_t page = 4096;
constexpr uint32_t zone_align = 64 * 1024;
constexpr uint32_t guard_gap = 64 * 1024;
// How the emulator lays out the memory it is given. Every mapping becomes a
// block of its internal RAM space, placed after the previous one at a multiple
// of ram_align. Its record of translated code is a table per ram_leaf of that
// space, and a guest store to a page whose table exists (code was translated
// somewhere in the same ram_leaf) costs about twice as much as one to a page
// without. So stack and heap are mapped first and the executable mappings
// start at a ram_leaf boundary after them. Were the layout different, stores
// would only be slower.
constexpr uint64_t ram_align = 256 * 1024;
constexpr uint64_t ram_leaf = 4u << 20;
constexpr uint32_t thunk_stride = 4;
constexpr uint8_t thunk_code[thunk_stride] = {0xCD, 0x80, 0xC3, 0x90};  // int 0x80; ret; nop
constexpr uint32_t thunk_vector = 0x80;
constexpr uint32_t initial_eflags = 0x2;  // reserved bit only; direction flag clear as cdecl wants
// Room a nested call leaves below the caller's stack pointer, and the least
// stack a call needs beyond its arguments.
constexpr uint32_t nested_stack_skip = 64;
constexpr uint32_t stack_reserve = 256;
// What the fetch check lets the translator keep of its temporaries in one
// straight run of code (see X86Insn::kept_temps): its table gives out at
// about 460 in one block; compiled code rarely has more than a few dozen such
// instructions without a jump in between.
constexpr uint32_t max_run_temps = 256;
// The most instructions one emulator translates. Its code cache is emptied
// when it fills up, and doing so crashes the emulator once code from more
// than one mapping has run. The cache filled after 4 to 8 million translated
// instructions that write memory; bases are loaded into a fresh emulator
// every time.
constexpr uint64_t max_translated = 1000000;

uint64_t round_up(uint64_t v, uint64_t a) {
    return (v + a - 1) / a * a;
}

uint32_t to_uc_prot(uint32_t prot) {
    uint32_t p = UC_PROT_NONE;
    if (prot & BaseCodeCpu::prot_read) p |= UC_PROT_READ;
    if (prot & BaseCodeCpu::prot_write) p |= UC_PROT_WRITE;
    if (prot & BaseCodeCpu::prot_exec) p |= UC_PROT_EXEC;
    return p;
}

// Code chunks hold base code: the emulator sees them without execute
// permission, so every byte it fetches to translate passes the fetch check.
uint32_t to_uc_prot_checked(uint32_t prot) {
    return to_uc_prot(prot & ~BaseCodeCpu::prot_exec);
}

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// Reserves size bytes below 4 GiB. Fixed hints first (they keep clear of the
// sanitizers' shadow memory), then whatever the kernel gives below 2 GiB.
uint8_t* reserve_low(uint64_t size) {
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    for (uint64_t hint = 0x20000000; hint + size <= 0x7F000000; hint += 0x08000000) {
        void* p = mmap(reinterpret_cast<void*>(hint), size, PROT_READ | PROT_WRITE,
                       flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (p == MAP_FAILED) continue;
        if (reinterpret_cast<uintptr_t>(p) == hint) return static_cast<uint8_t*>(p);
        munmap(p, size);  // a kernel without MAP_FIXED_NOREPLACE treats it as a hint
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, flags | MAP_32BIT, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    if (reinterpret_cast<uintptr_t>(p) + size > (uint64_t{1} << 32)) {
        munmap(p, size);
        return nullptr;
    }
    return static_cast<uint8_t*>(p);
}

}  // namespace

struct BaseCodeCpu::Impl {
    struct Region {
        uint32_t size;
        uint32_t prot;
    };
    struct Thunk {
        std::string name;
        HostFunction fn;
    };
    // What ended one uc_emu_start early.
    struct Frame {
        bool returned = false;  // reached the host's return address
        std::optional<BaseCodeFault> fault;
        std::exception_ptr host_error;
    };

    BaseCodeCpu& cpu;
    uc_engine* uc = nullptr;
    uc_context* initial = nullptr;
    std::map<uint32_t, Region> regions;  // guest-mapped ranges by start
    std::vector<Thunk> thunks;
    std::vector<Frame> frames;
    std::unique_ptr<GuestHeap> code_space;
    uc_hook hooks[4] = {};
    // The instruction the translator is fetching, as the fetch check decoded it.
    uint32_t insn_start = 0, insn_end = 0, fetch_end = 0;
    bool insn_allowed = true;
    // The straight run of instructions the translator is reading: whether the
    // last one transferred control, and the temporaries kept in it.
    bool insn_ended_block = true;
    uint32_t run_temps = 0;
    uint64_t translated = 0;
    uint32_t heap_size = 0;  // of the heap zone, mapped read+write as one

    explicit Impl(BaseCodeCpu& c) : cpu(c) {}

    void record_fault(BaseCodeFaultKind kind, const std::string& what) {
        if (frames.empty()) return;
        Frame& f = frames.back();
        if (f.fault || f.host_error) return;
        uint32_t eip = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        f.fault.emplace(kind, eip, what + " at eip " + hex(eip));
    }

    static void on_interrupt(uc_engine* uc, uint32_t intno, void* user) {
        auto* self = static_cast<Impl*>(user);
        uint32_t eip = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        if (intno == thunk_vector && eip == self->cpu.stop_addr_ + 2) {
            if (!self->frames.empty()) self->frames.back().returned = true;
            uc_emu_stop(uc);
            return;
        }
        const uint64_t slot = static_cast<uint64_t>(eip) - 2 - self->cpu.thunk_base_;
        if (intno != thunk_vector || eip < self->cpu.thunk_base_ + 2 || slot % thunk_stride != 0 ||
            slot / thunk_stride >= self->thunks.size()) {
            self->record_fault(BaseCodeFaultKind::cpu_exception,
                               "cpu exception " + std::to_string(intno));
            uc_emu_stop(uc);
            return;
        }
        uint32_t esp = 0;
        uc_reg_read(uc, UC_X86_REG_ESP, &esp);
        try {
            const GuestArgs args(self->cpu, esp);
            uint32_t result = self->thunks[slot / thunk_stride].fn(args);
            uc_reg_write(uc, UC_X86_REG_EAX, &result);
        } catch (...) {
            if (!self->frames.empty() && !self->frames.back().host_error &&
                !self->frames.back().fault)
                self->frames.back().host_error = std::current_exception();
            uc_emu_stop(uc);
        }
    }

    // Runs before every translated block: a relaxed load, an increment and two
    // compares; the rare stop takes the out-of-line path.
    // A block that starts with a repeated store string instruction is the
    // emulator's loop over it: see fill_string.
    static void on_block(uc_engine* uc, uint64_t address, uint32_t, void* user) {
        auto* self = static_cast<Impl*>(user);
        BaseCodeCpu& cpu = self->cpu;
        if (cpu.stop_requested_.load(std::memory_order_relaxed) ||
            ++cpu.blocks_used_ > cpu.options_.block_budget) [[unlikely]] {
            self->end_block_run(uc);
            return;
        }
        const uint8_t first = *host_ptr(static_cast<uint32_t>(address));
        if ((first == 0xF3 || first == 0xF2 || first == 0x66) &&
            address + 3 <= static_cast<uint64_t>(cpu.base_) + cpu.size_) [[unlikely]]
            self->fill_string(uc, static_cast<uint32_t>(address));
    }

    // The emulator runs "rep stos" one element per pass through its block,
    // and every store to writable memory takes its slow path (a search for
    // translated code to throw away). A fill of the stack or the heap, which
    // never hold code, is done here at once: the same bytes, ECX 0 and EDI at
    // the end, and the passes it would have taken counted against the
    // budget, so the block that then runs only steps past the instruction.
    // Anything else (a fill downwards, one reaching other memory, one the
    // budget would end) is left to the emulator.
    [[gnu::noinline]] void fill_string(uc_engine* uc, uint32_t address) {
        const uint8_t* p = host_ptr(address);
        uint32_t width = 0;
        if (p[0] == 0x66) {
            if ((p[1] == 0xF3 || p[1] == 0xF2) && p[2] == 0xAB) width = 2;
        } else if (p[1] == 0xAA) {
            width = 1;
        } else if (p[1] == 0xAB) {
            width = 4;
        } else if (p[1] == 0x66 && p[2] == 0xAB) {
            width = 2;
        }
        if (width == 0) return;
        static constexpr int ids[] = {UC_X86_REG_ECX, UC_X86_REG_EDI, UC_X86_REG_EAX,
                                      UC_X86_REG_EFLAGS};
        uint32_t regs[4] = {};
        void* ptrs[4] = {&regs[0], &regs[1], &regs[2], &regs[3]};
        if (uc_reg_read_batch(uc, const_cast<int*>(ids), ptrs, 4) != UC_ERR_OK) return;
        const uint32_t count = regs[0], dest = regs[1], value = regs[2];
        constexpr uint32_t direction_flag = 0x400;
        if (count == 0 || (regs[3] & direction_flag) != 0) return;
        const uint64_t bytes = static_cast<uint64_t>(count) * width;
        if (cpu.blocks_used_ + count > cpu.options_.block_budget || !in_data_zone(dest, bytes))
            return;
        uint8_t* out = host_ptr(dest);
        if (width == 1) {
            std::memset(out, static_cast<uint8_t>(value), bytes);
        } else if (width == 2 && (value & 0xFF) == ((value >> 8) & 0xFF)) {
            std::memset(out, static_cast<uint8_t>(value), bytes);
        } else if (width == 4 && value == (value & 0xFF) * 0x01010101u) {
            std::memset(out, static_cast<uint8_t>(value), bytes);
        } else {
            for (uint64_t at = 0; at < bytes; at += width) std::memcpy(out + at, &value, width);
        }
        const uint32_t end = dest + static_cast<uint32_t>(bytes);
        uint32_t zero = 0;
        uc_reg_write(uc, UC_X86_REG_EDI, &end);
        uc_reg_write(uc, UC_X86_REG_ECX, &zero);
        cpu.blocks_used_ += count;
    }

    // Whether [addr, addr+len) lies inside the stack or the heap zone.
    bool in_data_zone(uint32_t addr, uint64_t len) const {
        const uint64_t end = static_cast<uint64_t>(addr) + len;
        return (addr >= cpu.stack_base_ && end <= cpu.stack_top_) ||
               (addr >= cpu.heap_base_ && end <= static_cast<uint64_t>(cpu.heap_base_) + heap_size);
    }

    [[gnu::noinline, gnu::cold]] void end_block_run(uc_engine* uc) {
        if (cpu.stop_requested_.load(std::memory_order_relaxed)) {
            cpu.stop_requested_.store(false, std::memory_order_relaxed);
            record_fault(BaseCodeFaultKind::stopped, "stopped by the host");
        } else {
            record_fault(
                BaseCodeFaultKind::budget,
                "block budget of " + std::to_string(cpu.options_.block_budget) + " exceeded");
        }
        uc_emu_stop(uc);
    }

    static bool on_bad_memory(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t,
                              void* user) {
        auto* self = static_cast<Impl*>(user);
        const char* what = "access";
        switch (type) {
            case UC_MEM_READ_UNMAPPED:
                what = "read of unmapped";
                break;
            case UC_MEM_WRITE_UNMAPPED:
                what = "write to unmapped";
                break;
            case UC_MEM_FETCH_UNMAPPED:
                what = "fetch from unmapped";
                break;
            case UC_MEM_WRITE_PROT:
                what = "write to protected";
                break;
            case UC_MEM_READ_PROT:
                what = "read of protected";
                break;
            case UC_MEM_FETCH_PROT:
                what = "fetch from non-executable";
                break;
            default:
                break;
        }
        self->record_fault(BaseCodeFaultKind::memory, std::string(what) + " address " +
                                                          hex(address) + " (" +
                                                          std::to_string(size) + " bytes)");
        return false;
    }

    // The translator reads an instruction's bytes in order: prefixes and
    // opcode one at a time, then ModRM, SIB, displacement and immediate. A
    // fetch that does not continue the instruction being read starts the next
    // one (or a new block), and that instruction is decoded whole from guest
    // memory before the emulator may translate any of it.
    static bool on_fetch(uc_engine* uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                         void* user) {
        auto* self = static_cast<Impl*>(user);
        const uint64_t end = address + static_cast<uint64_t>(size > 0 ? size : 1);
        auto it = self->regions.upper_bound(static_cast<uint32_t>(address));
        if (address > UINT32_MAX || it == self->regions.begin())
            return on_bad_memory(uc, type, address, size, value, user);
        --it;
        const uint64_t region_end = static_cast<uint64_t>(it->first) + it->second.size;
        if (!(it->second.prot & prot_exec) || end > region_end)
            return on_bad_memory(uc, type, address, size, value, user);

        if (address == self->fetch_end && address >= self->insn_start && end <= self->insn_end) {
            self->fetch_end = static_cast<uint32_t>(end);
            return self->insn_allowed;
        }
        const X86Insn insn =
            x86_decode(host_ptr(static_cast<uint32_t>(address)), region_end - address);
        // A block may go on where the last instruction ended; anything else
        // starts a new run. Counting over several blocks only errs towards
        // refusing.
        if (address != self->insn_end || self->insn_ended_block) self->run_temps = 0;
        self->run_temps += insn.kept_temps;
        ++self->translated;
        self->insn_ended_block = insn.ends_block;
        self->insn_start = static_cast<uint32_t>(address);
        self->insn_end = static_cast<uint32_t>(address + insn.length);
        self->fetch_end = static_cast<uint32_t>(end);
        // An instruction always begins with a single-byte fetch; anything else
        // means the lengths disagree, and the translator's reading wins.
        self->insn_allowed = insn.allowed || size != 1;
        if (!self->insn_allowed) {
            self->record_fault(BaseCodeFaultKind::invalid_instruction,
                               "instruction not allowed in base code at " + hex(address));
        } else if (self->run_temps > max_run_temps) {
            self->insn_allowed = false;
            self->record_fault(
                BaseCodeFaultKind::invalid_instruction,
                "too many x87, shuffle or similar instructions without a jump at " + hex(address));
        } else if (self->translated > max_translated) {
            self->insn_allowed = false;
            self->record_fault(BaseCodeFaultKind::invalid_instruction,
                               "more than " + std::to_string(max_translated) +
                                   " instructions of base code translated, at " + hex(address));
        }
        if (!self->insn_allowed) {
            self->insn_end = self->insn_start;  // a later block starting here is decoded again
            self->insn_ended_block = true;
        }
        return self->insn_allowed;
    }
};

uint32_t GuestArgs::arg(size_t i) const {
    const uint64_t at = static_cast<uint64_t>(esp_) + 4 + 4 * static_cast<uint64_t>(i);
    // Arguments lie on the stack unless base code moved its stack pointer.
    const bool on_stack = at >= cpu_.stack_base_ && at + 4 <= cpu_.stack_top_;
    if (!on_stack && (at > UINT32_MAX || !cpu_.readable(static_cast<uint32_t>(at), 4)))
        throw BaseCodeFault(BaseCodeFaultKind::bad_argument, 0,
                            "argument " + std::to_string(i) + " is outside the guest stack");
    uint32_t v;
    std::memcpy(&v, BaseCodeCpu::host_ptr(static_cast<uint32_t>(at)), 4);
    return v;
}

uint64_t GuestArgs::arg64(size_t i) const {
    return arg(i) | static_cast<uint64_t>(arg(i + 1)) << 32;
}

BaseCodeCpu::BaseCodeCpu() : BaseCodeCpu(Options{}) {}

BaseCodeCpu::BaseCodeCpu(const Options& options)
    : options_(options), impl_(std::make_unique<Impl>(*this)) {
    const uint64_t thunk_zone =
        round_up(static_cast<uint64_t>(options.thunk_slots + 2) * thunk_stride, zone_align);
    const uint64_t stack_zone = round_up(options.stack_size, zone_align);
    const uint64_t heap_zone = round_up(options.heap_size, zone_align);
    const uint64_t code_zone = round_up(options.code_size, zone_align);
    // Room, mapped without access past the last guard gap, that moves the
    // executable mappings to their own ram_leaf (see ram_leaf).
    const uint64_t data_ram = round_up(round_up(stack_zone, ram_align) + heap_zone, ram_align);
    const uint64_t spacer = round_up(data_ram, ram_leaf) - data_ram;
    const uint64_t total = guard_gap + thunk_zone + guard_gap + stack_zone + guard_gap + heap_zone +
                           guard_gap + code_zone + guard_gap + spacer;
    if (total > 0x60000000) throw std::runtime_error("base-code arena too large");
    uint8_t* arena = reserve_low(total);
    if (arena == nullptr)
        throw std::runtime_error("cannot reserve the base-code arena below 4 GiB: " +
                                 std::string(std::strerror(errno)));
    base_ = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arena));
    size_ = static_cast<uint32_t>(total);
    thunk_base_ = base_ + guard_gap;
    stack_base_ = thunk_base_ + static_cast<uint32_t>(thunk_zone) + guard_gap;
    stack_top_ = stack_base_ + static_cast<uint32_t>(stack_zone);
    heap_base_ = stack_top_ + guard_gap;
    code_base_ = heap_base_ + static_cast<uint32_t>(heap_zone) + guard_gap;
    stop_addr_ = thunk_base_ + options.thunk_slots * thunk_stride;

    uc_err err = uc_open(UC_ARCH_X86, UC_MODE_32, &impl_->uc);
    if (err != UC_ERR_OK) {
        munmap(arena, total);
        throw std::runtime_error(std::string("cannot start the x86 emulator: ") + uc_strerror(err));
    }
    try {
        for (uint32_t i = 0; i < options.thunk_slots; ++i)
            std::memcpy(host_ptr(thunk_base_ + i * thunk_stride), thunk_code, thunk_stride);
        // The host's return address traps like a thunk and ends the call. The
        // emulator gets no stop address of its own (an empty set of exits,
        // below): after every run it would throw away the code translated
        // at each one, and the search for it took a third of a call that
        // does nothing.
        std::memcpy(host_ptr(stop_addr_), thunk_code, 2);
        host_ptr(stop_addr_ + 2)[0] = 0xF4;
        host_ptr(stop_addr_ + thunk_stride)[0] = 0xF4;
        // Data first, then the spacer, then code: see ram_leaf.
        map_zone(stack_base_, static_cast<uint32_t>(stack_zone), prot_read | prot_write);
        map_zone(heap_base_, static_cast<uint32_t>(heap_zone), prot_read | prot_write);
        if (spacer > 0) {
            const uint32_t at = base_ + size_ - static_cast<uint32_t>(spacer);
            if (uc_mem_map_ptr(impl_->uc, at, spacer, UC_PROT_NONE, host_ptr(at)) != UC_ERR_OK)
                throw std::runtime_error("cannot map guest memory");
        }
        map_zone(thunk_base_, static_cast<uint32_t>(thunk_zone), prot_read | prot_exec);
        heap_ = std::make_unique<GuestHeap>(heap_base_, static_cast<uint32_t>(heap_zone));
        impl_->heap_size = static_cast<uint32_t>(heap_zone);
        impl_->code_space =
            std::make_unique<GuestHeap>(code_base_, static_cast<uint32_t>(code_zone));

        Impl* self = impl_.get();
        if (uc_hook_add(impl_->uc, &impl_->hooks[0], UC_HOOK_INTR,
                        reinterpret_cast<void*>(&Impl::on_interrupt), self, 1, 0) != UC_ERR_OK ||
            uc_hook_add(impl_->uc, &impl_->hooks[1], UC_HOOK_BLOCK,
                        reinterpret_cast<void*>(&Impl::on_block), self, 1, 0) != UC_ERR_OK ||
            uc_hook_add(impl_->uc, &impl_->hooks[2],
                        UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_READ_PROT | UC_HOOK_MEM_WRITE_PROT,
                        reinterpret_cast<void*>(&Impl::on_bad_memory), self, 1, 0) != UC_ERR_OK ||
            uc_hook_add(impl_->uc, &impl_->hooks[3], UC_HOOK_MEM_FETCH_PROT,
                        reinterpret_cast<void*>(&Impl::on_fetch), self, 1, 0) != UC_ERR_OK)
            throw std::runtime_error("cannot install the emulator hooks");
        if (uc_ctl_exits_enable(impl_->uc) != UC_ERR_OK)
            throw std::runtime_error("cannot set up the emulator's exits");
        if (uc_context_alloc(impl_->uc, &impl_->initial) != UC_ERR_OK ||
            uc_context_save(impl_->uc, impl_->initial) != UC_ERR_OK)
            throw std::runtime_error("cannot save the emulator state");
    } catch (...) {
        if (impl_->initial) uc_context_free(impl_->initial);
        uc_close(impl_->uc);
        munmap(arena, total);
        throw;
    }
}

BaseCodeCpu::~BaseCodeCpu() {
    if (impl_->initial) uc_context_free(impl_->initial);
    uc_close(impl_->uc);
    munmap(host_ptr(base_), size_);
}

void BaseCodeCpu::map_zone(uint32_t addr, uint32_t size, uint32_t prot) {
    const uc_err err = uc_mem_map_ptr(impl_->uc, addr, size, to_uc_prot(prot), host_ptr(addr));
    if (err != UC_ERR_OK)
        throw std::runtime_error(std::string("cannot map guest memory: ") + uc_strerror(err));
    impl_->regions[addr] = Impl::Region{size, prot};
}

uint32_t BaseCodeCpu::guest_addr(const void* p) const {
    const auto v = reinterpret_cast<uintptr_t>(p);
    if (v < base_ || v >= static_cast<uint64_t>(base_) + size_) return 0;
    return static_cast<uint32_t>(v);
}

bool BaseCodeCpu::check_range(uint32_t addr, uint32_t len, uint32_t prot) const {
    // Most ranges lie in the stack or the heap, read+write zones that never
    // change.
    if (impl_->in_data_zone(addr, len)) return (prot & prot_exec) == 0;
    const auto& regions = impl_->regions;
    auto it = regions.upper_bound(addr);
    if (it == regions.begin()) return false;
    --it;
    uint64_t at = addr;
    const uint64_t end = static_cast<uint64_t>(addr) + len;
    // Walks adjacent regions (code chunks may touch each other).
    while (true) {
        const uint64_t region_end = static_cast<uint64_t>(it->first) + it->second.size;
        if (at < it->first || at > region_end || (it->second.prot & prot) != prot) return false;
        if (end <= region_end) return true;
        at = region_end;
        ++it;
        if (it == regions.end() || it->first != region_end) return false;
    }
}

bool BaseCodeCpu::readable(uint32_t addr, uint32_t len) const {
    return check_range(addr, len, prot_read);
}
bool BaseCodeCpu::writable(uint32_t addr, uint32_t len) const {
    return check_range(addr, len, prot_read | prot_write);
}

const uint8_t* BaseCodeCpu::read_span(uint32_t addr, uint32_t len) const {
    if (!readable(addr, len))
        throw BaseCodeFault(
            BaseCodeFaultKind::bad_argument, 0,
            "guest range " + hex(addr) + "+" + std::to_string(len) + " is not readable");
    return host_ptr(addr);
}

uint8_t* BaseCodeCpu::write_span(uint32_t addr, uint32_t len) const {
    if (!writable(addr, len))
        throw BaseCodeFault(
            BaseCodeFaultKind::bad_argument, 0,
            "guest range " + hex(addr) + "+" + std::to_string(len) + " is not writable");
    return host_ptr(addr);
}

uint32_t BaseCodeCpu::read_u32(uint32_t addr) const {
    uint32_t v;
    std::memcpy(&v, read_span(addr, 4), 4);
    return v;
}

void BaseCodeCpu::write_u32(uint32_t addr, uint32_t value) const {
    std::memcpy(write_span(addr, 4), &value, 4);
}

std::string BaseCodeCpu::read_cstring(uint32_t addr, size_t max_len) const {
    // Strings almost always lie in the heap: one range check for all of it
    // there, a check per byte elsewhere.
    const uint64_t heap_end = static_cast<uint64_t>(heap_base_) + impl_->heap_size;
    if (addr >= heap_base_ && addr < heap_end) {
        const char* p = reinterpret_cast<const char*>(host_ptr(addr));
        const size_t room = static_cast<size_t>(std::min<uint64_t>(heap_end - addr, max_len));
        return std::string(p, strnlen(p, room));
    }
    std::string out;
    uint64_t at = addr;
    while (out.size() < max_len && at <= UINT32_MAX && readable(static_cast<uint32_t>(at), 1)) {
        const char c = static_cast<char>(*host_ptr(static_cast<uint32_t>(at)));
        if (c == 0) break;
        out.push_back(c);
        ++at;
    }
    return out;
}

uint32_t BaseCodeCpu::add_host_function(std::string_view name, HostFunction fn) {
    if (impl_->thunks.size() >= options_.thunk_slots)
        throw std::length_error("no free thunk slot for " + std::string(name));
    impl_->thunks.push_back(Impl::Thunk{std::string(name), std::move(fn)});
    return thunk_base_ + static_cast<uint32_t>(impl_->thunks.size() - 1) * thunk_stride;
}

uint32_t BaseCodeCpu::map_code_chunk(uint32_t size, uint32_t prot) {
    const uint64_t length = round_up(size, page);
    if (length == 0 || length > UINT32_MAX) return 0;
    const uint32_t addr = impl_->code_space->allocate(static_cast<uint32_t>(length), page);
    if (addr == 0) return 0;
    std::memset(host_ptr(addr), 0, length);
    if (uc_mem_map_ptr(impl_->uc, addr, length, to_uc_prot_checked(prot), host_ptr(addr)) !=
        UC_ERR_OK) {
        impl_->code_space->free(addr);
        return 0;
    }
    impl_->regions[addr] = Impl::Region{static_cast<uint32_t>(length), prot};
    return addr;
}

void BaseCodeCpu::protect_code_chunk(uint32_t addr, uint32_t size, uint32_t prot) {
    auto it = impl_->regions.find(addr);
    if (it == impl_->regions.end() || addr < code_base_) return;
    size = it->second.size;
    uc_mem_protect(impl_->uc, addr, size, to_uc_prot_checked(prot));
    // The host may have written code the emulator had translated before.
    uc_ctl_remove_cache(impl_->uc, static_cast<uint64_t>(addr), static_cast<uint64_t>(addr) + size);
    it->second.prot = prot;
}

void BaseCodeCpu::unmap_code_chunk(uint32_t addr, uint32_t size) {
    auto it = impl_->regions.find(addr);
    if (it == impl_->regions.end() || addr < code_base_) return;
    size = it->second.size;
    uc_ctl_remove_cache(impl_->uc, static_cast<uint64_t>(addr), static_cast<uint64_t>(addr) + size);
    uc_mem_unmap(impl_->uc, addr, size);
    impl_->regions.erase(it);
    impl_->code_space->free(addr);
}

uint32_t BaseCodeCpu::call(uint32_t entry, std::span<const uint32_t> args) {
    uc_engine* uc = impl_->uc;
    if (depth_ >= options_.max_nesting)
        throw BaseCodeFault(BaseCodeFaultKind::nesting, 0,
                            "base code and host functions nested too deeply");
    const bool outer = depth_ == 0;

    static constexpr int saved_ids[] = {
        UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
        UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_ESP, UC_X86_REG_EIP, UC_X86_REG_EFLAGS};
    constexpr int saved_count = sizeof saved_ids / sizeof saved_ids[0];
    uint32_t saved[saved_count];
    void* saved_ptrs[saved_count];

    uint64_t esp = stack_top_;
    if (!outer) {
        // A nested call runs below the frames of the code that called the host.
        for (int i = 0; i < saved_count; ++i) {
            saved[i] = 0;
            saved_ptrs[i] = &saved[i];
        }
        uc_reg_read_batch(uc, const_cast<int*>(saved_ids), saved_ptrs, saved_count);
        esp = saved[7];
        if (esp < stack_base_ || esp > stack_top_)
            throw BaseCodeFault(BaseCodeFaultKind::nesting, saved[8],
                                "guest stack pointer outside the stack");
        esp = (esp - nested_stack_skip) & ~uint64_t{15};
    } else {
        blocks_used_ = 0;
    }
    const uint64_t need = 4 * (static_cast<uint64_t>(args.size()) + 1) + stack_reserve;
    if (esp < stack_base_ + need)
        throw BaseCodeFault(BaseCodeFaultKind::nesting, 0, "guest stack exhausted");
    esp -= 4 * static_cast<uint64_t>(args.size());
    esp &= ~uint64_t{15};
    if (!args.empty())
        std::memcpy(host_ptr(static_cast<uint32_t>(esp)), args.data(), args.size() * 4);
    esp -= 4;
    std::memcpy(host_ptr(static_cast<uint32_t>(esp)), &stop_addr_, 4);
    uint32_t esp32 = static_cast<uint32_t>(esp);
    uint32_t eflags = initial_eflags;
    static constexpr int entry_ids[] = {UC_X86_REG_ESP, UC_X86_REG_EFLAGS};
    void* entry_values[] = {&esp32, &eflags};
    uc_reg_write_batch(uc, const_cast<int*>(entry_ids), entry_values, 2);

    impl_->frames.emplace_back();
    ++depth_;
    // No translation is under way between runs: whatever the fetch check was
    // reading when the last one ended (a fault can cut an instruction short)
    // is not continued.
    impl_->fetch_end = 0;
    impl_->insn_end = impl_->insn_start;
    impl_->insn_ended_block = true;
    const uc_err err = uc_emu_start(uc, entry, 0, 0, 0);  // no exits: "until" is not used
    --depth_;
    Impl::Frame frame = std::move(impl_->frames.back());
    impl_->frames.pop_back();

    // Where the guest stopped matters only when it did not return.
    const bool stopped_early =
        !frame.host_error && !frame.fault && (err != UC_ERR_OK || !frame.returned);
    uint32_t eax = 0, eip = 0;
    uc_reg_read(uc, UC_X86_REG_EAX, &eax);
    if (stopped_early) uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    if (!outer) uc_reg_write_batch(uc, const_cast<int*>(saved_ids), saved_ptrs, saved_count);

    std::optional<BaseCodeFault> fault = std::move(frame.fault);
    if (!frame.host_error && !fault) {
        if (err != UC_ERR_OK) {
            BaseCodeFaultKind kind = BaseCodeFaultKind::emulator;
            switch (err) {
                case UC_ERR_READ_UNMAPPED:
                case UC_ERR_WRITE_UNMAPPED:
                case UC_ERR_FETCH_UNMAPPED:
                case UC_ERR_READ_PROT:
                case UC_ERR_WRITE_PROT:
                case UC_ERR_FETCH_PROT:
                case UC_ERR_READ_UNALIGNED:
                case UC_ERR_WRITE_UNALIGNED:
                case UC_ERR_FETCH_UNALIGNED:
                    kind = BaseCodeFaultKind::memory;
                    break;
                case UC_ERR_INSN_INVALID:
                    kind = BaseCodeFaultKind::invalid_instruction;
                    break;
                case UC_ERR_EXCEPTION:
                    kind = BaseCodeFaultKind::cpu_exception;
                    break;
                default:
                    break;
            }
            fault.emplace(kind, eip, std::string(uc_strerror(err)) + " at eip " + hex(eip));
        } else if (!frame.returned) {
            fault.emplace(BaseCodeFaultKind::bad_return, eip,
                          "base code stopped at eip " + hex(eip) + " instead of returning");
        }
    }
    if (outer && (frame.host_error || fault)) {
        // Whatever state the guest left (segments, control registers) goes.
        uc_context_restore(uc, impl_->initial);
    }
    if (frame.host_error) std::rethrow_exception(frame.host_error);
    if (fault) throw *fault;
    return eax;
}
