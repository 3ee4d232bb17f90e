// Windows-style heaps of the compatibility layer: a heap keeps a list of its
// blocks so that destroying it frees them all. Same threading rules as the
// handle layer (one thread).
#ifndef QIV_WINAPI_HEAPS_H
#define QIV_WINAPI_HEAPS_H

#include "winapi/handles.h"

#include <cstddef>

enum : DWORD { HEAP_ZERO_MEMORY = 0x8 };

// The process heap, created with the layer.
HANDLE GetProcessHeap();
// A new heap, or -1 with last error 8.
HANDLE HeapCreate(DWORD options);
// Zeroed block of `size` bytes, or null.
void* HeapAlloc(HANDLE heap, DWORD flags, std::size_t size);
// Resizes a block; with HEAP_ZERO_MEMORY grown bytes are zeroed. Null on failure
// (the block stays valid).
void* HeapReAlloc(HANDLE heap, DWORD flags, void* block, std::size_t size);
BOOL HeapFree(HANDLE heap, DWORD flags, void* block);
std::size_t HeapSize(HANDLE heap, DWORD flags, const void* block);
// Frees every block of the heap and the heap itself.
BOOL HeapDestroy(HANDLE heap);

#endif
