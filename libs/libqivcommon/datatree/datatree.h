// Data trees: small typed trees of nodes, each with an id, a value of its
// own and a list of typed properties. The bases file "ovu.vnd" and the
// updater's registries reach the system in this form (see "dtstream.h" for
// the byte stream and "container.h" for container files and stages).
//
// Ids are 32-bit: bit 31 is ignored (cleared when stored, masked off in every
// comparison), bit 30 marks an array, bits 24-29 are the type code and bits
// 0-23 number ids of one type. DT_TYPE(), DT_ID() and the kDT* codes below
// spell them out.
//
// The library is procedural and never throws: operations answer non-zero or
// a pointer on success, 0 or null on failure (a failing allocation included).
// Every node, property cell, string, binary buffer and array storage comes
// from the tree hook pair installed with dt_init() or
// dt_set_value_allocator(); without it every allocating operation fails.
// The hooks are process-wide; nothing else is guarded, so one thread uses the
// library at a time (the optional lock hooks only guard changes of the hooks).
//
// Ownership: a node owns its properties, their values and its children;
// dt_free_node() releases a whole subtree. DTNode and DTProperty pointers are
// borrowed from the tree and valid until their node is freed (a property
// also until it is removed).
#ifndef QIV_DATATREE_DATATREE_H
#define QIV_DATATREE_DATATREE_H

#include <cstddef>
#include <cstdint>

// Type codes (bits 24-29 of an id).
enum : uint32_t {
    kDTInvalid = 0,
    kDTNoValue = 1,
    kDTByte = 2,  // 2, 6, 7: 8-bit
    kDTWord = 3,  // 3, 4, 8: 16-bit
    kDTWord2 = 4,
    kDTDword = 5,  // 5, 9, 14, 15: 32-bit
    kDTByte2 = 6,
    kDTSelector = 7,  // 8-bit; gives meaning to the selector path element
    kDTWord3 = 8,
    kDTDword2 = 9,  // the type of the end marker
    kDTBool = 10,
    kDTQword = 11,  // 11, 12, 16, 17: 64-bit
    kDTQword2 = 12,
    kDTOword = 13,  // 128-bit
    kDTDword3 = 14,
    kDTDword4 = 15,
    kDTQword3 = 16,
    kDTQword4 = 17,
    kDTString = 40,
    kDTWString = 41,
    kDTBinary = 42,
};

constexpr uint32_t kDTArrayFlag = 0x40000000u;
constexpr uint32_t kDTIdMask = 0x7FFFFFFFu;
// Id of the end marker closing every property chain.
constexpr uint32_t kDTEndMarkerId = 0x09000001u;
// Path element choosing a child by the current node's own 8-bit value.
constexpr uint32_t kDTSelectorId = 0x07000001u;
// Answer of dt_property_id()/dt_property_type() for no property.
constexpr uint32_t kDTNoProperty = 0x01000000u;
// Flag of dt_attach_node(), dt_first_child(), dt_last_child(): work on the
// sibling row of the target instead of its children.
constexpr uint32_t kDTSiblingRow = 4u;

constexpr uint32_t DT_ID(uint32_t type, uint32_t number, bool array = false) {
    return ((type & 0x3Fu) << 24) | (array ? kDTArrayFlag : 0u) | (number & 0xFFFFFFu);
}
constexpr uint32_t DT_TYPE(uint32_t id) {
    return (id >> 24) & 0x3Fu;
}
constexpr bool DT_IS_ARRAY(uint32_t id) {
    return (id & kDTArrayFlag) != 0;
}

// A value argument: a value of at most 32 bits is carried directly; 64-bit
// and 128-bit values, strings, wide strings and binary data are carried as a
// pointer (use dt_ptr()). Size 0 means the natural size of the value.
using dt_value = uintptr_t;
inline dt_value dt_ptr(const void* p) {
    return reinterpret_cast<dt_value>(p);
}

using dt_allocator_fn = void* (*)(size_t);
using dt_liberator_fn = void (*)(void*);
using dt_lock_fn = void (*)(void*);

struct DTNode;

struct DTBinaryValue {
    uint32_t size;
    uint8_t* data;
};

struct DTArrayValue {
    uint32_t count;
    uint32_t capacity;
    uint16_t delta;      // growth step, used as at least 1
    uint16_t elem_size;  // bytes per element in `items`
    uint8_t* items;      // capacity * elem_size bytes, unused ones zero
};

// One property: its id and the value storage of the id's type. Read it with
// the accessors below rather than through the union.
struct DTProperty {
    uint32_t id;
    union {
        uint16_t u16;  // 8-bit types use the low byte
        uint32_t u32;  // 32-bit types and the boolean
        uint64_t u64;
        uint8_t u128[16];
        char* str;
        uint16_t* wstr;
        DTBinaryValue bin;
        DTArrayValue arr;
        DTNode* owner;  // end marker: the node whose chain it closes
    } v;
};

struct DTPropCell {
    DTPropCell* next;
    DTProperty prop;
};

// A node: links, then its own property laid out as the first cell of its
// property chain (own.next is the first listed property). The chain always
// ends with the end marker, whose value is the node.
struct DTNode {
    DTNode* parent;
    DTNode* first_child;
    DTNode* next_sibling;
    DTPropCell own;
};

// ---- Hooks -----------------------------------------------------------------
// Both functions are required. Once a pair is installed only the same pair is
// accepted again (answer 1, nothing changes); another pair is refused (0).

// Installs the stream pair, then the tree pair with the same functions;
// answers the tree pair's result.
int dt_init(dt_allocator_fn alloc, dt_liberator_fn free);
// As dt_init(), each change made between lock(context) and unlock(context).
// Without lock or unlock it is dt_init().
int dt_init_locked(dt_allocator_fn alloc, dt_liberator_fn free, dt_lock_fn lock, dt_lock_fn unlock,
                   void* context);
int dt_set_value_allocator(dt_allocator_fn alloc, dt_liberator_fn free);
int dt_set_value_allocator_locked(dt_allocator_fn alloc, dt_liberator_fn free, dt_lock_fn lock,
                                  dt_lock_fn unlock, void* context);
// Clears the tree pair: 1 when one was installed, else 0.
int dt_release_value_allocator();
// Clears the stream pair (for programs and tests that tear down): 1 when one
// was installed.
int dt_release_stream_allocator();

// The stream hook pair, used by the stream reader and the container loaders;
// null when absent.
void* dt_stream_alloc(size_t size);
void dt_stream_free(void* p);
bool dt_stream_hooks_installed();

// ---- Building and freeing --------------------------------------------------
// A path is a list of ids ended by an element whose low 31 bits are zero; a
// null path means the node itself. Each element moves to the child with that
// id, or for kDTSelectorId to the child at the position given by the current
// node's own 8-bit value when the node has type 7, else to the first child.

// A new node with `id` and value under the node at `path` from `parent` (a
// null parent makes a root). Null when the parent already has a child with
// the id, when the path leads nowhere, or when memory is short.
DTNode* dt_create_node(DTNode* parent, const uint32_t* path, uint32_t id, dt_value value,
                       uint32_t size);
// A new property at the end of the node's list; null when the node is
// missing or already has the id (ids 0 and 0x01000000 name the own value).
DTProperty* dt_add_property(DTNode* node, const uint32_t* path, uint32_t id, dt_value value,
                            uint32_t size);
// Moves `node` under the target (as its last child), or with kDTSiblingRow
// to the end of the target's sibling row; a null target leaves it detached.
// Null when the place already holds a node with the same id.
DTNode* dt_attach_node(DTNode* target, const uint32_t* path, DTNode* node, uint32_t flags);
DTNode* dt_detach_node(DTNode* node, const uint32_t* path);
// Frees the node with its subtree (detaching it first): 1, or 0 for no node.
int dt_free_node(DTNode* node, const uint32_t* path);
// Places `new_node` just before the node at `path` (same parent). Null when
// a sibling already has its id or there is no such node.
DTNode* dt_insert_before(DTNode* node, const uint32_t* path, DTNode* new_node);
// A deep copy of `node` (properties and subtree), attached to `parent` as
// dt_attach_node() would with `flags`; a null parent gives a detached copy.
DTNode* dt_copy_node(DTNode* parent, const uint32_t* path, DTNode* node, uint32_t flags);
// Replace bits 16-23 (kind) or the low 16 bits of a node's id; 0 when a
// sibling already has the resulting id, 1 on success.
int dt_set_kind(DTNode* node, const uint32_t* path, uint32_t kind, uint32_t flags);
int dt_set_identifier(DTNode* node, const uint32_t* path, uint32_t identifier);
// Removes one listed property (never the own value or the end marker).
int dt_remove_property(DTNode* node, const uint32_t* path, uint32_t id);
int dt_remove_property_record(DTProperty* property);

// ---- Navigation -------------------------------------------------------------
DTNode* dt_find_node(DTNode* node, const uint32_t* path);
DTProperty* dt_get_property(DTNode* node, const uint32_t* path, uint32_t id);
DTProperty* dt_node_value(DTNode* node, const uint32_t* path);
// The next property of the chain; null when the next one is the end marker.
DTProperty* dt_next_property(const DTProperty* property);
// The same as dt_next_property() (the updater's name for it).
DTProperty* dt_property_of_value(const DTProperty* property);
// The node owning the property; null when its chain has no end marker.
DTNode* dt_property_node(const DTProperty* property);
uint32_t dt_node_id(DTNode* node, const uint32_t* path);
DTNode* dt_parent(DTNode* node, const uint32_t* path);
DTNode* dt_first_child(DTNode* node, const uint32_t* path, uint32_t flags);
DTNode* dt_last_child(DTNode* node, const uint32_t* path, uint32_t flags);
DTNode* dt_next_sibling(DTNode* node, const uint32_t* path);
DTNode* dt_prev_sibling(DTNode* node, const uint32_t* path);
uint32_t dt_property_id(const DTProperty* property);
uint32_t dt_property_type(const DTProperty* property);
uint32_t dt_property_type_at(DTNode* node, const uint32_t* path, uint32_t id);

// ---- Values and arrays ------------------------------------------------------
// Bytes (units for wide strings) stored, 0 on failure.
uint32_t dt_set_value(DTProperty* property, dt_value value, uint32_t size);
uint32_t dt_set_value_at(DTNode* node, const uint32_t* path, uint32_t id, dt_value value,
                         uint32_t size);
// Bytes copied, or bytes needed when `buffer` is null.
uint32_t dt_get_value(const DTProperty* property, void* buffer, uint32_t size);
uint32_t dt_get_value_at(DTNode* node, const uint32_t* path, uint32_t id, void* buffer,
                         uint32_t size);
uint32_t dt_array_count(const DTProperty* property);
// Previous growth step; a non-zero step replaces it.
uint32_t dt_array_delta(DTProperty* property, uint32_t step);
// Makes room for `count` more elements: 1, 0 when no array or memory short.
int dt_array_reserve(DTProperty* property, uint32_t count);
uint32_t dt_get_array_items(const DTProperty* property, uint32_t index, void* buffer,
                            uint32_t size);
// Inserts at `index` (an index past the end appends): bytes inserted or 0.
uint32_t dt_set_array_item(DTProperty* property, uint32_t index, const void* data, uint32_t size);
uint32_t dt_array_insert(DTProperty* property, uint32_t index, const void* data, uint32_t size);
int dt_array_clear(DTProperty* property);

#endif
