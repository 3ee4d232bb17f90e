/*
 * Copies, edits and merges the in-memory parameter tree. Values enter a container through
 * copy_by_type, which picks the concrete class from the type id, while the copy constructors
 * duplicate stored values through clone(). Copying a section copies its map, which clones the
 * values inside it, and so on down to the texts. Where a value is replaced, its successor is built
 * first, so a throw while copying leaves the old one in place.
 */
#include "config/params.h"

namespace VRPARAM {

// The casts are unchecked: they rely on each class handing its own id to the Value constructor.
std::unique_ptr<Value> copy_by_type(const Value& value) {
    switch (value.type()) {
        case Value::kString:
            return std::make_unique<StringValue>(static_cast<const StringValue&>(value));
        case Value::kArray:
            return std::make_unique<ArrayValue>(static_cast<const ArrayValue&>(value));
        case Value::kParams:
            return std::make_unique<ParamsValue>(static_cast<const ParamsValue&>(value));
        default:
            throw Error{0};
    }
}

ArrayValue::ArrayValue(const ArrayValue& o) : Value(kArray) {
    items_.reserve(o.items_.size());
    // A slot left empty by resize() has no object to clone, so it is carried over as null.
    for (const auto& item : o.items_) items_.emplace_back(item ? item->clone() : nullptr);
}

Value* ArrayValue::at(uint32_t index) const {
    if (index >= items_.size()) throw Error{1};
    return items_[index].get();
}

void ArrayValue::push_back(const Value& value) {
    items_.push_back(copy_by_type(value));
}

void ArrayValue::set(uint32_t index, const Value& value) {
    if (index >= items_.size()) throw Error{1};
    // The copy is finished before the old element is destroyed, so value may even be that element.
    items_[index] = copy_by_type(value);
}

void ArrayValue::resize(uint32_t count) {
    items_.resize(count);
}

Params::Params(const Params& o) {
    // The source is already sorted, so each entry belongs at the end and the hint spares a search.
    for (const auto& [name, value] : o.map_) map_.emplace_hint(map_.end(), name, value->clone());
}

Params& Params::operator=(const Params& o) {
    if (this != &o) {
        // If a clone throws here the swap is never reached. After the swap the former values die
        // with copy.
        Params copy(o);
        map_.swap(copy.map_);
    }
    return *this;
}

Value* Params::get(const std::string& name, bool mandatory) const {
    auto it = map_.find(name);
    if (it == map_.end()) {
        if (mandatory) throw Error{2};
        return nullptr;
    }
    return it->second.get();
}

void Params::add(const std::string& name, const Value& value, bool must_be_new) {
    if (map_.count(name)) {
        if (must_be_new) throw Error{3};
        return;
    }
    map_.emplace(name, copy_by_type(value));
}

void Params::remove(const std::string& name, bool must_exist) {
    auto it = map_.find(name);
    if (it == map_.end()) {
        if (must_exist) throw Error{2};
        return;
    }
    map_.erase(it);
}

void Params::names(std::list<std::string>& out) const {
    for (const auto& entry : map_) out.push_back(entry.first);
}

void Params::names(std::vector<std::string>& out) const {
    for (const auto& entry : map_) out.push_back(entry.first);
}

void Params::merge(const Params& other) {
    for (const auto& [name, source] : other.map_) {
        auto dest = map_.find(name);
        if (dest != map_.end() && source->type() == Value::kParams) {
            if (dest->second->type() == Value::kParams) {
                // Both sides are sections, so they are merged in place: {a=1, b=2} merged with
                // {b=3} becomes {a=1, b=3}. The section object itself survives, and borrowed
                // pointers to it stay valid.
                static_cast<ParamsValue&>(*dest->second)
                    .params()
                    .merge(static_cast<const ParamsValue&>(*source).params());
                continue;
            }
            // A section offered where this map holds a text or an array
            // (only "a:b" section names colliding with a key make this):
            // the section replaces the value, as any other kind would.
        }
        // Copy first, so a failed copy leaves the destination as it was.
        std::unique_ptr<Value> copy = copy_by_type(*source);
        if (dest != map_.end())
            dest->second = std::move(copy);
        else
            map_.emplace(name, std::move(copy));
    }
}

}  // namespace VRPARAM
