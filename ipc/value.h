// ipc::Value: the typed value that every broker message carries. A variant
// over nine types (or no value at all); arrays and structs hold further values
// to any depth. Copies are deep and independent. Every misuse (a conversion to
// a type the value does not hold, a member or index that is not there, an
// operation on the wrong kind of value) throws ipc::Exception and leaves the
// value unchanged.
//
// Destroying a value never recurses, however deep it is nested; the writer and
// the printer refuse values nested deeper than kMaxValueDepth containers.
//
// No internal locking: one value is used by one thread at a time.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ipc/binary.h"
#include "ipc/exception.h"

namespace ipc {

// How many arrays and structs may be nested inside each other on the wire. A
// top-level array or struct is at depth 1.
inline constexpr int kMaxValueDepth = 64;

// Tag that makes a Value holding a default-constructed T (an empty array or
// struct, for example): Value(TypeTrait<Value::Struct>()).
template <class T>
struct TypeTrait {};

class Value {
public:
    enum VALUE_TYPES {
        VT_EMPTY = 0,
        VT_BOOL = 1,
        VT_INT = 2,
        VT_TIMET = 3,
        VT_INT64 = 4,
        VT_DOUBLE = 5,
        VT_BINARY = 6,
        VT_STRING = 7,
        VT_ARRAY = 8,
        VT_STRUCT = 9,
    };

    using Array = std::vector<Value>;
    using Struct = std::map<std::string, Value>;

    // The holder of the empty value and base of every typed holder.
    class Impl {
    public:
        virtual VALUE_TYPES my_type() const;
        virtual std::unique_ptr<Impl> clone() const;
        virtual ~Impl();
    };
    template <class T>
    class ImplType;

    // Adaptors for a std::for_each over a struct's members (key order): the
    // first passes each member's value to f, the second its name and value.
    template <class F>
    struct EachStructHelper {
        F& f;
        void operator()(const Struct::value_type& member) const { f(member.second); }
    };
    template <class F>
    struct EachStructHelperBin {
        F& f;
        void operator()(const Struct::value_type& member) const { f(member.first, member.second); }
    };

    Value() noexcept = default;
    Value(bool v);
    Value(int v);
    Value(long v);
    Value(long long v);
    Value(double v);
    Value(const Binary& v);
    Value(Binary&& v);
    Value(const std::string& v);
    Value(std::string&& v);
    // A text literal is a string, not a bool. Throws ipc::Exception for null.
    Value(const char* v);
    Value(const Array& v);
    Value(Array&& v);
    Value(const Struct& v);
    Value(Struct&& v);
    template <class T>
    Value(TypeTrait<T>);

    Value(const Value& other);
    Value(Value&& other) noexcept;
    Value& operator=(const Value& other);
    Value& operator=(Value&& other) noexcept;
    ~Value();

    VALUE_TYPES my_type() const;
    bool is_type(VALUE_TYPES type) const { return my_type() == type; }

    // Typed conversions: the held value when the value holds exactly that
    // type, else ipc::Exception "Bad typecast into <code>". No conversion
    // between types (an int is not read as long long, a bool not as int).
    // Initialise from them (std::string s = v;); assigning to an existing
    // string is ambiguous, use as_string() or a static_cast there.
    operator bool() const;
    operator int() const;
    operator long() const;
    operator long long() const;
    operator double() const;
    operator std::string() const;
    operator Binary() const;
    operator Array() const;

    // Borrowed views with the same type check, for reading without a copy.
    const std::string& as_string() const;
    const Binary& as_binary() const;
    const Array& as_array() const;
    const Struct& as_struct() const;

    // Member of a struct. Throws "Bad attempt ['<key>'] on non Struct value"
    // for a value that is not a struct and "Failed to find key '<key>' in
    // Struct" for a missing key; never creates a member.
    Value& operator[](const std::string& key);
    const Value& operator[](const std::string& key) const;
    Value& operator[](const char* key) { return (*this)[std::string(key)]; }
    const Value& operator[](const char* key) const { return (*this)[std::string(key)]; }

    // Element of an array. Throws "Bad attempt [int] on non Array value" for a
    // value that is not an array and "Array index out of range" for an index
    // outside 0 to size() - 1.
    Value& operator[](int index);
    const Value& operator[](int index) const;

    // Whether a struct has a member named key (false for any other value).
    bool has_key(const std::string& key) const;

    // Elements of an array or members of a struct; any other value throws
    // "Value::size() on non container".
    std::size_t size() const;

    // Appends a copy of v to an array; otherwise "Failed to insert into non
    // Array". Returns the stored element.
    Value& insert(const Value& v);
    Value& insert(Value&& v);
    // Sets the struct member key to a copy of v (replacing one of that name);
    // otherwise "Failed to insert into non Struct". Returns the member.
    Value& insert(const Value& v, const std::string& key);
    Value& insert(Value&& v, const std::string& key);

    // Deep comparison: same type and equal contents.
    friend bool operator==(const Value& a, const Value& b);

private:
    template <class T>
    const T& held(const char* type_code) const;
    template <class T>
    T* held_if();
    template <class T>
    const T* held_if() const;

    // Null stands for the empty value, so that moves need not allocate.
    std::unique_ptr<Impl> impl_;

    friend void release_value_tree(std::unique_ptr<Impl> root) noexcept;
};

template <class T>
struct ValueTypeOf;
template <>
struct ValueTypeOf<bool> {
    static constexpr Value::VALUE_TYPES id = Value::VT_BOOL;
};
template <>
struct ValueTypeOf<int> {
    static constexpr Value::VALUE_TYPES id = Value::VT_INT;
};
template <>
struct ValueTypeOf<long> {
    static constexpr Value::VALUE_TYPES id = Value::VT_TIMET;
};
template <>
struct ValueTypeOf<long long> {
    static constexpr Value::VALUE_TYPES id = Value::VT_INT64;
};
template <>
struct ValueTypeOf<double> {
    static constexpr Value::VALUE_TYPES id = Value::VT_DOUBLE;
};
template <>
struct ValueTypeOf<Binary> {
    static constexpr Value::VALUE_TYPES id = Value::VT_BINARY;
};
template <>
struct ValueTypeOf<std::string> {
    static constexpr Value::VALUE_TYPES id = Value::VT_STRING;
};
template <>
struct ValueTypeOf<Value::Array> {
    static constexpr Value::VALUE_TYPES id = Value::VT_ARRAY;
};
template <>
struct ValueTypeOf<Value::Struct> {
    static constexpr Value::VALUE_TYPES id = Value::VT_STRUCT;
};

template <class T>
class Value::ImplType : public Value::Impl {
public:
    ImplType() = default;
    explicit ImplType(const T& v) : value(v) {}
    explicit ImplType(T&& v) : value(std::move(v)) {}
    VALUE_TYPES my_type() const override { return ValueTypeOf<T>::id; }
    std::unique_ptr<Impl> clone() const override { return std::make_unique<ImplType<T>>(value); }

    T value;
};

template <class T>
Value::Value(TypeTrait<T>) : impl_(std::make_unique<ImplType<T>>()) {}

// Writes the value as indented lines for diagnostics (see value_printer.h).
std::ostream& operator<<(std::ostream& os, const Value& value);

}  // namespace ipc
