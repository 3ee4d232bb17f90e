/*
 * A fixed array of slots is managed through three structures that must agree: empty_ holds the
 * free slots, heap_ the filled ones in replacement order, and index_ leads from a hash key to the
 * filled slots. An insert takes a slot from empty_ or from the top of heap_, fills it and enters
 * it in index_ and heap_; remove and clear undo this. The index key comes from the slot's own
 * hash, so a slot must leave index_ before it gets the hash of another path.
 */
#include "monitor/result_cache.h"

#include <sys/stat.h>

#include <numeric>

#include "net/clock.h"

FileIdentity FileIdentity::of_path(const std::string& path) {
    FileIdentity id;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return id;
    return of_stat(st);
}

// The change time is taken because a program can set the modification time back, while writing to
// the file still moves the change time.
FileIdentity FileIdentity::of_stat(const struct stat& st) {
    FileIdentity id;
    id.known = true;
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.size = st.st_size;
    id.change_sec = st.st_ctim.tv_sec;
    id.change_nsec = st.st_ctim.tv_nsec;
    return id;
}

// Size 0 still makes one slot, but a disabled cache leaves empty_ and heap_pos_ without entries.
// Public methods must therefore test enabled_, directly or through slot_of, before they use them.
ResultCache::ResultCache(std::uint32_t size, int hash_type)
    : enabled_(size != 0), hash_type_(hash_type), slots_(size == 0 ? 1 : size) {
    if (enabled_) {
        if (hash_type == Hash::kMd5) {
            key_hash_ = new Md5_Hash();
        } else if (hash_type == Hash::kCrc32) {
            key_hash_ = new Crc32_Hash();
        } else {
            enabled_ = false;
        }
    }
    if (!enabled_) return;
    // Ascending indices already form a valid min-heap.
    std::vector<std::uint32_t> all(slots_.size());
    std::iota(all.begin(), all.end(), 0u);
    empty_ = decltype(empty_)(std::greater<>(), std::move(all));
    heap_.reserve(slots_.size());
    heap_pos_.assign(slots_.size(), -1);
    index_.reserve(slots_.size());
}

ResultCache::~ResultCache() = default;

long ResultCache::find(const Hash& hash, const std::string& path) const {
    auto range = index_.equal_range(hash.index_key());
    for (auto it = range.first; it != range.second; ++it) {
        const Slot& s = slots_[it->second];
        if (s.hash->equal(hash) && s.path == path) return it->second;
    }
    return -1;
}

// Each call overwrites the shared key_hash_, which is null for an unknown hash type; hence the
// test of enabled_ first.
long ResultCache::slot_of(const std::string& path) {
    if (!enabled_) return -1;
    key_hash_->of_text(path);
    return find(*key_hash_, path);
}

CheckResult* ResultCache::lookup(const std::string& path, const FileIdentity& file) {
    const long i = slot_of(path);
    if (i < 0 || !file.known) return nullptr;
    Slot& s = slots_[i];
    if (!(s.file == file)) return nullptr;
    return s.result.get();
}

void ResultCache::unindex(std::uint32_t slot) {
    auto range = index_.equal_range(slots_[slot].hash->index_key());
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second == slot) {
            index_.erase(it);
            return;
        }
    }
}

void ResultCache::insert(SmartPtr<Hash> hash, const std::string& path, const FileIdentity& file,
                         const CheckResult& result) {
    if (!enabled_) return;
    if (!hash || hash->type() != hash_type_) hash = Hash::make(hash_type_, path);
    long i = find(*hash, path);
    if (i >= 0) {
        // The old index entry stays right: find reached this slot through the key of the new hash.
        slots_[i].hash = hash;
    } else {
        if (!empty_.empty()) {
            i = empty_.top();
            empty_.pop();
        } else {
            // With empty_ used up every slot is in heap_, so there is a front. If slots 0 and 1
            // were both filled in second 100, slot 1 is on top and goes first.
            i = heap_.front();
            unindex(static_cast<std::uint32_t>(i));
            heap_erase(static_cast<std::uint32_t>(i));
        }
        slots_[i].hash = hash;
        index_.emplace(hash->index_key(), static_cast<std::uint32_t>(i));
    }
    Slot& s = slots_[i];
    // The stamp is written before heap_push or heap_fix, because both order the slot by it.
    s.stamp = Net::clock().now();
    s.path = path;
    s.file = file;
    if (s.result) {
        *s.result = result;
    } else {
        s.result = std::make_unique<CheckResult>(result);
    }
    if (heap_pos_[i] < 0) {
        heap_push(static_cast<std::uint32_t>(i));
    } else {
        heap_fix(static_cast<std::uint32_t>(i));
    }
}

// The result object stays in the slot for the next insert to reuse; without an index entry no
// lookup reaches it.
void ResultCache::remove(const std::string& path) {
    const long i = slot_of(path);
    if (i < 0) return;
    unindex(static_cast<std::uint32_t>(i));
    heap_erase(static_cast<std::uint32_t>(i));
    slots_[i].hash.reset();
    slots_[i].path.clear();
    empty_.push(static_cast<std::uint32_t>(i));
}

void ResultCache::clear() {
    if (!enabled_) return;
    for (const std::uint32_t slot : heap_) {
        slots_[slot].hash.reset();
        slots_[slot].path.clear();
        slots_[slot].result.reset();
        heap_pos_[slot] = -1;
        empty_.push(slot);
    }
    heap_.clear();
    index_.clear();
}

void ResultCache::touch(const std::string& path) {
    const long i = slot_of(path);
    if (i < 0) return;
    slots_[i].stamp = Net::clock().now();
    heap_fix(static_cast<std::uint32_t>(i));
}

// Replacement order: the earliest stamp first; among equal stamps the
// highest slot.
bool ResultCache::older(std::uint32_t a, std::uint32_t b) const {
    if (slots_[a].stamp != slots_[b].stamp) return slots_[a].stamp < slots_[b].stamp;
    return a > b;
}

void ResultCache::heap_swap(std::size_t i, std::size_t j) {
    std::swap(heap_[i], heap_[j]);
    heap_pos_[heap_[i]] = static_cast<std::int32_t>(i);
    heap_pos_[heap_[j]] = static_cast<std::int32_t>(j);
}

void ResultCache::heap_up(std::size_t i) {
    while (i > 0) {
        const std::size_t parent = (i - 1) / 2;
        if (!older(heap_[i], heap_[parent])) break;
        heap_swap(i, parent);
        i = parent;
    }
}

void ResultCache::heap_down(std::size_t i) {
    for (;;) {
        std::size_t best = i;
        const std::size_t l = 2 * i + 1;
        const std::size_t r = l + 1;
        if (l < heap_.size() && older(heap_[l], heap_[best])) best = l;
        if (r < heap_.size() && older(heap_[r], heap_[best])) best = r;
        if (best == i) return;
        heap_swap(i, best);
        i = best;
    }
}

void ResultCache::heap_push(std::uint32_t slot) {
    heap_.push_back(slot);
    heap_pos_[slot] = static_cast<std::int32_t>(heap_.size() - 1);
    heap_up(heap_.size() - 1);
}

// The last element fills the gap. It may come from another branch of the heap, so it may have to
// move either way; one of the two calls then does nothing. If the slot was itself the last, i
// equals the new size and there is nothing to order.
void ResultCache::heap_erase(std::uint32_t slot) {
    const std::int32_t at = heap_pos_[slot];
    if (at < 0) return;
    const std::size_t i = static_cast<std::size_t>(at);
    heap_swap(i, heap_.size() - 1);
    heap_.pop_back();
    heap_pos_[slot] = -1;
    if (i < heap_.size()) {
        heap_up(i);
        heap_down(i);
    }
}

void ResultCache::heap_fix(std::uint32_t slot) {
    const std::int32_t at = heap_pos_[slot];
    if (at < 0) return;
    heap_up(static_cast<std::size_t>(at));
    // The place is read again because heap_up may have moved the slot.
    heap_down(static_cast<std::size_t>(heap_pos_[slot]));
}
