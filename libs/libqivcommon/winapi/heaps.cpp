/*
 * Provides heaps whose blocks come from the C allocator, each with a header in front that links it
 * into its heap's list. Callers hold the address just after the header, and the other calls step
 * back from it; the list lets HeapDestroy free what is left.
 */
#include "winapi/heaps.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The alignment rounds the header up to a multiple of 16, so the caller's data behind it is
// aligned as well.
struct alignas(16) BlockHeader {
    std::size_t size;
    BlockHeader* next;
    BlockHeader* prev;
};

struct HeapRecord {
    DWORD options = 0;
    BlockHeader* head = nullptr;
};

BlockHeader* header_of(const void* block) {
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) -
                                          sizeof(BlockHeader));
}

HeapRecord* heap_of(HANDLE h) {
    return h && h != INVALID_HANDLE_VALUE ? static_cast<HeapRecord*>(h) : nullptr;
}

}  // namespace

HANDLE GetProcessHeap() {
    static HeapRecord global;
    return &global;
}

HANDLE HeapCreate(DWORD options) {
    SetLastError(0);
    auto* h = new (std::nothrow) HeapRecord;
    if (!h) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return INVALID_HANDLE_VALUE;
    }
    h->options = options;
    return h;
}

void* HeapAlloc(HANDLE heap, DWORD, std::size_t size) {
    SetLastError(0);
    HeapRecord* h = heap_of(heap);
    // Without the size test the sum could wrap round and give a block smaller than asked for.
    if (!h || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* b = static_cast<BlockHeader*>(std::calloc(1, sizeof(BlockHeader) + size));
    if (!b) return nullptr;
    b->size = size;
    b->next = h->head;
    b->prev = nullptr;
    if (h->head) h->head->prev = b;
    h->head = b;
    return b + 1;
}

void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, std::size_t size) {
    SetLastError(0);
    HeapRecord* h = heap_of(heap);
    if (!h || !block || size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* old = header_of(block);
    std::size_t old_size = old->size;
    auto* b = static_cast<BlockHeader*>(std::realloc(old, sizeof(BlockHeader) + size));
    if (!b) return nullptr;
    // Growing from 10 to 24 bytes clears bytes 10 to 23.
    if (size > old_size && (flags & HEAP_ZERO_MEMORY))
        std::memset(reinterpret_cast<char*>(b + 1) + old_size, 0, size - old_size);
    b->size = size;
    // realloc may have moved the block, so both neighbours, or the heap's head, are pointed at the
    // new address. On failure above, the old block stays valid and linked.
    if (b->prev)
        b->prev->next = b;
    else
        h->head = b;
    if (b->next) b->next->prev = b;
    return b + 1;
}

// The block has to come from this heap, since removing a first block changes the head of the heap
// passed in.
BOOL HeapFree(HANDLE heap, DWORD, void* block) {
    SetLastError(0);
    HeapRecord* h = heap_of(heap);
    if (!h || !block) return 0;
    BlockHeader* b = header_of(block);
    if (b->prev)
        b->prev->next = b->next;
    else
        h->head = b->next;
    if (b->next) b->next->prev = b->prev;
    std::free(b);
    return 1;
}

std::size_t HeapSize(HANDLE, DWORD, const void* block) {
    return block ? header_of(block)->size : 0;
}

BOOL HeapDestroy(HANDLE heap) {
    SetLastError(0);
    HeapRecord* h = heap_of(heap);
    if (!h) return 0;
    for (BlockHeader* b = h->head; b;) {
        BlockHeader* next = b->next;
        std::free(b);
        b = next;
    }
    h->head = nullptr;
    // The process heap is a static object and must not be deleted; it is only emptied.
    if (h != GetProcessHeap()) delete h;
    return 1;
}
