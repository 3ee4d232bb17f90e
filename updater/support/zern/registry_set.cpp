// The two working operations of the ZERN library: preparing a context's
// registry set from a list of registries (base registry, second-level
// registries, typed registries, each verified along the key chain), and
// checking the objects of a list against it (hash lookup in the typed
// registries, then inside signatures with the keys of the set).
#include <cstring>
#include <vector>

#include "zern/zern.h"
#include "zern/zern_internal.h"

using namespace zern;

namespace {

// A registry is already part of the set; never leaves the library.
constexpr uint32_t kAlreadyInSet = 0xF06901C5u;

// All four kinds enter the working list of ZERN_PrepareRegistrySet, but findNextRegistry takes up
// only kKindRegistryBuffer.
bool isRegistryKind(uint32_t kind) {
    return kind == kKindRegistryFile || kind == kKindRegistryBuffer ||
           kind == kKindKeyRegistryFile || kind == kKindKeyRegistryBuffer;
}

bool isObjectKind(uint32_t kind) {
    return kind == kKindObjectFile || kind == kKindObjectBuffer || kind == kKindObjectHash;
}

uint32_t kindOfNode(DTNode* node) {
    return kindOf(dt_node_id(node, nullptr));
}

template <typename F>
void forChildren(DTNode* parent, F f) {
    for (DTNode* c = parent ? dt_first_child(parent, nullptr, 0) : nullptr; c;) {
        // The next sibling is fetched before the call, so `f` may free or detach the child it is
        // given. There is no early exit, which is why the callers carry flags such as `found` and
        // `known`.
        DTNode* next = dt_next_sibling(c, nullptr);
        f(c);
        c = next;
    }
}

// Returns the first child whose full id matches, or null, also for a null parent.
DTNode* child(DTNode* parent, uint32_t id) {
    DTNode* found = nullptr;
    forChildren(parent, [&](DTNode* c) {
        if (!found && dt_node_id(c, nullptr) == id) found = c;
    });
    return found;
}

// A free identifier (1 to 0xFFFF) of kind `prefix` among the children.
uint32_t freeIdentifier(DTNode* parent, uint32_t prefix) {
    // The bare number is returned and the caller combines it with the prefix; 0 means that none is
    // free.
    for (uint32_t n = 1; n < 0xFFFF; ++n)
        if (!child(parent, prefix | n)) return n;
    return 0;
}

// A value that cannot be read as 32 bytes counts as different.
bool sameHash(DTNode* node, uint32_t id, const uint8_t hash[32]) {
    uint8_t other[32];
    return getBytes(node, id, other, 32) && std::memcmp(other, hash, 32) == 0;
}

// Hashes of registries verified before, under the context.
bool isRemembered(DTNode* context, const uint8_t hash[32]) {
    bool found = false;
    // Id 0 reads the node's own value, which is where remember stores the hash. Nodes with zero
    // low 16 bits are passed over, because remember numbers its nodes from 1.
    forChildren(context, [&](DTNode* c) {
        if (!found && (dt_node_id(c, nullptr) & 0xFFFF0000u) == kRememberedHash &&
            (dt_node_id(c, nullptr) & 0xFFFF) && sameHash(c, 0, hash))
            found = true;
    });
    return found;
}

void remember(DTNode* context, const uint8_t hash[32]) {
    if (isRemembered(context, hash)) return;
    // With no free number the hash is not stored, and a later preparation verifies the registry by
    // signature again.
    uint32_t n = freeIdentifier(context, kRememberedHash);
    if (n) dt_create_node(context, nullptr, kRememberedHash | n, dt_ptr(hash), 32);
}

// Where keys for a registry come from.
struct KeySource {
    // With kNone no key is tried, so only a registry whose hash is already remembered can succeed.
    enum Kind { kNone, kTree, kSection } kind = kNone;
    DTNode* node = nullptr;  // a registry tree, or a section of registry trees
    uint32_t type = 0;       // the type of the keys wanted
    DTNode* filters = nullptr;
};

// Verifies one registry of the working list against its wanted type and the
// keys of `source`; the outcome is stored on the registry.
uint32_t verifyRegistry(DTNode* context, DTNode* registry, uint32_t type, const KeySource& source) {
    // The null tree limits this to the header check, so a wrong type is turned down before any
    // hashing or signature work.
    uint32_t r = loadRegistryNode(registry, type, nullptr);
    uint8_t hash[32];
    if (r == ZERN_SUCCESS) r = contentHash(context, registry, hash);
    // A hash remembered under this context stands for an earlier successful verification, so the
    // keys are not needed again.
    if (r == ZERN_SUCCESS && !isRemembered(context, hash)) {
        r = ZERN_KEY_NOT_FOUND;
        auto tryTree = [&](DTNode* tree) {
            uint32_t found = ZERN_KEY_NOT_FOUND;
            // Without a key list the code from keyList is the outcome, or ZERN_KEY_NOT_FOUND if it
            // set none. A list that was returned is owned here and freed after one use.
            DTNode* keys = keyList(context, tree, source.type, &found, source.filters);
            if (!keys) return found;
            uint32_t v = verifyInsideSignature(context, registry, keys);
            dt_free_node(keys, nullptr);
            return v;
        };
        if (source.kind == KeySource::kTree) {
            r = tryTree(source.node);
        } else if (source.kind == KeySource::kSection) {
            forChildren(source.node, [&](DTNode* tree) {
                // Trees are tried until one verifies the registry. If none does, the outcome of
                // the last tree is what gets stored.
                if (r != ZERN_SUCCESS) r = tryTree(tree);
            });
        }
        if (r == ZERN_SUCCESS) remember(context, hash);
    }
    setResult(registry, r);
    return r;
}

// The registries of one preparation: the caller's registry nodes (their
// buffers are borrowed, never copied) with what the preparation did to
// each.
struct Candidate {
    // Belongs to the copied list, so it must not be used after ZERN_PrepareRegistrySet frees that
    // copy.
    DTNode* node;
    // Set once the registry has been loaded or recognised as a copy. It stays set even when filing
    // the tree fails afterwards, so the registry is not picked up again.
    bool used = false;
};

bool hashInSection(DTNode* context, DTNode* registry, DTNode* section) {
    uint8_t hash[32];
    // A failed hash is not reported here; verifyRegistry hashes the registry again and stores the
    // failure.
    if (!section || contentHash(context, registry, hash) != ZERN_SUCCESS) return false;
    bool found = false;
    forChildren(section, [&](DTNode* tree) {
        if (!found && sameHash(tree, kPropRegistryHash, hash)) found = true;
    });
    return found;
}

// The next registry of `type` in list order that is not a copy of one of
// `duplicates`, verifies with `source` and loads. A copy of a registry of
// `duplicates` is marked success and answers kAlreadyInSet.
uint32_t findNextRegistry(DTNode* context, std::vector<Candidate>& list, uint32_t type,
                          const KeySource& source, DTNode* duplicates, DTNode** tree,
                          Candidate** found) {
    *tree = nullptr;
    // Each call starts at the front of the list. Only `used` takes a registry out of the search,
    // so one that failed earlier is tried again on the next call, while each success or
    // kAlreadyInSet leaves one registry fewer and lets the callers' loops end.
    for (Candidate& c : list) {
        if (c.used || kindOfNode(c.node) != kKindRegistryBuffer) continue;
        const uint32_t header = loadRegistryNode(c.node, type, nullptr);
        if (header != ZERN_SUCCESS) {
            // Not of this type: its header is checked again for other types.
            const uint32_t before = getU32(c.node, kPropResult, ZERN_NOT_CHECKED_YET);
            // Only a missing verdict or a type mismatch may be replaced. A registry that failed
            // its signature as one type keeps that code when the search for another type passes
            // over it.
            if (before == ZERN_NOT_CHECKED_YET || before == ZERN_INVALID_REGISTRY_OBJECT_TYPE)
                setResult(c.node, header);
            continue;
        }
        // The copy check comes before verification: the same content is already filed in the set,
        // so no key is needed for it.
        if (duplicates && hashInSection(context, c.node, duplicates)) {
            c.used = true;
            setResult(c.node, ZERN_SUCCESS);
            return kAlreadyInSet;
        }
        if (verifyRegistry(context, c.node, type, source) != ZERN_SUCCESS) continue;
        DTNode* loaded = nullptr;
        // The second load builds the tree. `loaded` starts out null so that the new root is handed
        // over instead of being attached to something.
        uint32_t r = loadRegistryNode(c.node, type, &loaded);
        uint8_t hash[32];
        // hashInSection compares this property, so a tree filed without it could not be recognised
        // when a copy turns up.
        if (r == ZERN_SUCCESS && (contentHash(context, c.node, hash) != ZERN_SUCCESS ||
                                  !setBytes(loaded, kPropRegistryHash, hash, 32)))
            r = ZERN_DATA_PROCESSING_ERROR;
        if (r != ZERN_SUCCESS) {
            if (loaded) dt_free_node(loaded, nullptr);
            // verifyRegistry has already stored success on the node, so the later failure must
            // replace it.
            setResult(c.node, r);
            continue;
        }
        c.used = true;
        *tree = loaded;
        *found = &c;
        return ZERN_SUCCESS;
    }
    // For the callers' loops this is the normal end of the list, not necessarily a failure.
    return ZERN_REGISTRY_NOT_FOUND;
}

// Files a loaded registry tree under `section` as child `identifier`.
bool fileTree(DTNode* section, DTNode* tree, uint32_t kind, uint32_t identifier) {
    // Takes over the tree: on failure it is freed here and the caller must not touch it. Kind and
    // identifier are set before attaching, so that child() can find the tree as the section prefix
    // combined with `identifier`.
    if (!dt_set_kind(tree, nullptr, kind, 0) || !dt_set_identifier(tree, nullptr, identifier) ||
        !dt_attach_node(section, nullptr, tree, 0)) {
        dt_free_node(tree, nullptr);
        return false;
    }
    return true;
}

// Two nodes carry the same properties with equal values.
bool sameProperties(DTNode* a, DTNode* b) {
    auto count = [](DTNode* n) {
        uint32_t k = 0;
        // Counting starts behind the node's own value. That value differs in meaning between a
        // registry entry and a key descriptor, so it stays out of the comparison.
        for (DTProperty* p = dt_node_value(n, nullptr); (p = dt_next_property(p)) != nullptr;) ++k;
        return k;
    };
    // With equal counts it is enough to look up the properties of `a` in `b`; without this test,
    // extra properties of `b` would go unnoticed.
    if (count(a) != count(b)) return false;
    for (DTProperty* p = dt_node_value(a, nullptr); (p = dt_next_property(p)) != nullptr;) {
        DTProperty* q = dt_get_property(b, nullptr, dt_property_id(p));
        if (!q) return false;
        const uint32_t n = dt_get_value(p, nullptr, 0);
        if (dt_get_value(q, nullptr, 0) != n) return false;
        std::vector<uint8_t> x(n), y(n);
        dt_get_value(p, x.data(), n);
        dt_get_value(q, y.data(), n);
        if (x != y) return false;
    }
    return true;
}

// One key descriptor per distinct entry (type and properties) of a
// second-level registry.
void addKeyDescriptors(DTNode* context, DTNode* tree) {
    DTNode* groups = child(context, kSectionKeyGroups);
    if (!groups) groups = dt_create_node(context, nullptr, kSectionKeyGroups, 0, 0);
    if (!groups) return;
    // The group is created at the first new entry, so a registry whose entries are all known
    // leaves no empty group behind.
    DTNode* group = nullptr;
    forChildren(tree, [&](DTNode* entry) {
        const uint32_t type = getU32(entry, kPropObjectType, 0);
        // Entries without a type give no descriptor, so the values objectTypes collects from these
        // descriptors are not 0.
        if (!type) return;
        bool known = false;
        // The search covers the groups of earlier registries and the one being filled, so an entry
        // repeated within this registry is caught as well.
        forChildren(groups, [&](DTNode* g) {
            forChildren(g, [&](DTNode* d) {
                if (!known && getU32(d, 0, 0) == type && sameProperties(d, entry)) known = true;
            });
        });
        if (known) return;
        if (!group) {
            uint32_t n = freeIdentifier(groups, kSectionKeyGroups);
            group = n ? dt_create_node(groups, nullptr, kSectionKeyGroups | n, 0, 0) : nullptr;
            if (!group) return;
        }
        uint32_t n = freeIdentifier(group, kKeyDescriptor);
        // The type becomes the descriptor's own value, where objectTypes reads it through id 0.
        DTNode* d = n ? dt_create_node(group, nullptr, kKeyDescriptor | n, type, 4) : nullptr;
        if (!d) return;
        for (DTProperty* p = dt_node_value(entry, nullptr); (p = dt_next_property(p)) != nullptr;) {
            const uint32_t size = dt_get_value(p, nullptr, 0);
            // At least one byte is allocated, so that an empty property still has a valid address
            // to pass on.
            std::vector<uint8_t> v(size ? size : 1);
            dt_get_value(p, v.data(), size);
            const uint32_t t = DT_TYPE(dt_property_id(p));
            // Strings, binaries and arrays are handed over by address and length, other properties
            // as the number itself.
            if (t == kDTString || t == kDTBinary || DT_IS_ARRAY(dt_property_id(p)))
                dt_add_property(d, nullptr, dt_property_id(p), dt_ptr(v.data()), size);
            else
                dt_add_property(d, nullptr, dt_property_id(p), getU32(entry, dt_property_id(p), 0),
                                0);
        }
    });
}

// The object types to look at: `type` first (when not 0), then the value
// of every key descriptor matching `filters`, each once.
std::vector<uint32_t> objectTypes(DTNode* context, uint32_t type, DTNode* filters) {
    // Stays empty when `type` is 0 and no descriptor matches; prepareTyped and the own-filter step
    // of ZERN_CheckObjects answer that with ZERN_INVALID_OBJECT_TYPE.
    std::vector<uint32_t> types;
    auto add = [&](uint32_t t) {
        for (uint32_t u : types)
            if (u == t) return;
        types.push_back(t);
    };
    if (type) add(type);
    forChildren(child(context, kSectionKeyGroups), [&](DTNode* g) {
        forChildren(g, [&](DTNode* d) {
            if (matchesFilters(d, filters)) add(getU32(d, 0, 0));
        });
    });
    return types;
}

uint32_t typedSectionId(uint32_t type) {
    // The low 16 bits are the identifier part of the id: type 0x0105 gives kSectionTyped | 0x0105.
    return kSectionTyped | (type & 0xFFFF);
}

// Step of the second-level registries: verified with the base registry's
// keys, each added once.
uint32_t prepareSecondLevel(DTNode* context, std::vector<Candidate>& list) {
    // An existing section is reused, so repeated preparations of one context add to the same set.
    DTNode* section = child(context, kSectionSecond);
    if (!section) section = dt_create_node(context, nullptr, kSectionSecond, 0, 0);
    if (!section) return ZERN_DATA_PROCESSING_ERROR;
    KeySource source;
    source.kind = KeySource::kTree;
    // The base registry must already be attached to the context, which is why this step runs after
    // the base step.
    source.node = child(context, kSectionBase);
    source.type = ZERN_TYPE_SECOND_LEVEL_REGISTRY;
    bool added = false;
    uint32_t r;
    for (;;) {
        DTNode* tree = nullptr;
        Candidate* c = nullptr;
        r = findNextRegistry(context, list, ZERN_TYPE_SECOND_LEVEL_REGISTRY, source, section, &tree,
                             &c);
        // A copy has been marked used and successful; the search goes on behind it.
        if (r == kAlreadyInSet) continue;
        if (r != ZERN_SUCCESS) break;
        const uint32_t n = freeIdentifier(section, kSectionSecond);
        if (!n || !fileTree(section, tree, (kSectionSecond >> 16) & 0xFF, n)) {
            setResult(c->node, ZERN_DATA_PROCESSING_ERROR);
            r = ZERN_DATA_PROCESSING_ERROR;
            break;
        }
        // The tree is looked up under its new id. Its entries become descriptors here because
        // prepareTyped derives its object types from them.
        addKeyDescriptors(context, child(section, kSectionSecond | n));
        added = true;
    }
    // An empty section is removed again and the missing second level ends the preparation. A
    // section filled by an earlier call is enough to go on, even if this list adds nothing.
    if (!added && !dt_first_child(section, nullptr, 0)) {
        dt_free_node(section, nullptr);
        return ZERN_REGISTRY_NOT_FOUND;
    }
    // Running out of registries is the expected end of the loop; any other code is a real failure.
    return r == ZERN_REGISTRY_NOT_FOUND ? ZERN_SUCCESS : r;
}

// Step of the typed registries.
uint32_t prepareTyped(DTNode* context, std::vector<Candidate>& list, uint32_t type,
                      DTNode* filters) {
    // Relies on the key descriptors that prepareSecondLevel has added.
    const std::vector<uint32_t> types = objectTypes(context, type, filters);
    if (types.empty()) return ZERN_INVALID_OBJECT_TYPE;
    bool anyAdded = false;
    uint32_t last = ZERN_SUCCESS;
    for (uint32_t t : types) {
        DTNode* section = child(context, typedSectionId(t));
        // Only a section created in this pass may be removed below when it stays empty.
        const bool existed = section != nullptr;
        if (!section) section = dt_create_node(context, nullptr, typedSectionId(t), 0, 0);
        if (!section) return ZERN_DATA_PROCESSING_ERROR;
        KeySource source;
        source.kind = KeySource::kSection;
        // Any second-level registry may supply the key, limited to type `t` and the caller's
        // filters.
        source.node = child(context, kSectionSecond);
        source.type = t;
        source.filters = filters;
        for (;;) {
            DTNode* tree = nullptr;
            Candidate* c = nullptr;
            last = findNextRegistry(context, list, t, source, section, &tree, &c);
            if (last == kAlreadyInSet) continue;
            if (last != ZERN_SUCCESS) break;
            const bool additional = dt_get_property(tree, nullptr, kPropAdditional) != nullptr;
            // Identifier 0 is reserved for the type's base registry; additional ones are numbered
            // from 1. The fixed place is what lets one child() call detect a second base registry.
            uint32_t n = 0;
            if (!additional) {
                // One base registry per type; a copy of it was caught above.
                if (child(section, typedSectionId(0))) {
                    // The registry is already marked used, so the final pass of
                    // ZERN_PrepareRegistrySet leaves this code alone. The break ends the search
                    // for this type only, and the remaining types are still processed.
                    dt_free_node(tree, nullptr);
                    setResult(c->node, ZERN_ANOTHER_BASE_REGISTRY);
                    last = ZERN_ANOTHER_BASE_REGISTRY;
                    break;
                }
            } else {
                n = freeIdentifier(section, kSectionTyped);
                if (!n) {
                    dt_free_node(tree, nullptr);
                    setResult(c->node, ZERN_DATA_PROCESSING_ERROR);
                    last = ZERN_DATA_PROCESSING_ERROR;
                    break;
                }
            }
            if (!fileTree(section, tree, (kSectionTyped >> 16) & 0xFF, n)) {
                setResult(c->node, ZERN_DATA_PROCESSING_ERROR);
                last = ZERN_DATA_PROCESSING_ERROR;
                break;
            }
            anyAdded = true;
        }
        if (!existed && !dt_first_child(section, nullptr, 0)) dt_free_node(section, nullptr);
    }
    // One added registry makes the step a success, even if another type failed; the failures
    // remain visible on their nodes. With nothing added, the outcome of the last type decides.
    return anyAdded || last == ZERN_REGISTRY_NOT_FOUND ? ZERN_SUCCESS : last;
}

// Looks each remaining object up in the registry tree's hashes.
template <typename Work>
void lookUpInRegistry(DTNode* context, DTNode* tree, std::vector<Work>& work) {
    // Hashes come either from one array property or, without it, from the values of the child
    // entries. They are gathered once, before the loop over the objects.
    std::vector<std::vector<uint8_t>> listed;
    DTProperty* array = dt_get_property(tree, nullptr, kPropHashArray);
    if (array) {
        for (uint32_t i = 0, n = dt_array_count(array); i < n; ++i) {
            // The call with a null buffer asks for the element's size, the next one fills it.
            std::vector<uint8_t> e(dt_get_array_items(array, i, nullptr, 0));
            dt_get_array_items(array, i, e.data(), uint32_t(e.size()));
            listed.push_back(std::move(e));
        }
    } else {
        forChildren(tree, [&](DTNode* entry) {
            DTProperty* v = dt_node_value(entry, nullptr);
            std::vector<uint8_t> e(v ? dt_get_value(v, nullptr, 0) : 0);
            if (!e.empty()) dt_get_value(v, e.data(), uint32_t(e.size()));
            listed.push_back(std::move(e));
        });
    }
    for (Work& w : work) {
        // Objects that passed earlier keep their outcome, and excluded ones were settled by their
        // own filter.
        if (w.passed || w.excluded) continue;
        uint8_t hash[32];
        const uint32_t r = contentHash(context, w.object, hash);
        // The hash failure becomes the object's result, but the object is not excluded and may
        // still pass in a later step.
        if (r != ZERN_SUCCESS) {
            w.result = r;
            continue;
        }
        // A 20-byte element is compared with the first 20 bytes of the 32-byte hash. Elements over
        // 32 bytes are skipped because the comparison would run past the hash.
        for (const auto& e : listed) {
            // Compared over the element's length; an empty element lists nothing.
            if (e.empty() || e.size() > 32 || std::memcmp(hash, e.data(), e.size()) != 0) continue;
            w.pass(1);
            break;
        }
    }
}

}  // namespace

namespace zern {

bool matchesFilters(DTNode* entry, DTNode* filters) {
    // No filters means that each entry matches.
    if (!filters) return true;
    bool ok = true;
    // The filters are usually the caller's whole list, so objects, registries, key descriptors and
    // the function table in it are passed over. Any other child is a parameter whose id names the
    // property to compare.
    forChildren(filters, [&](DTNode* parameter) {
        const uint32_t id = dt_node_id(parameter, nullptr);
        const uint32_t kind = kindOf(id);
        if (!ok || isObjectKind(kind) || isRegistryKind(kind) || kind == kKindKeyDescriptor ||
            id == kFunctionTable)
            return;
        DTProperty* mine = dt_get_property(entry, nullptr, id);
        // A property the entry does not carry sets no condition. If a filter names two properties
        // and the entry has only the first, the first alone decides.
        if (!mine) return;
        DTProperty* wanted = dt_node_value(parameter, nullptr);
        const uint32_t n = dt_get_value(wanted, nullptr, 0);
        if (dt_get_value(mine, nullptr, 0) != n) {
            ok = false;
            return;
        }
        std::vector<uint8_t> a(n), b(n);
        dt_get_value(wanted, a.data(), n);
        dt_get_value(mine, b.data(), n);
        ok = a == b;
    });
    return ok;
}

}  // namespace zern

// Runs the base, second-level and typed steps in this order, since each supplies the keys for the
// next, and stops at the first that fails. Outcomes are copied back to the caller's list in either
// case.
uint32_t ZERN_PrepareRegistrySet(DTNode* context, DTNode* list, uint32_t type) {
    if (!hooksReady()) return ZERN_NOT_INITIALIZED;
    if (!context || !list || dt_node_id(context, nullptr) != kContextRoot)
        return ZERN_INVALID_PARAMETER;
    // The working list: the caller's registry nodes with their results kept
    // aside, so that the caller's list changes only when the outcomes are
    // copied back.
    DTNode* copy = dt_copy_node(nullptr, nullptr, list, 0);
    if (!copy) return ZERN_DATA_PROCESSING_ERROR;
    std::vector<Candidate> candidates;
    forChildren(copy, [&](DTNode* c) {
        // The candidates keep list order, which is the order findNextRegistry searches in.
        if (isRegistryKind(kindOfNode(c))) candidates.push_back(Candidate{c});
    });
    if (candidates.empty()) {
        dt_free_node(copy, nullptr);
        return ZERN_OBJECT_NOT_FOUND;
    }
    // Results of an earlier call are cleared, because findNextRegistry keeps a verdict it already
    // finds on a node.
    for (Candidate& c : candidates) setResult(c.node, ZERN_NOT_CHECKED_YET);

    uint32_t r;
    {
        uint32_t keysResult = ZERN_SUCCESS;
        DTNode* first = firstLevelKeys(&keysResult);
        KeySource source;
        // Without first-level keys the search still runs, and a base registry remembered from an
        // earlier preparation can pass.
        source.kind = first ? KeySource::kTree : KeySource::kNone;
        source.node = first;
        source.type = ZERN_TYPE_BASE_REGISTRY;
        DTNode* tree = nullptr;
        Candidate* found = nullptr;
        // No section is given for duplicates, so a base registry already in the set is found again
        // and its second tree dropped below. The list of each call therefore needs a base
        // registry; without one the result is ZERN_REGISTRY_NOT_FOUND and the other steps do not
        // run.
        r = findNextRegistry(context, candidates, ZERN_TYPE_BASE_REGISTRY, source, nullptr, &tree,
                             &found);
        if (first) dt_free_node(first, nullptr);
        if (r == ZERN_SUCCESS) {
            if (child(context, kSectionBase)) {
                dt_free_node(tree, nullptr);  // the set keeps its first base registry
            } else if (!dt_set_kind(tree, nullptr, (kSectionBase >> 16) & 0xFF, 0) ||
                       !dt_attach_node(context, nullptr, tree, 0)) {
                dt_free_node(tree, nullptr);
                setResult(found->node, ZERN_DATA_PROCESSING_ERROR);
                r = ZERN_DATA_PROCESSING_ERROR;
            }
        }
    }
    if (r == ZERN_SUCCESS) r = prepareSecondLevel(context, candidates);
    // The copied list doubles as the filters, so the caller's parameters narrow both the object
    // types and the keys.
    if (r == ZERN_SUCCESS) r = prepareTyped(context, candidates, type, copy);

    // Outcomes back onto the caller's list.
    for (Candidate& c : candidates) {
        const uint32_t result = getU32(c.node, kPropResult, ZERN_NOT_CHECKED_YET);
        // A registry that no step picked up, such as one of a type not asked for or of a file
        // kind, is reported as ZERN_INVALID_OBJECT_TYPE instead of staying unchecked.
        if (!c.used && (result == ZERN_SUCCESS || result == ZERN_NOT_CHECKED_YET ||
                        result == ZERN_INVALID_REGISTRY_OBJECT_TYPE))
            setResult(c.node, ZERN_INVALID_OBJECT_TYPE);
        // Matched by node id: the outcome goes to the first child of the caller's list with that
        // id.
        DTNode* original = child(list, dt_node_id(c.node, nullptr));
        if (!original) continue;
        // A result missing on the copy is removed from the original too, so that no older code
        // stays behind.
        DTProperty* p = dt_get_property(c.node, nullptr, kPropResult);
        if (p)
            setResult(original, getU32(c.node, kPropResult, 0));
        else
            dt_remove_property(original, nullptr, kPropResult);
        // Hashes taken here stand for the caller's registry too.
        uint8_t hash[32];
        if (getBytes(c.node, kPropContentHash, hash, 32))
            setBytes(original, kPropContentHash, hash, 32);
    }
    dt_free_node(copy, nullptr);
    return r;
}

namespace {

// One object of a check and what happened to it.
struct ObjectWork {
    // Shared by all copies of this struct, so pass() on a copy still writes to the caller's node.
    DTNode* object;  // the caller's object
    uint32_t result;
    bool passed = false;
    bool excluded = false;   // failed for good (no object type)
    bool unsigned_ = false;  // no inside-signature block: no key will help

    // The signature type records how the object passed: 1 for a hash listed in a registry, 2 for
    // an inside signature.
    void pass(uint32_t signatureType) {
        passed = true;
        result = ZERN_SUCCESS;
        setBytes(object, kPropSignatureType, &signatureType, 4);
    }
};

void verifyWith(DTNode* context, DTNode* keys, ObjectWork& w) {
    if (w.passed || w.excluded || w.unsigned_) return;
    const uint32_t r = verifyInsideSignature(context, w.object, keys);
    if (r == ZERN_SUCCESS)
        w.pass(2);
    else if (r == ZERN_SIGNATURE_NOT_FOUND)
        w.unsigned_ = true;
    else
        w.result = r;
}

// Verifies the remaining objects with the keys of `source` of `type`.
void verifyRemaining(DTNode* context, DTNode* source, uint32_t type, DTNode* filters,
                     std::vector<ObjectWork>& work) {
    uint32_t r = 0;
    // A missing source or an empty-handed keyList leaves the objects' results unchanged; its code
    // in `r` is not passed on.
    DTNode* keys = source ? keyList(context, source, type, &r, filters) : nullptr;
    if (!keys) return;
    for (ObjectWork& w : work) verifyWith(context, keys, w);
    dt_free_node(keys, nullptr);
}

// Excluded objects count as remaining, so one that failed its own filter keeps ZERN_CheckObjects
// from returning success.
bool anyRemaining(const std::vector<ObjectWork>& work) {
    for (const ObjectWork& w : work)
        if (!w.passed) return true;
    return false;
}

void copyBack(const std::vector<ObjectWork>& work) {
    for (const ObjectWork& w : work) {
        // A passed object is marked by the absence of kPropResult; only the others carry a code.
        if (w.passed)
            dt_remove_property(w.object, nullptr, kPropResult);
        else
            setResult(w.object, w.result);
    }
}

}  // namespace

// Tries the cheaper hash lookup first and inside signatures only for what is left. Needs a context
// filled by ZERN_PrepareRegistrySet to find registries, and writes outcomes straight onto the
// caller's objects.
uint32_t ZERN_CheckObjects(DTNode* context, DTNode* list, uint32_t type) {
    if (!hooksReady()) return ZERN_NOT_INITIALIZED;
    if (!context || !list || dt_node_id(context, nullptr) != kContextRoot)
        return ZERN_INVALID_PARAMETER;
    std::vector<ObjectWork> work;
    forChildren(list, [&](DTNode* c) {
        if (!isObjectKind(kindOfNode(c))) return;
        uint32_t r = getU32(c, kPropResult, ZERN_NOT_CHECKED_YET);
        // ZERN_HASH_NOT_FOUND is the starting code, kept until a step passes the object or finds a
        // more specific failure. An error from an earlier call is kept as the start, but the
        // object is still checked.
        if (r == ZERN_NOT_CHECKED_YET || r == ZERN_SUCCESS) r = ZERN_HASH_NOT_FOUND;
        // Removed up front so that a type left by an earlier check cannot remain on an object that
        // fails now.
        dt_remove_property(c, nullptr, kPropSignatureType);
        work.push_back(ObjectWork{c, r});
    });
    if (work.empty()) return ZERN_OBJECT_NOT_FOUND;
    DTNode* second = child(context, kSectionSecond);

    // Objects with a filter of their own.
    for (ObjectWork& w : work) {
        DTNode* own = child(w.object, kObjectFilter);
        if (!own) continue;
        const std::vector<uint32_t> types = objectTypes(context, 0, own);
        if (types.empty()) {
            w.result = ZERN_INVALID_OBJECT_TYPE;
            w.excluded = true;
            continue;
        }
        // The helpers work on a vector, so the object goes through them alone, as a copy that is
        // written back afterwards.
        std::vector<ObjectWork> one{w};
        for (uint32_t t : types) {
            // For each type the listed hashes come first; the keys of the second-level registries
            // are tried only if those did not pass the object.
            forChildren(child(context, typedSectionId(t)),
                        [&](DTNode* tree) { lookUpInRegistry(context, tree, one); });
            forChildren(second, [&](DTNode* tree) {
                if (!one[0].passed) verifyRemaining(context, tree, t, own, one);
            });
        }
        w = one[0];
        // Keeps the steps for the whole list, which use the list's filters, from passing an object
        // that failed its own.
        w.excluded = !w.passed;  // checked on its own filter only
    }
    copyBack(work);

    // Typed registries.
    for (uint32_t t : objectTypes(context, type, list))
        forChildren(child(context, typedSectionId(t)),
                    [&](DTNode* tree) { lookUpInRegistry(context, tree, work); });
    copyBack(work);

    // Inside signatures: first-level keys, the base registry's, then those of
    // each second-level registry.
    uint32_t keysResult = ZERN_SUCCESS;
    // Excluded objects also lead in here, but verifyWith leaves them untouched.
    if (anyRemaining(work)) {
        DTNode* first = firstLevelKeys(&keysResult);
        if (first) {
            verifyRemaining(context, first, ZERN_TYPE_BASE_REGISTRY, nullptr, work);
            dt_free_node(first, nullptr);
        }
        // A context without a base registry yields a null source, and verifyRemaining then does
        // nothing.
        verifyRemaining(context, child(context, kSectionBase), ZERN_TYPE_SECOND_LEVEL_REGISTRY,
                        nullptr, work);
        forChildren(second, [&](DTNode* tree) {
            // Only these keys are narrowed by the list's parameters; the two calls above pass no
            // filters.
            if (anyRemaining(work)) verifyRemaining(context, tree, 0, list, work);
        });
        copyBack(work);
    }
    if (!anyRemaining(work)) return ZERN_SUCCESS;
    // A failure to obtain the first-level keys is reported ahead of the general code, which refers
    // the caller to the results on the single objects.
    return keysResult != ZERN_SUCCESS ? keysResult : ZERN_ERROR_PROCESSING_LIST;
}
