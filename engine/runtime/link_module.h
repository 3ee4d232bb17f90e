// LinkModule: one code module of the bases, linked into guest memory.
//
// `engine_link_module` reads an i386 COFF object (outside data: every field,
// offset, size, index and relocation target is checked against the image
// before use), copies its sections into guest memory (code sections into the
// page allocator, the others into the guest heap), resolves its undefined
// names against the name table, publishes its own public names, applies its
// relocations and keeps its check entry ("_decode" or "_jmp") and its cure
// entry ("_cure"). `LinkModule::call` runs one of those entries on the emulator.
//
// A LinkModule is bound to a NameTable and must not outlive it. Not
// thread-safe; belongs to the kernel object's thread.
//
// How a kernel object puts the pieces together:
//   BaseCodeCpu cpu;                        // emulator and arena
//   LinkEnv env(cpu);                       // env.send = the kernel's message function
//   NameTable names(env);
//   uint32_t page = cpu.heap().allocate_zeroed(39000);   // the page block
//   name_table_add(names, "_Header", page + 0, nullptr, 0);  // page fields...
//   name_table_add(names, "__Read",             // ...and kernel functions
//                  cpu.add_host_function("_Read", [](const GuestArgs& a) { ... a.arg(0) ... }),
//                  nullptr, 0);
//   PageAllocator pages(cpu);               // at the first set load
//   pages.init(PageAllocator::flag_read | PageAllocator::flag_write);
//   env.pages = &pages;
//   LinkModule module(names);
//   engine_link_module(module, image);      // for every module of the set
//   pages.protect(PageAllocator::flag_exec);  // after the last base file
//   module.call(BaseCodeCpu::host_ptr(page), 0, {object_type, options, record});
//   cpu.call(name_table_find(names, "_GetFirstEntry", false));  // standard entries
//   module.release(); pages.release_all();  // unloading, last module first
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/name_table.h"
#include "runtime/page_allocator.h"

// A section of a module. A plain LinkSection has no data: the section is not
// loaded.
class LinkSection {
public:
    LinkSection() = default;
    LinkSection(uint32_t data, uint32_t size) : data(data), size(size) {}
    virtual ~LinkSection() = default;
    LinkSection(const LinkSection&) = delete;
    LinkSection& operator=(const LinkSection&) = delete;

    uint32_t data = 0;  // guest address (== host address) of the copy, 0 when not loaded
    uint32_t size = 0;
};

// A section copied into a block of the guest heap, freed with it.
class DupSection : public LinkSection {
public:
    DupSection(GuestHeap& heap, uint32_t data, uint32_t size)
        : LinkSection(data, size), heap_(heap) {}
    ~DupSection() override { heap_.free(data); }

private:
    GuestHeap& heap_;
};

// A section placed in the page allocator; its memory belongs to the allocator.
class PMMSection : public LinkSection {
public:
    PMMSection(PageAllocator& allocator, uint32_t data, uint32_t size)
        : LinkSection(data, size), allocator(allocator) {}
    PageAllocator& allocator;
};

// What LinkModule::call needs to know of the object being scanned.
struct ModuleCallContext {
    uint16_t object_type = 0;  // type 64: base code is not run
    uint32_t options = 0;      // option 0x1000000: messages 16384/16385 around the check entry
    void* record = nullptr;    // argument of the 258 message
};

class LinkModule {
public:
    explicit LinkModule(NameTable& names) : names(&names) {}
    // Releases the module.
    ~LinkModule();
    LinkModule(const LinkModule&) = delete;
    LinkModule& operator=(const LinkModule&) = delete;

    // Calls an entry and returns its 16-bit answer: mode 0 the check entry
    // (2 when there is none), mode 1 the cure entry (4 when there is none), any
    // other mode 2. An object of type 64 gets 10 without running base code, with
    // the first word of page C set to 0. page is the page block (host pointer);
    // sends 258 first. Throws BaseCodeFault when the entry faults, and whatever
    // the message sink or a host function throws.
    uint16_t call(uint8_t* page, int mode, const ModuleCallContext& context);

    // Destroys the sections, empties the section list and removes every name
    // table entry the module owns. Safe to call more than once.
    void release();

    std::vector<std::unique_ptr<LinkSection>> sections;  // one per section of the image
    NameTable* names;
    uint32_t check_entry = 0;  // guest address of "_decode" or "_jmp", 0 when none
    uint32_t cure_entry = 0;   // guest address of "_cure", 0 when none
};

// Links image into module. Returns 1 when linked, 0 otherwise; a module that
// fails is released (it stays usable, empty). Sends 258 regularly, 265 for
// file symbols, 1030/1031/1032 as the name table and the relocations need,
// and 259 at the end (also on failure). What the message sink throws leaves
// the function at that point; the module is then released.
int engine_link_module(LinkModule& module, std::span<const uint8_t> image);
