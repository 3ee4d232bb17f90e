/*
 * Keeps guest addresses by name in two structures that must agree: entries_ owns the entries in
 * order, and index_ points at the live ones that still have a name. Removal goes through kill,
 * which only marks a slot dead; compact_if_sparse deletes the dead slots later. Pruning and
 * removal by owner therefore kill during their walk and compact after it, since compaction would
 * invalidate the walk's iterators.
 */
#include "runtime/name_table.h"

#include <algorithm>
#include <cstring>

namespace {

// The name travels to the host as a terminated string.
uint32_t send_name(LinkEnv& env, uint32_t code, std::string_view name) {
    std::string text(name);
    return env.message(code, text.data());
}

}  // namespace

NameTable::~NameTable() {
    clear();
}

std::vector<const NameEntry*> NameTable::list() const {
    std::vector<const NameEntry*> out;
    out.reserve(size());
    for (const auto& e : entries_)
        if (e->valid) out.push_back(e.get());
    return out;
}

void NameTable::clear() {
    for (auto& e : entries_)
        if (e->valid) kill(*e);
    entries_.clear();
    index_.clear();
    dead_ = 0;
}

void NameTable::kill(NameEntry& entry) {
    if (entry.storage_size != 0 && entry.address != 0) env.cpu.heap().free(entry.address);
    if (entry.name) {
        auto it = index_.find(*entry.name);
        // Erased only if the index points at this very entry, so another entry under the same name
        // stays findable.
        if (it != index_.end() && it->second == &entry) index_.erase(it);
    }
    entry.storage_size = 0;
    entry.name.reset();
    entry.owner = nullptr;
    entry.valid = 0;
    ++dead_;
}

void NameTable::compact_if_sparse() {
    // Waiting until at least half the slots are dead spreads the cost of a pass over many kills:
    // 100 dead of 300 stay, 100 dead of 200 are erased. Surviving entries do not move, as the
    // vector holds pointers, so index_ stays valid.
    if (dead_ < 64 || dead_ < entries_.size() / 2) return;
    std::erase_if(entries_, [](const std::unique_ptr<NameEntry>& e) { return e->valid == 0; });
    dead_ = 0;
}

NameEntry* name_table_add(NameTable& table, std::string_view name, uint32_t address,
                          const LinkModule* owner, uint32_t storage_size) {
    // The old entry must leave the index first, because emplace below does not replace an existing
    // key.
    if (auto it = table.index_.find(name); it != table.index_.end()) {
        table.kill(*it->second);
        table.compact_if_sparse();
        send_name(table.env, kernel_message::name_defined_again, name);
    }
    auto entry = std::make_unique<NameEntry>();
    entry->name.emplace(name);
    entry->owner = owner;
    entry->address = address;
    if (storage_size != 0) {
        const uint32_t block = table.env.cpu.heap().allocate_zeroed(storage_size, 16);
        if (block == 0) {
            send_name(table.env, kernel_message::name_unresolved, name);
            return nullptr;
        }
        // A 2-byte block takes only the first 2 bytes of address.
        std::memcpy(BaseCodeCpu::host_ptr(block), &address, std::min<uint32_t>(storage_size, 4));
        entry->storage_size = storage_size;
        entry->address = block;
    }
    NameEntry* raw = entry.get();
    table.entries_.push_back(std::move(entry));
    table.index_.emplace(*raw->name, raw);
    return raw;
}

uint32_t name_table_find(NameTable& table, std::string_view name, bool remove) {
    auto it = table.index_.find(name);
    if (it == table.index_.end()) return 0;
    NameEntry& entry = *it->second;
    // Copied before the removal, as compaction may delete the entry.
    const uint32_t address = entry.address;
    if (remove) {
        table.kill(entry);
        table.compact_if_sparse();
    }
    return address;
}

void name_table_prune(NameTable& table) {
    for (auto& e : table.entries_) {
        if (!e->valid || (e->name && *e->name == "_gr01")) continue;
        if (e->storage_size == 0) {
            table.kill(*e);
        } else {
            table.index_.erase(*e->name);
            e->name.reset();
        }
    }
    table.compact_if_sparse();
}

void name_table_remove_owned(NameTable& table, const LinkModule* owner) {
    for (auto& e : table.entries_)
        if (e->valid && e->owner == owner) table.kill(*e);
    table.compact_if_sparse();
}
