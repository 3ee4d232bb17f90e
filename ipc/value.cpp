/*
 * Keeps each value behind a holder object tagged with its type and checks that tag before casting
 * to the held object. Constructors create the holder; held_if() answers null when the tag is not
 * the requested one, and conversions, views, indexing and inserts turn that null into an
 * exception. Copying clones the holder, while moving hands over the pointer and leaves the source
 * empty. The destructor and both assignments give the old holder to release_value_tree(), which
 * frees nested containers in a loop.
 */
#include "ipc/value.h"

#include <utility>

namespace ipc {
namespace {

// Type codes of the "Bad typecast into " texts, as peers and logs know them.
constexpr char kCodeBool[] = "b";
constexpr char kCodeInt[] = "i";
constexpr char kCodeLong[] = "l";
constexpr char kCodeLongLong[] = "x";
constexpr char kCodeDouble[] = "d";
constexpr char kCodeString[] = "Ss";
constexpr char kCodeBinary[] = "N3ipc6BinaryE";
constexpr char kCodeArray[] = "St6vectorIN3ipc5ValueESaIS1_EE";
constexpr char kCodeStruct[] = "St3mapISsN3ipc5ValueESt4lessISsESaISt4pairIKSsS1_EEE";

bool is_container(const Value::Impl* impl) {
    if (impl == nullptr) return false;
    const auto t = impl->my_type();
    return t == Value::VT_ARRAY || t == Value::VT_STRUCT;
}

}  // namespace

Value::VALUE_TYPES Value::Impl::my_type() const {
    return VT_EMPTY;
}

std::unique_ptr<Value::Impl> Value::Impl::clone() const {
    return std::make_unique<Impl>();
}

Value::Impl::~Impl() = default;

// Takes containers apart with an explicit work list, so that destroying a
// value nested thousands deep cannot exhaust the stack.
void release_value_tree(std::unique_ptr<Value::Impl> root) noexcept {
    // A scalar or null root is freed by the parameter itself on return. The children of a node
    // that dies below end up here too, since their destructors call this function again.
    if (!is_container(root.get())) return;
    std::vector<std::unique_ptr<Value::Impl>> pending;
    pending.push_back(std::move(root));
    while (!pending.empty()) {
        std::unique_ptr<Value::Impl> node = std::move(pending.back());
        pending.pop_back();
        // Moving the holder out leaves the child null, so destroying the parent cannot descend
        // into it. For [[1], [2]] the outer array puts two arrays on the list and dies with two
        // empty elements; each inner array then dies with its int still inside.
        auto detach = [&pending](Value& child) {
            if (is_container(child.impl_.get())) pending.push_back(std::move(child.impl_));
        };
        if (node->my_type() == Value::VT_ARRAY) {
            for (Value& child : static_cast<Value::ImplType<Value::Array>&>(*node).value)
                detach(child);
        } else {
            for (auto& member : static_cast<Value::ImplType<Value::Struct>&>(*node).value)
                detach(member.second);
        }
        // node dies here; its children now hold only scalars or nothing.
    }
}

Value::Value(bool v) : impl_(std::make_unique<ImplType<bool>>(v)) {}
Value::Value(int v) : impl_(std::make_unique<ImplType<int>>(v)) {}
// A long is tagged VT_TIMET and printed as a time, so a plain number goes in as int or long long:
// 5L and 5LL give values of different types.
Value::Value(long v) : impl_(std::make_unique<ImplType<long>>(v)) {}
Value::Value(long long v) : impl_(std::make_unique<ImplType<long long>>(v)) {}
Value::Value(double v) : impl_(std::make_unique<ImplType<double>>(v)) {}
Value::Value(const Binary& v) : impl_(std::make_unique<ImplType<Binary>>(v)) {}
Value::Value(Binary&& v) : impl_(std::make_unique<ImplType<Binary>>(std::move(v))) {}
Value::Value(const std::string& v) : impl_(std::make_unique<ImplType<std::string>>(v)) {}
Value::Value(std::string&& v) : impl_(std::make_unique<ImplType<std::string>>(std::move(v))) {}
Value::Value(const Array& v) : impl_(std::make_unique<ImplType<Array>>(v)) {}
Value::Value(Array&& v) : impl_(std::make_unique<ImplType<Array>>(std::move(v))) {}
Value::Value(const Struct& v) : impl_(std::make_unique<ImplType<Struct>>(v)) {}
Value::Value(Struct&& v) : impl_(std::make_unique<ImplType<Struct>>(std::move(v))) {}

Value::Value(const char* v) {
    if (v == nullptr) throw Exception("Value from a null text");
    impl_ = std::make_unique<ImplType<std::string>>(std::string(v));
}

// clone() copies the held vector or map, which runs this constructor for each child, so the two
// trees share nothing.
Value::Value(const Value& other) : impl_(other.impl_ ? other.impl_->clone() : nullptr) {}

Value::Value(Value&& other) noexcept : impl_(std::move(other.impl_)) {}

Value& Value::operator=(const Value& other) {
    if (this != &other) {
        // Cloning precedes any change: if it throws, this value is intact. It also lets other be a
        // child of this value, as in v = v[0], because the old tree is released only after the
        // swap.
        std::unique_ptr<Impl> copy = other.impl_ ? other.impl_->clone() : nullptr;
        std::swap(impl_, copy);
        release_value_tree(std::move(copy));
    }
    return *this;
}

Value& Value::operator=(Value&& other) noexcept {
    if (this != &other) {
        // The old tree must outlive the next line, because other may sit inside it, as in v =
        // std::move(v[0]).
        std::unique_ptr<Impl> old = std::move(impl_);
        impl_ = std::move(other.impl_);
        release_value_tree(std::move(old));
    }
    return *this;
}

Value::~Value() {
    release_value_tree(std::move(impl_));
}

Value::VALUE_TYPES Value::my_type() const {
    return impl_ ? impl_->my_type() : VT_EMPTY;
}

template <class T>
const T* Value::held_if() const {
    // No ValueTypeOf id is VT_EMPTY, so an empty value returns here and impl_ is not null below. A
    // matching id means the holder is an ImplType<T>, which is what makes the static_cast valid.
    if (my_type() != ValueTypeOf<T>::id) return nullptr;
    return &static_cast<const ImplType<T>&>(*impl_).value;
}

template <class T>
T* Value::held_if() {
    if (my_type() != ValueTypeOf<T>::id) return nullptr;
    return &static_cast<ImplType<T>&>(*impl_).value;
}

template <class T>
const T& Value::held(const char* type_code) const {
    const T* v = held_if<T>();
    if (v == nullptr) throw Exception(std::string("Bad typecast into ") + type_code);
    return *v;
}

Value::operator bool() const {
    return held<bool>(kCodeBool);
}
Value::operator int() const {
    return held<int>(kCodeInt);
}
Value::operator long() const {
    return held<long>(kCodeLong);
}
Value::operator long long() const {
    return held<long long>(kCodeLongLong);
}
Value::operator double() const {
    return held<double>(kCodeDouble);
}
Value::operator std::string() const {
    return held<std::string>(kCodeString);
}
Value::operator Binary() const {
    return held<Binary>(kCodeBinary);
}
Value::operator Array() const {
    return held<Array>(kCodeArray);
}

// The reference points into the holder, so it dangles once this value is assigned another one or
// destroyed.
const std::string& Value::as_string() const {
    return held<std::string>(kCodeString);
}
const Binary& Value::as_binary() const {
    return held<Binary>(kCodeBinary);
}
const Value::Array& Value::as_array() const {
    return held<Array>(kCodeArray);
}
const Value::Struct& Value::as_struct() const {
    return held<Struct>(kCodeStruct);
}

const Value& Value::operator[](const std::string& key) const {
    const Struct* s = held_if<Struct>();
    if (s == nullptr) throw Exception("Bad attempt ['" + key + "'] on non Struct value");
    auto it = s->find(key);
    if (it == s->end()) throw Exception("Failed to find key '" + key + "' in Struct");
    return it->second;
}

Value& Value::operator[](const std::string& key) {
    // std::as_const selects the const overload, which does the checks; without it this function
    // would call itself. Casting const away is valid because *this is not const here.
    return const_cast<Value&>(std::as_const(*this)[key]);
}

const Value& Value::operator[](int index) const {
    const Array* a = held_if<Array>();
    if (a == nullptr) throw Exception("Bad attempt [int] on non Array value");
    if (index < 0 || static_cast<std::size_t>(index) >= a->size())
        throw Exception("Array index out of range");
    return (*a)[static_cast<std::size_t>(index)];
}

Value& Value::operator[](int index) {
    return const_cast<Value&>(std::as_const(*this)[index]);
}

bool Value::has_key(const std::string& key) const {
    const Struct* s = held_if<Struct>();
    return s != nullptr && s->count(key) != 0;
}

std::size_t Value::size() const {
    if (const Array* a = held_if<Array>()) return a->size();
    if (const Struct* s = held_if<Struct>()) return s->size();
    throw Exception("Value::size() on non container");
}

Value& Value::insert(const Value& v) {
    // The copy is complete before the array changes, so v may be an element of this same array.
    return insert(Value(v));
}

Value& Value::insert(Value&& v) {
    Array* a = held_if<Array>();
    if (a == nullptr) throw Exception("Failed to insert into non Array");
    // Growth can move the elements to new storage, which invalidates references returned by
    // earlier inserts or lookups.
    a->push_back(std::move(v));
    return a->back();
}

Value& Value::insert(const Value& v, const std::string& key) {
    return insert(Value(v), key);
}

Value& Value::insert(Value&& v, const std::string& key) {
    Struct* s = held_if<Struct>();
    if (s == nullptr) throw Exception("Failed to insert into non Struct");
    // A missing key first gets an empty member, which the assignment then fills; for an existing
    // key the assignment releases the old contents. References to other members stay valid, as map
    // nodes do not move.
    Value& slot = (*s)[key];
    slot = std::move(v);
    return slot;
}

bool operator==(const Value& a, const Value& b) {
    // With the types known to be equal, neither held_if() below can return null. An int 1 and a
    // long long 1 therefore compare unequal.
    if (a.my_type() != b.my_type()) return false;
    switch (a.my_type()) {
        case Value::VT_EMPTY:
            return true;
        case Value::VT_BOOL:
            return *a.held_if<bool>() == *b.held_if<bool>();
        case Value::VT_INT:
            return *a.held_if<int>() == *b.held_if<int>();
        case Value::VT_TIMET:
            return *a.held_if<long>() == *b.held_if<long>();
        case Value::VT_INT64:
            return *a.held_if<long long>() == *b.held_if<long long>();
        case Value::VT_DOUBLE:
            // A NaN is unequal to itself, so a value holding one, or a container with such a value
            // in it, differs from its own copy.
            return *a.held_if<double>() == *b.held_if<double>();
        case Value::VT_BINARY:
            return *a.held_if<Binary>() == *b.held_if<Binary>();
        case Value::VT_STRING:
            return *a.held_if<std::string>() == *b.held_if<std::string>();
        case Value::VT_ARRAY:
            return *a.held_if<Value::Array>() == *b.held_if<Value::Array>();
        case Value::VT_STRUCT:
            return *a.held_if<Value::Struct>() == *b.held_if<Value::Struct>();
    }
    return false;
}

}  // namespace ipc
