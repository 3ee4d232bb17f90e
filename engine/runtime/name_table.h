// The kernel's name table: the names base code is linked against.
//
// It starts with the kernel's exports (page fields and the thunk addresses of
// kernel functions, added by the kernel with a null owner) and grows with the
// public names and common variables of every linked module. A later entry of
// the same name replaces an earlier one (message 1030); releasing a module
// removes the entries it owns.
//
// Names are unique: adding a name removes the entry that had it. Lookups go
// through a hash index, so hostile modules with many names link in linear
// time.
//
// Entries with storage (common variables) own a block of the guest heap; the
// entry's address is that block's guest address. Names are host strings: base
// code never sees them.
//
// Not thread-safe; the table belongs to the kernel object's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/base_code_cpu.h"
#include "runtime/kernel_messages.h"

class LinkModule;
class PageAllocator;

// What linking and the name table work in; owned by the kernel object.
struct LinkEnv {
    explicit LinkEnv(BaseCodeCpu& c) : cpu(c) {}
    BaseCodeCpu& cpu;
    PageAllocator* pages = nullptr;  // code pages; linking a code section fails without them
    KernelMessageSink send;          // empty: messages are dropped

    uint32_t message(uint32_t code, void* arg) const { return send ? send(code, arg) : 0; }
};

struct NameEntry {
    int32_t valid = 1;
    uint32_t storage_size = 0;          // nonzero when the entry owns storage
    std::optional<std::string> name;    // dropped by name_table_prune
    uint32_t address = 0;               // guest address the name stands for
    const LinkModule* owner = nullptr;  // null for the kernel's exports
};

class NameTable {
public:
    explicit NameTable(LinkEnv& env) : env(env) {}
    // Destroys every entry (freeing their storage).
    ~NameTable();
    NameTable(const NameTable&) = delete;
    NameTable& operator=(const NameTable&) = delete;

    // The live entries, in the order they were added.
    std::vector<const NameEntry*> list() const;
    size_t size() const { return entries_.size() - dead_; }
    // Destroys every entry.
    void clear();

    LinkEnv& env;

private:
    friend NameEntry* name_table_add(NameTable&, std::string_view, uint32_t, const LinkModule*,
                                     uint32_t);
    friend uint32_t name_table_find(NameTable&, std::string_view, bool);
    friend void name_table_prune(NameTable&);
    friend void name_table_remove_owned(NameTable&, const LinkModule*);

    // Destroys an entry: its storage is freed, it leaves the index and stays
    // behind as a dead slot (valid 0) until the next compaction, so that a
    // module redefining many names costs no more than one pass each.
    void kill(NameEntry& entry);
    void compact_if_sparse();

    std::vector<std::unique_ptr<NameEntry>> entries_;  // in the order added, with dead slots
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, NameEntry*, NameHash, std::equal_to<>>
        index_;  // live named entries
    size_t dead_ = 0;
};

// Adds an entry. An existing entry of the same name is destroyed first
// (sends 1030 with the name). With storage_size, the entry gets a zeroed heap
// block of that size whose first word (as far as it reaches) holds address,
// and the entry's address becomes the block's. Returns the new entry, or null
// after sending 1031 with the name when it cannot be made.
NameEntry* name_table_add(NameTable& table, std::string_view name, uint32_t address,
                          const LinkModule* owner, uint32_t storage_size);

// The address of the first entry with exactly this name, or 0 when there is
// none; with remove, that entry is destroyed.
uint32_t name_table_find(NameTable& table, std::string_view name, bool remove);

// Drops every entry without storage and the names of the others, except the
// entry named "_gr01", which stays whole.
void name_table_prune(NameTable& table);

// Destroys every entry that owner owns.
void name_table_remove_owned(NameTable& table, const LinkModule* owner);
