// Helpers shared by the data tree, its stream reader and the container
// stages; not part of the public interface.
#ifndef QIV_DATATREE_DT_INTERNAL_H
#define QIV_DATATREE_DT_INTERNAL_H

#include <cstddef>
#include <cstdint>

namespace dtimpl {

// How a type code stores and encodes its value.
enum class ValueKind { Invalid, None, U8, U16, U32, Bool, U64, U128, Str, WStr, Bin };

ValueKind kind_of(uint32_t type);
// Bytes per element of an array of that kind (0 for kinds without arrays).
uint16_t element_size(ValueKind kind);
// Zero-filled memory from the tree hooks; null without hooks or memory.
void* tree_alloc(size_t size);
void tree_free(void* p);
// Units of a 16-bit string up to its 16-bit zero.
size_t wlen(const uint16_t* s);

inline uint16_t get_u16(const uint8_t* p) {
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

}  // namespace dtimpl

#endif
