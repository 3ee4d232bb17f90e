/*
 * Keeps a tree of nodes in which a node carries its own value and a linked list of further
 * properties, closed by an end-marker cell that points back to the node. Public functions first
 * resolve an optional path of ids to a node, then edit links, properties or values there. How a
 * value is stored follows from the type number inside its id. Tree storage comes from one global
 * hook pair, which must be installed before anything can be built, and a second pair serves the
 * stream functions. The lock hooks guard only installing and releasing the tree or stream hooks,
 * not work on the tree.
 */
#include "datatree/datatree.h"

#include <cstring>

#include "datatree/dt_internal.h"

namespace {

// One installed set of memory hooks. The pair is empty while both alloc and free are null, and
// lock, unlock and context stay null when the hooks were installed without locking.
struct HookPair {
    dt_allocator_fn alloc = nullptr;
    dt_liberator_fn free = nullptr;
    dt_lock_fn lock = nullptr;
    dt_lock_fn unlock = nullptr;
    void* context = nullptr;
};

HookPair g_tree;    // allocator / liberator
HookPair g_stream;  // DTAllocator / DTLiberator

// The first installation wins: giving the same two functions again returns 1, and different ones
// return 0. This keeps blocks already handed out from being freed by a liberator that does not
// match their allocator.
int install_pair(HookPair& pair, dt_allocator_fn alloc, dt_liberator_fn free) {
    if (!alloc || !free) return 0;
    if (pair.alloc || pair.free) return (pair.alloc == alloc && pair.free == free) ? 1 : 0;
    pair.alloc = alloc;
    pair.free = free;
    return 1;
}

int install_locked(HookPair& pair, dt_allocator_fn alloc, dt_liberator_fn free, dt_lock_fn lock,
                   dt_lock_fn unlock, void* context) {
    // The lock passed in is used rather than the stored one, since on a first installation the
    // pair has none yet.
    lock(context);
    int r = install_pair(pair, alloc, free);
    pair.lock = lock;
    pair.unlock = unlock;
    pair.context = context;
    unlock(context);
    return r;
}

// The XOR leaves a bit set wherever the ids differ, and the mask then drops the differences
// outside the id bits, so ids that carry extra bits still match.
bool same_id(uint32_t a, uint32_t b) {
    return ((a ^ b) & kDTIdMask) == 0;
}

}  // namespace

namespace dtimpl {

// The zeroing is part of the contract: new nodes, cells and array slots start with null links and
// null pointers because of it, and one-byte string buffers start as empty strings. Zero sizes and
// missing hooks give null.
void* tree_alloc(size_t size) {
    if (!g_tree.alloc || size == 0) return nullptr;
    void* p = g_tree.alloc(size);
    if (p) std::memset(p, 0, size);
    return p;
}

void tree_free(void* p) {
    if (p && g_tree.free) g_tree.free(p);
}

// Groups the type numbers by how their values are stored, so several types share one kind. A
// number not listed becomes Invalid, which the value functions refuse. A new type needs an entry
// here before a value can be set for it.
ValueKind kind_of(uint32_t type) {
    switch (type) {
        case 1:
            return ValueKind::None;
        case 2:
        case 6:
        case 7:
            return ValueKind::U8;
        case 3:
        case 4:
        case 8:
            return ValueKind::U16;
        case 5:
        case 9:
        case 14:
        case 15:
            return ValueKind::U32;
        case 10:
            return ValueKind::Bool;
        case 11:
        case 12:
        case 16:
        case 17:
            return ValueKind::U64;
        case 13:
            return ValueKind::U128;
        case 40:
            return ValueKind::Str;
        case 41:
            return ValueKind::WStr;
        case 42:
            return ValueKind::Bin;
        default:
            return ValueKind::Invalid;
    }
}

// Size of one array slot. Strings and binary values have a slot holding a pointer or a
// DTBinaryValue, not the content, so releasing or copying an array must follow each slot. None and
// Invalid give 0, which dt_array_reserve refuses.
uint16_t element_size(ValueKind kind) {
    switch (kind) {
        case ValueKind::U8:
            return 1;
        case ValueKind::U16:
            return 2;
        case ValueKind::U32:
        case ValueKind::Bool:
            return 4;
        case ValueKind::U64:
            return 8;
        case ValueKind::U128:
            return 16;
        case ValueKind::Str:
            return sizeof(char*);
        case ValueKind::WStr:
            return sizeof(uint16_t*);
        case ValueKind::Bin:
            return sizeof(DTBinaryValue);
        default:
            return 0;
    }
}

// Counts 16-bit units up to the terminator, which is not included. A character stored as a
// surrogate pair counts as two.
size_t wlen(const uint16_t* s) {
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}

}  // namespace dtimpl

using namespace dtimpl;

// ---- Hooks -------------------------------------------------------------------

int dt_init(dt_allocator_fn alloc, dt_liberator_fn free) {
    // Only the result for the tree pair reaches the caller. The outcome for the stream pair is
    // dropped, so an earlier, different stream pair simply stays in place.
    install_pair(g_stream, alloc, free);
    return install_pair(g_tree, alloc, free);
}

int dt_init_locked(dt_allocator_fn alloc, dt_liberator_fn free, dt_lock_fn lock, dt_lock_fn unlock,
                   void* context) {
    // Without both lock functions the call falls back to the unlocked installation, and context is
    // not kept.
    if (!lock || !unlock) return dt_init(alloc, free);
    install_locked(g_stream, alloc, free, lock, unlock, context);
    return install_locked(g_tree, alloc, free, lock, unlock, context);
}

int dt_set_value_allocator(dt_allocator_fn alloc, dt_liberator_fn free) {
    return install_pair(g_tree, alloc, free);
}

int dt_set_value_allocator_locked(dt_allocator_fn alloc, dt_liberator_fn free, dt_lock_fn lock,
                                  dt_lock_fn unlock, void* context) {
    if (!lock || !unlock) return dt_set_value_allocator(alloc, free);
    return install_locked(g_tree, alloc, free, lock, unlock, context);
}

int dt_release_value_allocator() {
    if (g_tree.lock && g_tree.unlock) {
        // The unlock function and its context are copied out first, because resetting the pair
        // below clears both while the lock is still held.
        dt_lock_fn unlock = g_tree.unlock;
        void* context = g_tree.context;
        g_tree.lock(context);
        int had = (g_tree.alloc || g_tree.free) ? 1 : 0;
        g_tree = HookPair{};
        unlock(context);
        return had;
    }
    // Reached when no complete lock pair is stored. The result tells whether there was anything to
    // release, so a second call returns 0.
    int had = (g_tree.alloc || g_tree.free) ? 1 : 0;
    g_tree.alloc = nullptr;
    g_tree.free = nullptr;
    return had;
}

int dt_release_stream_allocator() {
    int had = (g_stream.alloc || g_stream.free) ? 1 : 0;
    g_stream = HookPair{};
    return had;
}

// Unlike tree_alloc, this hands back the memory as the hook returned it, without zeroing, so
// callers must fill it themselves.
void* dt_stream_alloc(size_t size) {
    if (!g_stream.alloc || size == 0) return nullptr;
    return g_stream.alloc(size);
}

void dt_stream_free(void* p) {
    if (p && g_stream.free) g_stream.free(p);
}

bool dt_stream_hooks_installed() {
    return g_stream.alloc && g_stream.free;
}

// ---- Internal helpers ----------------------------------------------------------

namespace {

// Steps back from a property to the list cell that contains it. This holds only for properties
// embedded in a DTPropCell, which covers both listed properties and a node's own value. A
// free-standing DTProperty must not be passed to functions that rely on it.
DTPropCell* cell_of(const DTProperty* p) {
    return reinterpret_cast<DTPropCell*>(reinterpret_cast<uintptr_t>(p) -
                                         offsetof(DTPropCell, prop));
}

DTNode* child_by_id(DTNode* node, uint32_t id) {
    for (DTNode* c = node->first_child; c; c = c->next_sibling)
        if (same_id(c->own.prop.id, id)) return c;
    return nullptr;
}

// Takes one step down the tree. An ordinary element picks the child with that id, while the
// selector element picks a child by position.
DTNode* path_step(DTNode* node, uint32_t element) {
    if (same_id(element, kDTSelectorId)) {
        uint32_t index = 0;
        // The position is the low byte of the node's own value if that value is a single selector;
        // otherwise it stays 0 and the first child is taken. A value of 2 advances twice and gives
        // the third child. With too few children the result is null and the path fails.
        if (DT_TYPE(node->own.prop.id) == kDTSelector && !DT_IS_ARRAY(node->own.prop.id))
            index = node->own.prop.v.u16 & 0xFFu;
        DTNode* c = node->first_child;
        for (; c && index; --index) c = c->next_sibling;
        return c;
    }
    return child_by_id(node, element);
}

// A null path means the node itself. Otherwise the path is an array that must end with an element
// whose id bits are all zero, as nothing else stops the reading except a failed step, which gives
// null.
DTNode* resolve(DTNode* node, const uint32_t* path) {
    if (!path) return node;
    for (; node && (*path & kDTIdMask); ++path) node = path_step(node, *path);
    return node;
}

// Both tests matter: the marker is the last cell and also carries the reserved id.
bool is_end_marker(const DTPropCell* c) {
    return c && !c->next && same_id(c->prop.id, kDTEndMarkerId);
}

// Starts after the node's own value, so that value is not found here even when its id matches. The
// end marker is hidden from callers too.
DTProperty* find_listed(DTNode* node, uint32_t id) {
    for (DTPropCell* c = node->own.next; c && !is_end_marker(c); c = c->next)
        if (same_id(c->prop.id, id)) return &c->prop;
    return nullptr;
}

ValueKind prop_kind(const DTProperty* p) {
    return kind_of(DT_TYPE(p->id));
}

// Frees what one array slot owns; slots of other kinds own nothing. The slot is read with memcpy
// because the storage is plain bytes, and it is zeroed afterwards so that releasing it again frees
// nothing.
void release_element(ValueKind kind, uint8_t* elem) {
    if (kind == ValueKind::Str || kind == ValueKind::WStr) {
        void* ptr;
        std::memcpy(&ptr, elem, sizeof ptr);
        tree_free(ptr);
        std::memset(elem, 0, sizeof ptr);
    } else if (kind == ValueKind::Bin) {
        DTBinaryValue b;
        std::memcpy(&b, elem, sizeof b);
        tree_free(b.data);
        std::memset(elem, 0, sizeof b);
    }
}

void clear_value(DTProperty* p) {
    // In the end marker the value field holds the owning node's address, which must not be treated
    // as a value to free.
    if (same_id(p->id, kDTEndMarkerId)) return;
    ValueKind kind = prop_kind(p);
    // Elements go first, then the block holding them. The growth step and element size are kept,
    // so the emptied array can be filled again.
    if (DT_IS_ARRAY(p->id)) {
        DTArrayValue& a = p->v.arr;
        if (a.items)
            for (uint32_t i = 0; i < a.count; ++i)
                release_element(kind, a.items + size_t(i) * a.elem_size);
        tree_free(a.items);
        a.items = nullptr;
        a.capacity = 0;
        a.count = 0;
        return;
    }
    switch (kind) {
        case ValueKind::Str:
            tree_free(p->v.str);
            p->v.str = nullptr;
            break;
        case ValueKind::WStr:
            tree_free(p->v.wstr);
            p->v.wstr = nullptr;
            break;
        case ValueKind::Bin:
            tree_free(p->v.bin.data);
            p->v.bin.data = nullptr;
            p->v.bin.size = 0;
            break;
        default:
            break;
    }
}

// Sets up a fresh, zeroed property; the result tells whether the initial
// value was accepted (callers ignore it, as a refused value leaves the
// property empty).
bool init_property(DTProperty* p, uint32_t id, dt_value value, uint32_t size) {
    // The id is stored before any value is set, because dt_set_value and dt_set_array_item read
    // the type and the array flag from the property.
    p->id = id & kDTIdMask;
    uint32_t type = DT_TYPE(id);
    ValueKind kind = kind_of(type);
    if (DT_IS_ARRAY(id)) {
        // Returning here leaves the element size at 0, so later attempts to add items are refused
        // as well.
        if (kind == ValueKind::Invalid || kind == ValueKind::None) return false;
        p->v.arr.delta = 1;
        p->v.arr.elem_size = element_size(kind);
        // Index UINT32_MAX is larger than any count and is clamped to the end, so this appends the
        // initial data.
        if (value && size)
            return dt_set_array_item(p, UINT32_MAX, reinterpret_cast<const void*>(value), size) !=
                   0;
        return true;
    }
    if (type >= 43) return false;
    return dt_set_value(p, value, size) != 0;
}

// Makes an unlinked node together with its end marker. Both allocations must succeed, or the first
// is given back. A refused initial value does not fail the call.
DTNode* new_node(uint32_t id, dt_value value, uint32_t size) {
    auto* node = static_cast<DTNode*>(tree_alloc(sizeof(DTNode)));
    if (!node) return nullptr;
    auto* end = static_cast<DTPropCell*>(tree_alloc(sizeof(DTPropCell)));
    if (!end) {
        tree_free(node);
        return nullptr;
    }
    init_property(&node->own.prop, id, value, size);
    end->prop.id = kDTEndMarkerId;
    // This back pointer is how dt_property_node gets from a property to its node, so a node must
    // have its marker from the start.
    end->prop.v.owner = node;
    node->own.next = end;
    return node;
}

// Walks the address of each link rather than the nodes, so an empty child list needs no special
// case. There is no check for a duplicate id or an existing parent, which is left to the callers.
void append_child(DTNode* parent, DTNode* node) {
    node->parent = parent;
    node->next_sibling = nullptr;
    DTNode** link = &parent->first_child;
    while (*link) link = &(*link)->next_sibling;
    *link = node;
}

void free_subtree(DTNode* node) {
    // Each child is detached before it is freed. That moves first_child on to the next one, which
    // ends the loop, and leaves no link to released memory.
    while (node->first_child) {
        DTNode* c = node->first_child;
        dt_detach_node(c, nullptr);
        free_subtree(c);
    }
    // Frees the listed cells including the end marker. The next pointer is read before the cell is
    // released.
    DTPropCell* c = node->own.next;
    while (c) {
        DTPropCell* next = c->next;
        clear_value(&c->prop);
        tree_free(c);
        c = next;
    }
    clear_value(&node->own.prop);
    tree_free(node);
}

// Tells whether another node in the same row has this id. It is used before an id is changed,
// since siblings are found by id and must stay distinct.
bool sibling_has_id(DTNode* node, uint32_t id) {
    DTNode* first = node->parent ? node->parent->first_child : node;
    for (DTNode* s = first; s; s = s->next_sibling)
        if (s != node && same_id(s->own.prop.id, id)) return true;
    return false;
}

}  // namespace

// ---- Building and freeing ------------------------------------------------------

DTNode* dt_create_node(DTNode* parent, const uint32_t* path, uint32_t id, dt_value value,
                       uint32_t size) {
    // With a null parent the path is ignored and the new node becomes a root. With a parent, a
    // path that leads nowhere or a child that already has this id gives null before anything is
    // allocated.
    if (parent) {
        parent = resolve(parent, path);
        if (!parent || child_by_id(parent, id)) return nullptr;
    }
    DTNode* node = new_node(id, value, size);
    if (node && parent) append_child(parent, node);
    return node;
}

DTProperty* dt_add_property(DTNode* node, const uint32_t* path, uint32_t id, dt_value value,
                            uint32_t size) {
    node = resolve(node, path);
    if (!node) return nullptr;
    // Zero and kDTNoProperty stand for the node's own value in dt_get_property, and the end marker
    // id closes the list, so none of them may name a listed property.
    if ((id & kDTIdMask) == 0 || same_id(id, kDTNoProperty) || same_id(id, kDTEndMarkerId))
        return nullptr;
    if (find_listed(node, id)) return nullptr;
    auto* cell = static_cast<DTPropCell*>(tree_alloc(sizeof(DTPropCell)));
    if (!cell) return nullptr;
    // Link just before the last cell, so the end marker stays last.
    DTPropCell* prev = &node->own;
    while (prev->next && prev->next->next) prev = prev->next;
    // For a list of own value, A, end marker, prev stops at A and the new cell goes between A and
    // the marker. Properties therefore keep the order in which they were added.
    cell->next = prev->next;
    prev->next = cell;
    // A value that is refused still leaves the new property in the list, so a non-null result does
    // not prove that the value was stored. Callers who need to know must set or read it
    // separately.
    init_property(&cell->prop, id, value, size);
    return &cell->prop;
}

// Unlinks a node from its parent together with its whole subtree and frees nothing. The caller
// holds the node afterwards and must attach or free it.
DTNode* dt_detach_node(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    if (!node) return nullptr;
    if (node->parent) {
        DTNode** link = &node->parent->first_child;
        while (*link && *link != node) link = &(*link)->next_sibling;
        if (*link) *link = node->next_sibling;
        node->parent = nullptr;
    }
    node->next_sibling = nullptr;
    return node;
}

// Moves a node under the target, or to the end of the target's own row when kDTSiblingRow is set.
// A null target only detaches the node. The result is null when the move is refused.
DTNode* dt_attach_node(DTNode* target, const uint32_t* path, DTNode* node, uint32_t flags) {
    if (!node) return nullptr;
    if (target) {
        target = resolve(target, path);
        if (!target) return nullptr;
        // Attaching a node into its own subtree would make a cycle.
        for (DTNode* a = target; a; a = a->parent)
            if (a == node) return nullptr;
    }
    uint32_t id = node->own.prop.id;
    bool row = (flags & kDTSiblingRow) != 0;
    if (target) {
        // The node itself is left out of the duplicate check, so it can be moved to the end of the
        // row it is already in.
        if (row) {
            DTNode* first = target->parent ? target->parent->first_child : target;
            for (DTNode* s = first; s; s = s->next_sibling)
                if (s != node && same_id(s->own.prop.id, id)) return nullptr;
        } else {
            DTNode* c = child_by_id(target, id);
            if (c && c != node) return nullptr;
        }
    }
    // Detaching comes after every check, so a refused call leaves the node where it was.
    dt_detach_node(node, nullptr);
    if (!target) return node;
    if (row) {
        // The last sibling is looked up only now, because detaching the node may have changed the
        // end of this row.
        DTNode* last = target;
        while (last->next_sibling) last = last->next_sibling;
        last->next_sibling = node;
        node->parent = target->parent;
    } else {
        append_child(target, node);
    }
    return node;
}

// The node leaves its parent's list first, as free_subtree does not touch the links that lead to
// the node it is given.
int dt_free_node(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    if (!node) return 0;
    dt_detach_node(node, nullptr);
    free_subtree(node);
    return 1;
}

DTNode* dt_insert_before(DTNode* node, const uint32_t* path, DTNode* new_node) {
    node = resolve(node, path);
    if (!node || !new_node || node == new_node) return nullptr;
    // Refuses a new_node that contains the target, which would otherwise end up as its own
    // ancestor.
    for (DTNode* a = node; a; a = a->parent)
        if (a == new_node) return nullptr;
    DTNode* first = node->parent ? node->parent->first_child : node;
    for (DTNode* s = first; s; s = s->next_sibling)
        if (s != new_node && same_id(s->own.prop.id, new_node->own.prop.id)) return nullptr;
    dt_detach_node(new_node, nullptr);
    // The links are set only after the detach, which clears both of them. With a parent, the link
    // that led to node must also be turned to new_node.
    new_node->parent = node->parent;
    new_node->next_sibling = node;
    if (node->parent) {
        DTNode** link = &node->parent->first_child;
        while (*link != node) link = &(*link)->next_sibling;
        *link = new_node;
    }
    return new_node;
}

namespace {

// Expects a destination that holds no value yet, since the old content is not released. Strings
// and binary data are duplicated, so source and copy can be freed independently.
bool copy_value(DTProperty* dst, const DTProperty* src) {
    ValueKind kind = prop_kind(src);
    dst->id = src->id;
    if (DT_IS_ARRAY(src->id)) {
        const DTArrayValue& a = src->v.arr;
        // The element size must be in place before dt_array_reserve is called, which refuses
        // arrays where it is 0.
        dst->v.arr.delta = a.delta;
        dst->v.arr.elem_size = a.elem_size;
        if (a.count == 0) return true;
        if (!dt_array_reserve(dst, a.count)) return false;
        for (uint32_t i = 0; i < a.count; ++i) {
            const uint8_t* e = a.items + size_t(i) * a.elem_size;
            uint8_t* d = dst->v.arr.items + size_t(i) * a.elem_size;
            if (kind == ValueKind::Str) {
                const char* s;
                std::memcpy(&s, e, sizeof s);
                // A null string slot is copied as an empty string: one zeroed byte is allocated
                // and nothing is copied into it.
                size_t n = s ? std::strlen(s) + 1 : 1;
                char* c = static_cast<char*>(tree_alloc(n));
                if (!c) return false;
                if (s) std::memcpy(c, s, n);
                std::memcpy(d, &c, sizeof c);
            } else if (kind == ValueKind::WStr) {
                const uint16_t* s;
                std::memcpy(&s, e, sizeof s);
                size_t n = (s ? wlen(s) + 1 : 1) * 2;
                auto* c = static_cast<uint16_t*>(tree_alloc(n));
                if (!c) return false;
                if (s) std::memcpy(c, s, n);
                std::memcpy(d, &c, sizeof c);
            } else if (kind == ValueKind::Bin) {
                DTBinaryValue b;
                std::memcpy(&b, e, sizeof b);
                DTBinaryValue nb{b.size, nullptr};
                if (b.size) {
                    nb.data = static_cast<uint8_t*>(tree_alloc(b.size));
                    if (!nb.data) return false;
                    std::memcpy(nb.data, b.data, b.size);
                }
                std::memcpy(d, &nb, sizeof nb);
            } else {
                std::memcpy(d, e, a.elem_size);
            }
            // The count grows one element at a time, so after a failed allocation clear_value
            // releases exactly the elements already copied.
            dst->v.arr.count = i + 1;
        }
        return true;
    }
    switch (kind) {
        case ValueKind::Str:
            // Size 0 makes dt_set_value measure the string itself. Its result cannot be 0 for a
            // stored string, as the terminator is counted, so 0 means the copy failed.
            if (src->v.str) return dt_set_value(dst, dt_ptr(src->v.str), 0) != 0;
            return true;
        case ValueKind::WStr:
            if (src->v.wstr) return dt_set_value(dst, dt_ptr(src->v.wstr), 0) != 0;
            return true;
        case ValueKind::Bin:
            if (src->v.bin.size)
                return dt_set_value(dst, dt_ptr(src->v.bin.data), src->v.bin.size) != 0;
            return true;
        default:
            std::memcpy(&dst->v, &src->v, sizeof dst->v);
            return true;
    }
}

DTNode* copy_subtree(const DTNode* src, int depth) {
    // Bounds the recursion. The starting node has depth 0, so a node at depth 4096 is still
    // copied, and one at 4097 makes the whole copy fail.
    if (depth > 4096) return nullptr;
    DTNode* node = new_node(src->own.prop.id & kDTIdMask, 0, 0);
    if (!node) return nullptr;
    bool ok = copy_value(&node->own.prop, &src->own.prop);
    for (const DTPropCell* c = src->own.next; ok && c && !is_end_marker(c); c = c->next) {
        // The property is added without a value and filled by copy_value afterwards, which makes a
        // failed value visible here.
        DTProperty* p = dt_add_property(node, nullptr, c->prop.id, 0, 0);
        ok = p && copy_value(p, &c->prop);
    }
    for (const DTNode* c = src->first_child; ok && c; c = c->next_sibling) {
        DTNode* cc = copy_subtree(c, depth + 1);
        if (cc) append_child(node, cc);
        ok = cc != nullptr;
    }
    // Children copied so far are already linked to this node, so one call releases the whole
    // partial copy.
    if (!ok) {
        free_subtree(node);
        return nullptr;
    }
    return node;
}

}  // namespace

DTNode* dt_copy_node(DTNode* parent, const uint32_t* path, DTNode* node, uint32_t flags) {
    if (!node) return nullptr;
    if (parent) {
        parent = resolve(parent, path);
        if (!parent) return nullptr;
    }
    DTNode* copy = copy_subtree(node, 0);
    if (!copy) return nullptr;
    // The copy has the same id as its source, so attaching it beside the source is refused as a
    // duplicate. It is unlinked at that point and can be freed directly.
    if (parent && !dt_attach_node(parent, nullptr, copy, flags)) {
        free_subtree(copy);
        return nullptr;
    }
    return copy;
}

int dt_set_kind(DTNode* node, const uint32_t* path, uint32_t kind, uint32_t /*flags*/) {
    node = resolve(node, path);
    if (!node) return 0;
    // Replaces bits 16 to 23 and keeps the rest: id 0x01020003 with kind 5 becomes 0x01050003. The
    // new id is tested against the siblings before it is stored.
    uint32_t id = (node->own.prop.id & ~0x00FF0000u) | ((kind & 0xFFu) << 16);
    if (sibling_has_id(node, id)) return 0;
    node->own.prop.id = id & kDTIdMask;
    return 1;
}

int dt_set_identifier(DTNode* node, const uint32_t* path, uint32_t identifier) {
    node = resolve(node, path);
    if (!node) return 0;
    // Replaces the low 16 bits only: id 0x01020003 with identifier 0x10 becomes 0x01020010.
    uint32_t id = (node->own.prop.id & ~0xFFFFu) | (identifier & 0xFFFFu);
    if (sibling_has_id(node, id)) return 0;
    node->own.prop.id = id & kDTIdMask;
    return 1;
}

int dt_remove_property_record(DTProperty* property) {
    if (!property) return 0;
    DTPropCell* target = cell_of(property);
    DTNode* node = dt_property_node(property);
    // The node's own value is part of the node's memory and the end marker has to outlive the
    // list, so neither can be removed.
    if (!node || target == &node->own || is_end_marker(target)) return 0;
    DTPropCell* prev = &node->own;
    while (prev->next && prev->next != target) prev = prev->next;
    if (!prev->next) return 0;
    prev->next = target->next;
    clear_value(&target->prop);
    tree_free(target);
    return 1;
}

int dt_remove_property(DTNode* node, const uint32_t* path, uint32_t id) {
    node = resolve(node, path);
    if (!node) return 0;
    // Only listed properties are searched, so an id that refers to the node's own value removes
    // nothing and gives 0.
    DTProperty* p = find_listed(node, id);
    return p ? dt_remove_property_record(p) : 0;
}

// ---- Navigation -------------------------------------------------------------------

DTNode* dt_find_node(DTNode* node, const uint32_t* path) {
    return resolve(node, path);
}

DTProperty* dt_get_property(DTNode* node, const uint32_t* path, uint32_t id) {
    node = resolve(node, path);
    if (!node) return nullptr;
    // Zero or kDTNoProperty selects the node's own value. Passing the actual id of that value does
    // not, because any other id is looked up in the list alone.
    if ((id & kDTIdMask) == 0 || same_id(id, kDTNoProperty)) return &node->own.prop;
    return find_listed(node, id);
}

DTProperty* dt_node_value(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    return node ? &node->own.prop : nullptr;
}

// Going from the node's own value gives the first listed property. A following cell without a
// successor is the end marker, so it is reported as the end of the list.
DTProperty* dt_next_property(const DTProperty* property) {
    if (!property) return nullptr;
    DTPropCell* next = cell_of(property)->next;
    if (!next || !next->next) return nullptr;
    return &next->prop;
}

DTProperty* dt_property_of_value(const DTProperty* property) {
    return dt_next_property(property);
}

// Follows the list to its last cell and reads the owner stored there, so the cost grows with the
// number of properties after this one.
DTNode* dt_property_node(const DTProperty* property) {
    if (!property) return nullptr;
    const DTPropCell* c = cell_of(property);
    while (c->next) c = c->next;
    return same_id(c->prop.id, kDTEndMarkerId) ? c->prop.v.owner : nullptr;
}

uint32_t dt_node_id(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    return node ? (node->own.prop.id & kDTIdMask) : 0;
}

DTNode* dt_parent(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    return node ? node->parent : nullptr;
}

DTNode* dt_first_child(DTNode* node, const uint32_t* path, uint32_t flags) {
    node = resolve(node, path);
    if (!node) return nullptr;
    // With kDTSiblingRow the call is about the row the node is in: it returns the parent's first
    // child, or the node itself when there is no parent.
    if (flags & kDTSiblingRow) return node->parent ? node->parent->first_child : node;
    return node->first_child;
}

DTNode* dt_last_child(DTNode* node, const uint32_t* path, uint32_t flags) {
    node = resolve(node, path);
    if (!node) return nullptr;
    // For the row variant it is enough to start at the node, since walking forward reaches the end
    // of its row.
    DTNode* c = (flags & kDTSiblingRow) ? node : node->first_child;
    while (c && c->next_sibling) c = c->next_sibling;
    return c;
}

DTNode* dt_next_sibling(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    return node ? node->next_sibling : nullptr;
}

// Siblings are linked forward only, so the row is walked from the parent's first child. Both a
// first child and a node without a parent give null.
DTNode* dt_prev_sibling(DTNode* node, const uint32_t* path) {
    node = resolve(node, path);
    if (!node || !node->parent) return nullptr;
    DTNode* prev = nullptr;
    for (DTNode* c = node->parent->first_child; c && c != node; c = c->next_sibling) prev = c;
    return prev;
}

uint32_t dt_property_id(const DTProperty* property) {
    return property ? (property->id & kDTIdMask) : kDTNoProperty;
}

uint32_t dt_property_type(const DTProperty* property) {
    return property ? DT_TYPE(property->id) : kDTNoProperty;
}

uint32_t dt_property_type_at(DTNode* node, const uint32_t* path, uint32_t id) {
    return dt_property_type(dt_get_property(node, path, id));
}

// ---- Values -----------------------------------------------------------------------

uint32_t dt_set_value(DTProperty* p, dt_value value, uint32_t size) {
    // Values of up to 32 bits are passed in the value argument itself; wider ones, strings and
    // binary data are passed as a pointer. The result is the stored size, or 0 if nothing was
    // stored.
    if (!p || same_id(p->id, kDTEndMarkerId)) return 0;
    ValueKind kind = prop_kind(p);
    if (DT_IS_ARRAY(p->id)) {
        // For an array, data with a size is appended as a new item. A null value or a size of 0
        // empties the array instead.
        if (value && size)
            return dt_set_array_item(p, UINT32_MAX, reinterpret_cast<const void*>(value), size);
        if (kind == ValueKind::Invalid || kind == ValueKind::None) return 0;
        dt_array_clear(p);
        return 1;
    }
    const void* ptr = reinterpret_cast<const void*>(value);
    switch (kind) {
        case ValueKind::U8:
            // Size 0 means the caller leaves the width to the type; any other size must match it
            // exactly. The other fixed-width kinds follow the same rule.
            if (size != 0 && size != 1) return 0;
            p->v.u16 = static_cast<uint8_t>(value);
            return 1;
        case ValueKind::U16:
            if (size != 0 && size != 2) return 0;
            p->v.u16 = static_cast<uint16_t>(value);
            return 2;
        case ValueKind::U32:
        case ValueKind::Bool:
            if (size != 0 && size != 4) return 0;
            p->v.u32 = static_cast<uint32_t>(value);
            return 4;
        case ValueKind::U64:
            if (size != 0 && size != 8) return 0;
            // A null pointer stores zero. The value may also come from the property's own field,
            // which memmove tolerates.
            if (ptr)
                std::memmove(&p->v.u64, ptr, 8);
            else
                p->v.u64 = 0;
            return 8;
        case ValueKind::U128:
            if (size != 0 && size != 16) return 0;
            if (ptr)
                std::memmove(p->v.u128, ptr, 16);
            else
                std::memset(p->v.u128, 0, 16);
            return 16;
        case ValueKind::Str: {
            if (!ptr) {
                // A null pointer removes the string. The result is 0 here too, so 0 does not tell
                // removal from refusal.
                clear_value(p);
                return 0;
            }
            if (size == 0)
                size = static_cast<uint32_t>(std::strlen(static_cast<const char*>(ptr)) + 1);
            // The old storage is released only after the copy, as the value
            // may come from it.
            char* old = p->v.str;
            char* buf = old;
            // The present buffer is reused only when the stored string takes up exactly the new
            // size: replacing "abc" by "xyz" allocates nothing.
            if (!buf || std::strlen(buf) + 1 != size) {
                buf = static_cast<char*>(tree_alloc(size));
                if (!buf) return 0;
            }
            // The last byte is always the terminator, whatever the input holds there. Passing
            // "abc" with size 3 therefore stores "ab", so an explicit size has to include the
            // terminator.
            std::memmove(buf, ptr, size - 1);
            buf[size - 1] = 0;
            if (buf != old) {
                tree_free(old);
                p->v.str = buf;
            }
            return size;
        }
        case ValueKind::WStr: {
            if (!ptr) {
                clear_value(p);
                return 0;
            }
            if (size == 0)
                size = static_cast<uint32_t>(wlen(static_cast<const uint16_t*>(ptr)) + 1);
            // Here the size counts 16-bit units including the terminator, not bytes as in
            // dt_set_array_item. The limit keeps the byte size within 32 bits.
            if (size > UINT32_MAX / 2) return 0;
            uint16_t* old = p->v.wstr;
            uint16_t* buf = old;
            if (!buf || wlen(buf) + 1 != size) {
                buf = static_cast<uint16_t*>(tree_alloc(size_t(size) * 2));
                if (!buf) return 0;
            }
            std::memmove(buf, ptr, size_t(size - 1) * 2);
            buf[size - 1] = 0;
            if (buf != old) {
                tree_free(old);
                p->v.wstr = buf;
            }
            return size;
        }
        case ValueKind::Bin: {
            // Empty binary data is represented by a null pointer and size 0, so no zero-length
            // block is ever requested.
            if (!ptr || size == 0) {
                clear_value(p);
                return 0;
            }
            uint8_t* old = p->v.bin.data;
            uint8_t* buf = old;
            if (!buf || p->v.bin.size != size) {
                buf = static_cast<uint8_t*>(tree_alloc(size));
                if (!buf) return 0;
            }
            std::memmove(buf, ptr, size);
            if (buf != old) {
                tree_free(old);
                p->v.bin.data = buf;
            }
            // The size changes only after any needed allocation has succeeded, so a failed call
            // leaves the old data and size together.
            p->v.bin.size = size;
            return size;
        }
        default:
            return 0;
    }
}

uint32_t dt_set_value_at(DTNode* node, const uint32_t* path, uint32_t id, dt_value value,
                         uint32_t size) {
    return dt_set_value(dt_get_property(node, path, id), value, size);
}

namespace {

// Returns the bytes written including the terminator, or the bytes needed when there is no buffer.
// A short buffer gets a cut but terminated string: "hello" into 4 bytes gives "hel" and returns 4.
uint32_t get_string_into(const char* s, void* buffer, uint32_t size) {
    if (!s) {
        if (buffer && size) static_cast<char*>(buffer)[0] = 0;
        return 0;
    }
    size_t need = std::strlen(s) + 1;
    if (!buffer) return static_cast<uint32_t>(need);
    if (size == 0) return 0;
    if (size >= need) {
        std::memcpy(buffer, s, need);
        return static_cast<uint32_t>(need);
    }
    std::memcpy(buffer, s, size - 1);
    static_cast<char*>(buffer)[size - 1] = 0;
    return size;
}

// Sizes and results are in bytes, two for each unit, including the terminator. A null string
// writes an empty one where there is room but returns 0.
uint32_t get_wstring_into(const uint16_t* s, void* buffer, uint32_t size) {
    if (!s) {
        if (buffer && size >= 2) std::memset(buffer, 0, 2);
        return 0;
    }
    size_t need = (wlen(s) + 1) * 2;
    if (!buffer) return static_cast<uint32_t>(need);
    if (size < 2) return 0;
    if (size >= need) {
        std::memcpy(buffer, s, need);
        return static_cast<uint32_t>(need);
    }
    std::memcpy(buffer, s, size - 2);
    std::memset(static_cast<char*>(buffer) + size - 2, 0, 2);
    return size;
}

}  // namespace

uint32_t dt_get_value(const DTProperty* p, void* buffer, uint32_t size) {
    // With a null buffer the functions below report the size needed and write nothing. Strings and
    // arrays may be returned in part, while a single fixed-width value is returned whole or not at
    // all.
    if (!p || same_id(p->id, kDTEndMarkerId)) return 0;
    ValueKind kind = prop_kind(p);
    auto* out = static_cast<uint8_t*>(buffer);
    if (DT_IS_ARRAY(p->id)) {
        const DTArrayValue& a = p->v.arr;
        if (kind == ValueKind::Str || kind == ValueKind::WStr) {
            bool wide = kind == ValueKind::WStr;
            uint64_t total = 0;
            uint32_t written = 0;
            // Strings are packed one after another, each with its own terminator; null slots count
            // as empty strings. Narrow "ab" and "cd" into 5 bytes give "ab", a terminator, "c" and
            // a terminator, and the result is 5.
            for (uint32_t i = 0; i < a.count; ++i) {
                const void* e;
                std::memcpy(&e, a.items + size_t(i) * a.elem_size, sizeof e);
                size_t len = e ? (wide ? wlen(static_cast<const uint16_t*>(e))
                                       : std::strlen(static_cast<const char*>(e)))
                               : 0;
                size_t need = wide ? (len + 1) * 2 : len + 1;
                if (!buffer) {
                    total += need;
                    continue;
                }
                uint32_t left = size - written;
                if (!wide) {
                    if (left < 2) break;
                    if (need <= left) {
                        if (e) std::memcpy(out + written, e, len);
                        out[written + len] = 0;
                        written += static_cast<uint32_t>(need);
                    } else {
                        // The slot cannot be null here: at least 2 bytes are left and the string
                        // needs more than that, so its length is above zero.
                        std::memcpy(out + written, e, left - 1);
                        out[written + left - 1] = 0;
                        written += left;
                        break;
                    }
                } else {
                    if (left <= 2) break;
                    if (need + 2 <= left) {
                        if (e) std::memcpy(out + written, e, len * 2);
                        std::memset(out + written + len * 2, 0, 2);
                        written += static_cast<uint32_t>(need);
                    } else {
                        size_t units = left / 2 >= 2 ? left / 2 - 2 : 0;
                        if (units > len) units = len;
                        if (units) std::memcpy(out + written, e, units * 2);
                        std::memset(out + written + units * 2, 0, 2);
                        written += static_cast<uint32_t>((units + 1) * 2);
                        break;
                    }
                }
            }
            // The total is added up in 64 bits and capped at UINT32_MAX, so a huge array cannot
            // wrap round to a small size.
            if (!buffer) return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
            return written;
        }
        if (kind == ValueKind::Bin) {
            uint64_t total = 0;
            uint32_t written = 0;
            for (uint32_t i = 0; i < a.count; ++i) {
                DTBinaryValue b;
                std::memcpy(&b, a.items + size_t(i) * a.elem_size, sizeof b);
                if (!buffer) {
                    total += b.size;
                    continue;
                }
                // Binary items are joined without separators or lengths, so the item boundaries
                // are lost to the caller. The last one may be cut to fit the buffer.
                uint32_t n = b.size < size - written ? b.size : size - written;
                if (n) std::memcpy(out + written, b.data, n);
                written += n;
                if (written == size) break;
            }
            if (!buffer) return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
            return written;
        }
        if (kind == ValueKind::Invalid || kind == ValueKind::None || a.elem_size == 0) return 0;
        uint64_t all = uint64_t(a.count) * a.elem_size;
        if (!buffer) return all > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(all);
        // Only whole elements are copied: a 10-byte buffer with 4-byte elements receives 2 of them
        // and the result is 8.
        uint64_t n = size / a.elem_size;
        if (n > a.count) n = a.count;
        std::memcpy(out, a.items, n * a.elem_size);
        return static_cast<uint32_t>(n * a.elem_size);
    }
    uint32_t width = 0;
    uint64_t tmp = 0;
    const void* src = &tmp;
    switch (kind) {
        case ValueKind::U8:
            width = 1;
            tmp = p->v.u16 & 0xFF;
            break;
        case ValueKind::U16:
            width = 2;
            tmp = p->v.u16;
            break;
        case ValueKind::U32:
        case ValueKind::Bool:
            width = 4;
            tmp = p->v.u32;
            break;
        case ValueKind::U64:
            width = 8;
            tmp = p->v.u64;
            break;
        case ValueKind::U128:
            width = 16;
            src = p->v.u128;
            break;
        case ValueKind::Str:
            return get_string_into(p->v.str, buffer, size);
        case ValueKind::WStr:
            return get_wstring_into(p->v.wstr, buffer, size);
        case ValueKind::Bin: {
            if (!p->v.bin.size || !p->v.bin.data) return 0;
            if (!buffer) return p->v.bin.size;
            uint32_t n = size < p->v.bin.size ? size : p->v.bin.size;
            if (n) std::memcpy(buffer, p->v.bin.data, n);
            return n;
        }
        default:
            return 0;
    }
    if (!buffer) return width;
    // A buffer that is too small is left untouched, since part of a number would be misleading.
    if (size < width) return 0;
    if (width <= 8) {
        // Little-endian host: the low bytes of tmp are the value.
        std::memcpy(buffer, &tmp, width);
    } else {
        std::memcpy(buffer, src, width);
    }
    return width;
}

uint32_t dt_get_value_at(DTNode* node, const uint32_t* path, uint32_t id, void* buffer,
                         uint32_t size) {
    return dt_get_value(dt_get_property(node, path, id), buffer, size);
}

// ---- Arrays -------------------------------------------------------------------------

uint32_t dt_array_count(const DTProperty* p) {
    return (p && DT_IS_ARRAY(p->id)) ? p->v.arr.count : 0;
}

// Returns the previous growth step. A step of 0 only queries it, and larger steps are capped at
// 65535 to fit the 16-bit field.
uint32_t dt_array_delta(DTProperty* p, uint32_t step) {
    if (!p || !DT_IS_ARRAY(p->id)) return 0;
    uint32_t old = p->v.arr.delta;
    if (step) p->v.arr.delta = static_cast<uint16_t>(step > 0xFFFF ? 0xFFFF : step);
    return old;
}

// Makes room for count further elements beyond those in use; it is not a total capacity. Success
// leaves the element count unchanged, and failure leaves the array as it was.
int dt_array_reserve(DTProperty* p, uint32_t count) {
    if (!p || !DT_IS_ARRAY(p->id)) return 0;
    DTArrayValue& a = p->v.arr;
    if (a.elem_size == 0) return 0;
    uint64_t need = uint64_t(a.count) + count;
    if (need <= a.capacity) return 1;
    uint64_t step = a.delta ? a.delta : 1;
    // Capacity grows by whole steps. With capacity 4, 4 elements in use, 3 more wanted and a step
    // of 4, the need is 7 and the capacity becomes 8.
    uint64_t cap = a.capacity + ((need - a.capacity + step - 1) / step) * step;
    // Caps the storage of one array; no stream or caller needs more.
    if (cap > (uint64_t(1) << 31) / a.elem_size) return 0;
    auto* items = static_cast<uint8_t*>(tree_alloc(size_t(cap) * a.elem_size));
    if (!items) return 0;
    // Slots move as raw bytes, so the strings and binary data they point to now belong to the new
    // block. Only the old block is freed, not what its slots refer to.
    if (a.items) std::memcpy(items, a.items, size_t(a.count) * a.elem_size);
    tree_free(a.items);
    a.items = items;
    a.capacity = static_cast<uint32_t>(cap);
    return 1;
}

// For strings and binary data this reads the one item at index. For fixed-width kinds it reads
// from index onwards, as many elements as fit.
uint32_t dt_get_array_items(const DTProperty* p, uint32_t index, void* buffer, uint32_t size) {
    if (!p || !DT_IS_ARRAY(p->id)) return 0;
    const DTArrayValue& a = p->v.arr;
    if (index >= a.count || !a.items) return 0;
    ValueKind kind = prop_kind(p);
    const uint8_t* e = a.items + size_t(index) * a.elem_size;
    auto* out = static_cast<uint8_t*>(buffer);
    switch (kind) {
        case ValueKind::Str: {
            const char* s;
            std::memcpy(&s, e, sizeof s);
            // A null slot is read as an empty string, so an existing item reports 1 byte for its
            // terminator instead of 0.
            return get_string_into(s ? s : "", buffer, size);
        }
        case ValueKind::WStr: {
            const uint16_t* s;
            std::memcpy(&s, e, sizeof s);
            static const uint16_t empty = 0;
            // An odd size is rounded down, so that the terminator of a cut string falls on a whole
            // unit.
            if (buffer && size >= 2) size &= ~1u;
            return get_wstring_into(s ? s : &empty, buffer, size);
        }
        case ValueKind::Bin: {
            DTBinaryValue b;
            std::memcpy(&b, e, sizeof b);
            if (!buffer) return b.size;
            uint32_t n = size < b.size ? size : b.size;
            if (n) std::memcpy(out, b.data, n);
            return n;
        }
        case ValueKind::Invalid:
        case ValueKind::None:
            return 0;
        default: {
            uint64_t left = uint64_t(a.count - index) * a.elem_size;
            if (!buffer) return static_cast<uint32_t>(left);
            // Rounded down to whole elements, then limited to what is left. With 5 elements of 4
            // bytes, index 3 and a 20-byte buffer, 8 bytes are copied.
            uint64_t n = (size / a.elem_size) * uint64_t(a.elem_size);
            if (n > left) n = left;
            std::memcpy(out, e, n);
            return static_cast<uint32_t>(n);
        }
    }
}

// Inserts at index and shifts later elements up; nothing is overwritten. Strings and binary data
// add one item, while fixed-width data may add several. The result is the number of bytes stored,
// or 0 on refusal.
uint32_t dt_set_array_item(DTProperty* p, uint32_t index, const void* data, uint32_t size) {
    if (!p || !DT_IS_ARRAY(p->id) || !data) return 0;
    DTArrayValue& a = p->v.arr;
    ValueKind kind = prop_kind(p);
    if (kind == ValueKind::Invalid || kind == ValueKind::None || a.elem_size == 0) return 0;
    // Any index past the end means append.
    if (index > a.count) index = a.count;
    // Holds the slot for a string or binary item until there is room in the array. Until it is
    // copied in, the allocation it points to belongs to this function.
    uint8_t element[sizeof(DTBinaryValue)] = {};
    uint32_t n_elems = 1;
    uint32_t result = 0;
    const uint8_t* fixed = nullptr;
    switch (kind) {
        case ValueKind::Str: {
            const char* s = static_cast<const char*>(data);
            if (size == 0) size = static_cast<uint32_t>(std::strlen(s) + 1);
            // A missing terminator is added rather than replacing the last character: "abc" with
            // size 3 is stored in 4 bytes, and the result is 4.
            bool terminated = s[size - 1] == 0;
            uint64_t stored = uint64_t(size) + (terminated ? 0 : 1);
            if (stored > UINT32_MAX) return 0;
            char* c = static_cast<char*>(tree_alloc(stored));
            if (!c) return 0;
            std::memcpy(c, s, size);
            std::memcpy(element, &c, sizeof c);
            result = static_cast<uint32_t>(stored);
            break;
        }
        case ValueKind::WStr: {
            const uint16_t* s = static_cast<const uint16_t*>(data);
            // The size is in bytes here and an odd last byte is ignored, so 7 bytes are taken as 3
            // units. Size 0 measures the string instead.
            uint64_t units = size == 0 ? wlen(s) + 1 : size / 2;
            if (units == 0) return 0;
            uint16_t last;
            std::memcpy(&last, s + units - 1, 2);
            uint64_t stored_units = units + (last ? 1 : 0);
            if (stored_units * 2 > UINT32_MAX) return 0;
            auto* c = static_cast<uint16_t*>(tree_alloc(stored_units * 2));
            if (!c) return 0;
            std::memcpy(c, s, units * 2);
            std::memcpy(element, &c, sizeof c);
            result = static_cast<uint32_t>(stored_units * 2);
            break;
        }
        case ValueKind::Bin: {
            if (size == 0) return 0;
            DTBinaryValue b{size, static_cast<uint8_t*>(tree_alloc(size))};
            if (!b.data) return 0;
            std::memcpy(b.data, data, size);
            std::memcpy(element, &b, sizeof b);
            result = size;
            break;
        }
        default:
            // The data may hold several elements, and leftover bytes are dropped: 10 bytes for
            // 4-byte elements insert 2 and return 8.
            n_elems = size / a.elem_size;
            if (n_elems == 0) return 0;
            fixed = static_cast<const uint8_t*>(data);
            result = n_elems * a.elem_size;
            break;
    }
    // Elements taken from the array itself are copied first: making room
    // may replace or shift its storage.
    uint8_t* own_copy = nullptr;
    size_t bytes = size_t(n_elems) * a.elem_size;
    // The two ranges overlap if each begins before the other ends. The whole capacity is compared,
    // not just the elements in use. Strings and binary data need no such test, as they have
    // already been duplicated.
    if (fixed && a.items && fixed < a.items + size_t(a.capacity) * a.elem_size &&
        fixed + bytes > a.items) {
        own_copy = static_cast<uint8_t*>(tree_alloc(bytes));
        if (!own_copy) return 0;
        std::memcpy(own_copy, fixed, bytes);
        fixed = own_copy;
    }
    if (!dt_array_reserve(p, n_elems)) {
        // A null fixed pointer marks the string and binary kinds, whose fresh copy has no place in
        // the array and must be released here.
        if (!fixed) release_element(kind, element);
        tree_free(own_copy);
        return 0;
    }
    // The address is worked out only after the reservation, which may have moved the storage.
    uint8_t* at = a.items + size_t(index) * a.elem_size;
    size_t move = size_t(a.count - index) * a.elem_size;
    // Opens the gap. Inserting one element at index 2 of 5 shifts the last 3 up by one slot;
    // memmove is needed because the ranges overlap.
    std::memmove(at + bytes, at, move);
    // From here on the array owns the string or binary copy that the slot points to.
    std::memcpy(at, fixed ? fixed : element, bytes);
    tree_free(own_copy);
    a.count += n_elems;
    return result;
}

uint32_t dt_array_insert(DTProperty* p, uint32_t index, const void* data, uint32_t size) {
    return dt_set_array_item(p, index, data, size);
}

// Releases what the elements own but keeps the block and its capacity for refilling. In
// clear_value the block is given back as well.
int dt_array_clear(DTProperty* p) {
    if (!p || !DT_IS_ARRAY(p->id)) return 0;
    DTArrayValue& a = p->v.arr;
    ValueKind kind = prop_kind(p);
    if (a.items)
        for (uint32_t i = 0; i < a.count; ++i)
            release_element(kind, a.items + size_t(i) * a.elem_size);
    a.count = 0;
    return 1;
}
