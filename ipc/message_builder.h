// What the elements of a message body mean: both body parsers (the XML
// library's and the library's own quick reader) hand their elements to one
// MessageBuilder, so that the two fill a message alike and refuse the same
// contents with the same words.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ipc/binary.h"
#include "ipc/exception.h"
#include "ipc/response.h"
#include "ipc/value.h"

namespace ipc {
namespace detail {

// Elements of any kind may nest this deep: room for kMaxValueDepth containers
// with their items, the root and a scalar, plus some unknown wrappers.
inline constexpr int kMaxElementDepth = 2 * kMaxValueDepth + 32;

// The elements of the wire vocabulary; any other element is kOther.
enum class Tag : unsigned char {
    kOther,
    kIpc,
    kBool,
    kInt,
    kInt64,
    kTimet,
    kDouble,
    kString,
    kBinary,
    kArray,
    kStruct,
    kItem,
};

// The attributes the vocabulary reads.
enum class Attr : unsigned char { kValue, kName, kError, kType };

inline const char* attr_text(Attr a) {
    switch (a) {
        case Attr::kValue:
            return "value";
        case Attr::kName:
            return "name";
        case Attr::kError:
            return "error";
        case Attr::kType:
            return "type";
    }
    return "";
}

inline Tag tag_of(std::string_view name) {
    static constexpr std::pair<std::string_view, Tag> kTags[] = {
        {"ipc", Tag::kIpc},       {"bool", Tag::kBool},     {"int", Tag::kInt},
        {"int64", Tag::kInt64},   {"timet", Tag::kTimet},   {"double", Tag::kDouble},
        {"string", Tag::kString}, {"binary", Tag::kBinary}, {"array", Tag::kArray},
        {"struct", Tag::kStruct}, {"item", Tag::kItem},
    };
    for (const auto& [text, tag] : kTags) {
        if (name == text) return tag;
    }
    return Tag::kOther;
}

inline std::string bad_number(const std::string& text, const char* type) {
    return "Response: Bad string to parse (bad " + std::string(type) + " value '" + text + "')";
}

// A whole decimal integer: optional sign, digits, nothing else, in range.
template <class T>
T parse_integer(const std::string& text, const char* type) {
    std::string_view s(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || !(s[0] == '-' || (s[0] >= '0' && s[0] <= '9')))
        throw Exception(bad_number(text, type));
    if (s[0] == '-' && text[0] == '+') throw Exception(bad_number(text, type));
    T v{};
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        throw Exception(bad_number(text, type));
    return v;
}

// A whole finite decimal number in the "C" locale's form, whatever locale the
// process uses; "inf" and "nan" are not numbers here.
inline double parse_double(const std::string& text) {
    std::string_view s(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    std::size_t first = !s.empty() && s[0] == '-' && text[0] != '+' ? 1 : 0;
    if (s.size() <= first || !((s[first] >= '0' && s[first] <= '9') || s[first] == '.'))
        throw Exception(bad_number(text, "double"));
    double v = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size())
        throw Exception(bad_number(text, "double"));
    return v;
}

// Fills one message at a time from the elements of its body: start() readies
// it for the next one. An attribute source `attrs` answers
// `bool find(Attr, std::string& value) const`; `name_text()` gives the
// element's name for the message that refuses a wrong root.
class MessageBuilder {
public:
    void start(Response& message, bool any_kind) {
        message_ = &message;
        any_kind_ = any_kind;
        root_seen_ = false;
        element_depth_ = 0;
        container_depth_ = 0;
        contexts_.clear();
        binary_.clear();
        builder_.reset();
    }

    template <class Attrs, class NameText>
    void start_element(Tag tag, const Attrs& attrs, const NameText& name_text) {
        if (++element_depth_ > kMaxElementDepth)
            throw Exception("Response: Bad string to parse (elements nested too deep)");
        if (builder_) throw Exception("no any subelements in binary allowed");
        if (!root_seen_) {
            start_root(tag, attrs, name_text);
            return;
        }
        switch (tag) {
            case Tag::kBool: {
                const std::string& v = required(attrs, Attr::kValue);
                insert(Value(!v.empty() && v[0] == '1'));
                break;
            }
            case Tag::kInt:
                insert(Value(parse_integer<int>(required(attrs, Attr::kValue), "int")));
                break;
            case Tag::kInt64:
                insert(Value(parse_integer<long long>(required(attrs, Attr::kValue), "int64")));
                break;
            case Tag::kTimet:
                insert(Value(parse_integer<long>(required(attrs, Attr::kValue), "timet")));
                break;
            case Tag::kDouble:
                insert(Value(parse_double(required(attrs, Attr::kValue))));
                break;
            case Tag::kString:
                required(attrs, Attr::kValue);
                insert(Value(std::move(scratch_)));
                break;
            case Tag::kBinary:
                binary_.clear();
                builder_.emplace(binary_);
                break;
            case Tag::kArray:
                open_container(Value(TypeTrait<Value::Array>()));
                break;
            case Tag::kStruct:
                open_container(Value(TypeTrait<Value::Struct>()));
                break;
            case Tag::kItem: {
                required(attrs, Attr::kName);
                if (contexts_.empty() || !std::holds_alternative<Value*>(contexts_.back()))
                    throw Exception("Response: Bad string to parse (misplaced 'item')");
                contexts_.emplace_back(
                    Item{std::move(scratch_), std::get<Value*>(contexts_.back())});
                break;
            }
            case Tag::kIpc:
            case Tag::kOther:
                // Any other element is transparent: what it holds lands in the
                // enclosing context.
                break;
        }
    }

    void end_element(Tag tag) {
        --element_depth_;
        if (tag == Tag::kStruct || tag == Tag::kArray) {
            --container_depth_;
            pop_context();
        } else if (tag == Tag::kItem) {
            pop_context();
        } else if (tag == Tag::kBinary && builder_) {
            builder_->finish();
            builder_.reset();
            insert(Value(Binary(std::move(binary_))));
            binary_.clear();
        }
    }

    // Whether character data is being taken (inside a binary element).
    bool in_binary() const { return builder_.has_value(); }

    // One UTF-16 unit of character data inside a binary element: the unit
    // itself when it is ASCII, else '\x80' (outside the alphabet as well).
    void binary_char(char c) { (*builder_)(c); }

private:
    struct Item {
        std::string name;
        Value* target;
    };
    using Context = std::variant<Value*, Item>;

    // The attribute's value, in scratch_ (moved from by the caller at will).
    template <class Attrs>
    const std::string& required(const Attrs& attrs, Attr which) {
        if (!attrs.find(which, scratch_)) {
            throw Exception("Response: Bad string to parse (no '" + std::string(attr_text(which)) +
                            "' attribute)");
        }
        return scratch_;
    }

    template <class Attrs, class NameText>
    void start_root(Tag tag, const Attrs& attrs, const NameText& name_text) {
        if (tag != Tag::kIpc)
            throw Exception("Response: Bad string to parse (wrong start tag '" + name_text() +
                            "')");
        message_->name = required(attrs, Attr::kName);
        message_->error = required(attrs, Attr::kError);
        const std::string& type = required(attrs, Attr::kType);
        if (type == "event") {
            message_->type = Response::RT_EVENT;
        } else if (type == "answer") {
            message_->type = Response::RT_ANSWER;
        } else if (type == "request" || any_kind_) {
            message_->type = Response::RT_REQUEST;
        } else {
            throw Exception("Invalid type of Response: " + type);
        }
        root_seen_ = true;
    }

    void open_container(Value&& empty) {
        if (++container_depth_ > kMaxValueDepth)
            throw Exception("Response: Bad string to parse (values nested too deep)");
        Value& stored = insert(std::move(empty));
        contexts_.emplace_back(&stored);
    }

    // Adds v to the innermost context and returns the stored value. Pointers
    // on the context stack stay valid: only the innermost container grows.
    Value& insert(Value&& v) {
        if (contexts_.empty()) {
            message_->values.push_back(std::move(v));
            return message_->values.back();
        }
        Context& top = contexts_.back();
        if (Value** container = std::get_if<Value*>(&top))
            return (*container)->insert(std::move(v));
        Item& item = std::get<Item>(top);
        return item.target->insert(std::move(v), item.name);
    }

    void pop_context() {
        if (!contexts_.empty()) contexts_.pop_back();
    }

    Response* message_ = nullptr;
    bool any_kind_ = false;
    bool root_seen_ = false;
    int element_depth_ = 0;
    int container_depth_ = 0;
    std::vector<Context> contexts_;
    std::vector<unsigned char> binary_;
    std::optional<Binary::Builder> builder_;
    std::string scratch_;
};

}  // namespace detail
}  // namespace ipc
