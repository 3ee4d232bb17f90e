// The parameter tree: configuration held in memory as a map from names to
// values, where a value is a text, an ordered array of values, or a nested
// map (a section).
//
// The INI reader fills one tree per file; the typed cursor (ParamsIter) reads
// checked values out of it; the install information and the configuration
// records walk and check it. The tree knows nothing of files or value syntax.
//
// Ownership: a map owns its values and an array its elements; nothing is
// shared between containers, and every copy is deep. Pointers returned by
// get() and at() are borrowed: valid until that entry is removed or replaced
// or its container dies. Not thread-safe: one thread uses a tree at a time.
//
// Misuse throws VRPARAM::Error (thrown by value, no base class) and leaves the
// container as it was.
#ifndef QIV_CONFIG_PARAMS_H
#define QIV_CONFIG_PARAMS_H

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace VRPARAM {

// The exception of the tree. Codes:
//   0  the value to copy has a type id other than 0, 2 or 3
//   1  array index out of range
//   2  name not found where it must exist
//   3  name already present where it must be new
struct Error {
    int32_t code;
};

class Params;

// Abstract base of every value. type() tells the kind: 0 text, 2 array,
// 3 nested section (no kind uses 1).
class Value {
public:
    enum : int32_t { kString = 0, kArray = 2, kParams = 3 };

    virtual ~Value() = default;
    // A new, independent, deep copy owned by the caller.
    virtual Value* clone() const = 0;
    int32_t type() const { return type_; }

protected:
    explicit Value(int32_t type) : type_(type) {}
    Value(const Value&) = default;
    Value& operator=(const Value&) = default;

private:
    int32_t type_;
};

// A text (byte string; may hold any bytes).
class StringValue : public Value {
public:
    StringValue() : Value(kString) {}
    explicit StringValue(const char* text) : Value(kString), text_(text ? text : "") {}
    explicit StringValue(std::string text) : Value(kString), text_(std::move(text)) {}
    StringValue(const StringValue& o) = default;
    StringValue& operator=(const StringValue& o) = default;

    StringValue* clone() const override { return new StringValue(*this); }
    void set(const std::string& text) { text_ = text; }
    // NUL-terminated text, valid until the value changes or dies.
    const char* c_str() const { return text_.c_str(); }
    const std::string& str() const { return text_; }

private:
    std::string text_;
};

// An ordered sequence of owned values. A slot may be empty (after resize).
class ArrayValue : public Value {
public:
    ArrayValue() : Value(kArray) {}
    // Clones every element in order; empty slots stay empty.
    ArrayValue(const ArrayValue& o);
    ArrayValue& operator=(const ArrayValue&) = delete;

    ArrayValue* clone() const override { return new ArrayValue(*this); }
    uint32_t size() const { return static_cast<uint32_t>(items_.size()); }
    // The element at index (borrowed; null for an empty slot). Throws Error{1}
    // when index >= size().
    Value* at(uint32_t index) const;
    // Appends a copy of value made by its type id; throws Error{0} for an
    // unknown type id (the array stays unchanged).
    void push_back(const Value& value);
    // Replaces the element at index by a copy of value. Throws Error{1} for an
    // index >= size(), Error{0} for an unknown type id; both leave it in place.
    void set(uint32_t index, const Value& value);
    // Shrinks (destroying the elements cut off) or grows with empty slots.
    void resize(uint32_t count);

private:
    std::vector<std::unique_ptr<Value>> items_;
};

// The map: sorted by byte-wise comparison of the names (case-sensitive).
class Params {
public:
    Params() = default;
    // Deep copy: every value is cloned.
    Params(const Params& o);
    Params& operator=(const Params& o);
    Params(Params&&) noexcept = default;
    Params& operator=(Params&&) noexcept = default;
    virtual ~Params() = default;

    // The value stored under name (borrowed, modifiable in place). Absent:
    // null, or Error{2} when mandatory is set.
    Value* get(const std::string& name, bool mandatory = false) const;
    // Stores a copy of value (made by its type id; other ids throw Error{0})
    // when name is absent. When present: Error{3} with must_be_new set,
    // otherwise nothing changes. The caller keeps its value.
    void add(const std::string& name, const Value& value, bool must_be_new = false);
    // Removes and destroys the entry. Absent: Error{2} with must_exist set,
    // otherwise nothing.
    void remove(const std::string& name, bool must_exist = false);
    bool contains(const std::string& name) const { return map_.count(name) != 0; }
    // Appends every name, in map order, to the caller's list (not cleared).
    void names(std::list<std::string>& out) const;
    void names(std::vector<std::string>& out) const;
    // Merges other into this map: texts and arrays of other replace what this
    // map holds under their names; a nested section of other is merged entry
    // by entry into this map's section of the same name (or copied whole when
    // this map has none). Names only in this map stay. other is unchanged.
    void merge(const Params& other);

    bool empty() const { return map_.empty(); }
    std::size_t size() const { return map_.size(); }

private:
    std::map<std::string, std::unique_ptr<Value>> map_;
};

// A nested section: holds one map by value.
class ParamsValue : public Value {
public:
    ParamsValue() : Value(kParams) {}
    explicit ParamsValue(const Params& p) : Value(kParams), params_(p) {}
    ParamsValue(const ParamsValue& o) = default;
    ParamsValue& operator=(const ParamsValue&) = delete;

    ParamsValue* clone() const override { return new ParamsValue(*this); }
    // The nested map (borrowed, modifiable in place).
    Params& params() { return params_; }
    const Params& params() const { return params_; }

private:
    Params params_;
};

// A copy of value made according to its type id (0 text, 2 array, 3 nested
// section); any other id throws Error{0}.
std::unique_ptr<Value> copy_by_type(const Value& value);

}  // namespace VRPARAM

#endif  // QIV_CONFIG_PARAMS_H
