// The library's own reader of message bodies: the broker reads tens of
// thousands a second, and the XML library spent most of its time on them.
//
// It reads only what it can read exactly as the XML library does, and gives
// up on the rest: comments, processing instructions, CDATA sections and
// document types; names outside ASCII letters, digits, '_', '.' and '-';
// C1 controls, DEL, U+FFFE and U+FFFF (whether written or referred to);
// carriage returns in attribute values and in the text of a binary element
// (where the XML library folds line ends); any document that is not
// well-formed. Nothing here produces an error of its own: a body it gives up
// on goes to the XML library, whose answer stands.
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ipc/message_builder.h"
#include "ipc/response.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_support.h"

namespace ipc {
namespace detail {
namespace {

// More attributes than this on one element: left to the XML library.
constexpr std::size_t kMaxAttributes = 16;

bool is_space(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool is_name_start(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool is_name_char(unsigned char c) {
    return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

// A character this reader takes, written out or referred to.
bool taken(char32_t c) {
    if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
    if (c >= 0x7F && c <= 0x9F) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    if (c == 0xFFFE || c == 0xFFFF) return false;
    return c <= 0x10FFFF;
}

class QuickReader {
public:
    // Reads the body into message (fresh: no values, as the parse left it).
    // False when the body is not one this reader takes.
    bool read(const char* data, std::size_t size, Response& message, bool any_kind) {
        p_ = reinterpret_cast<const unsigned char*>(data);
        end_ = p_ + size;
        open_.clear();
        if (literal("<?xml") && !declaration()) return false;
        skip_spaces();
        if (!at('<')) return false;
        builder_.start(message, any_kind);
        do {
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == '<') {
                ++p_;
                if (!(at('/') ? end_tag() : start_tag())) return false;
            } else if (c == '&') {
                ++p_;
                char32_t ref = 0;
                if (!reference(ref)) return false;
                if (builder_.in_binary()) binary_char(ref);
            } else if (c >= 0x80) {
                char32_t u = 0;
                if (!utf8(u)) return false;
                if (builder_.in_binary()) binary_char(u);
            } else {
                if (!taken(c)) return false;
                if (c == '\r' && builder_.in_binary()) return false;
                if (c == ']' && end_ - p_ >= 3 && p_[1] == ']' && p_[2] == '>') return false;
                if (builder_.in_binary()) builder_.binary_char(static_cast<char>(c));
                ++p_;
            }
        } while (!open_.empty());
        skip_spaces();
        return p_ == end_;
    }

private:
    struct Attribute {
        std::string_view name;
        std::string value;
    };

    // The builder's view of the current element's attributes.
    struct Attributes {
        const QuickReader& reader;
        bool find(Attr which, std::string& out) const {
            const std::string_view wanted = attr_text(which);
            for (std::size_t i = 0; i < reader.attr_count_; ++i) {
                if (reader.attrs_[i].name == wanted) {
                    out.assign(reader.attrs_[i].value);
                    return true;
                }
            }
            return false;
        }
    };

    struct Open {
        std::string_view name;
        Tag tag;
    };

    bool at(char c) const { return p_ != end_ && *p_ == static_cast<unsigned char>(c); }

    bool literal(std::string_view text) {
        if (static_cast<std::size_t>(end_ - p_) < text.size() ||
            std::memcmp(p_, text.data(), text.size()) != 0)
            return false;
        p_ += text.size();
        return true;
    }

    bool skip_spaces() {
        const unsigned char* from = p_;
        while (p_ != end_ && is_space(*p_)) ++p_;
        return p_ != from;
    }

    bool name(std::string_view& out) {
        const unsigned char* from = p_;
        if (p_ == end_ || !is_name_start(*p_)) return false;
        while (p_ != end_ && is_name_char(*p_)) ++p_;
        out = std::string_view(reinterpret_cast<const char*>(from), p_ - from);
        return true;
    }

    bool equals_sign() {
        skip_spaces();
        if (!at('=')) return false;
        ++p_;
        skip_spaces();
        return true;
    }

    // A quoted text without references, for the declaration.
    bool quoted(std::string_view& out) {
        if (!at('"') && !at('\'')) return false;
        const unsigned char quote = *p_++;
        const unsigned char* from = p_;
        while (p_ != end_ && *p_ != quote) ++p_;
        if (p_ == end_) return false;
        out = std::string_view(reinterpret_cast<const char*>(from), p_ - from);
        ++p_;
        return true;
    }

    // After "<?xml": the rest of the declaration, in the one order XML allows.
    bool declaration() {
        std::string_view v;
        if (!skip_spaces() || !literal("version") || !equals_sign() || !quoted(v) || v != "1.0")
            return false;
        bool space = skip_spaces();
        if (space && literal("encoding")) {
            if (!equals_sign() || !quoted(v)) return false;
            if (v != "UTF-8" && v != "UTF-16" && v != "utf-8" && v != "utf-16") return false;
            space = skip_spaces();
        }
        if (space && literal("standalone")) {
            if (!equals_sign() || !quoted(v) || (v != "yes" && v != "no")) return false;
            skip_spaces();
        }
        return literal("?>");
    }

    // After '&': one of the five predefined entities or a character
    // reference of at most seven digits.
    bool reference(char32_t& out) {
        static constexpr std::pair<std::string_view, char> kEntities[] = {
            {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"quot;", '"'}, {"apos;", '\''}};
        for (const auto& [text, c] : kEntities) {
            if (literal(text)) {
                out = static_cast<unsigned char>(c);
                return true;
            }
        }
        if (!at('#')) return false;
        ++p_;
        const bool hex = at('x');
        if (hex) ++p_;
        char32_t v = 0;
        int digits = 0;
        for (; p_ != end_ && *p_ != ';'; ++p_, ++digits) {
            const unsigned char c = *p_;
            int d = -1;
            if (c >= '0' && c <= '9') {
                d = c - '0';
            } else if (hex && c >= 'a' && c <= 'f') {
                d = c - 'a' + 10;
            } else if (hex && c >= 'A' && c <= 'F') {
                d = c - 'A' + 10;
            }
            if (d < 0 || digits == 7) return false;
            v = v * (hex ? 16 : 10) + static_cast<char32_t>(d);
        }
        if (p_ == end_ || digits == 0 || !taken(v)) return false;
        ++p_;
        out = v;
        return true;
    }

    // At a byte from 0x80: one whole, shortest UTF-8 sequence of a character
    // this reader takes.
    bool utf8(char32_t& out) {
        char32_t c = 0;
        const std::size_t len = detail::decode_utf8(reinterpret_cast<const unsigned char*>(p_),
                                                    static_cast<std::size_t>(end_ - p_), &c);
        if (len == 0) return false;
        if (!taken(c)) return false;
        p_ += len;
        out = c;
        return true;
    }

    // A character of a binary element's text as the XML library hands it
    // over: UTF-16 units, those outside ASCII outside the alphabet.
    void binary_char(char32_t c) {
        if (c < 0x80) {
            builder_.binary_char(static_cast<char>(c));
            return;
        }
        builder_.binary_char('\x80');
        if (c >= 0x10000) builder_.binary_char('\x80');
    }

    bool attribute_value(std::string& out) {
        if (!at('"') && !at('\'')) return false;
        const unsigned char quote = *p_++;
        out.clear();
        const unsigned char* run = p_;
        for (;;) {
            if (p_ == end_) return false;
            const unsigned char c = *p_;
            if (c == quote) {
                out.append(reinterpret_cast<const char*>(run), p_ - run);
                ++p_;
                return true;
            }
            if (c >= 0x20 && c < 0x7F && c != '<' && c != '&') {
                ++p_;
                continue;
            }
            out.append(reinterpret_cast<const char*>(run), p_ - run);
            if (c == '&') {
                ++p_;
                char32_t ref = 0;
                if (!reference(ref)) return false;
                append_utf8(out, ref);
            } else if (c == '\t' || c == '\n') {
                // An attribute value's white space is a blank.
                out.push_back(' ');
                ++p_;
            } else if (c >= 0x80) {
                const unsigned char* from = p_;
                char32_t u = 0;
                if (!utf8(u)) return false;
                out.append(reinterpret_cast<const char*>(from), p_ - from);
            } else {
                return false;
            }
            run = p_;
        }
    }

    // After '<'.
    bool start_tag() {
        std::string_view element;
        if (!name(element)) return false;
        attr_count_ = 0;
        bool empty = false;
        for (;;) {
            const bool space = skip_spaces();
            if (at('>')) {
                ++p_;
                break;
            }
            if (at('/')) {
                ++p_;
                if (!at('>')) return false;
                ++p_;
                empty = true;
                break;
            }
            std::string_view attribute;
            if (!space || !name(attribute) || !equals_sign()) return false;
            for (std::size_t i = 0; i < attr_count_; ++i) {
                if (attrs_[i].name == attribute) return false;
            }
            if (attr_count_ == kMaxAttributes) return false;
            if (attr_count_ == attrs_.size()) attrs_.emplace_back();
            Attribute& a = attrs_[attr_count_];
            a.name = attribute;
            if (!attribute_value(a.value)) return false;
            ++attr_count_;
        }
        const Tag tag = tag_of(element);
        open_.push_back(Open{element, tag});
        builder_.start_element(tag, Attributes{*this}, [element] { return std::string(element); });
        if (empty) return close();
        return true;
    }

    // At the '/' of "</".
    bool end_tag() {
        ++p_;
        std::string_view element;
        if (!name(element)) return false;
        skip_spaces();
        if (!at('>')) return false;
        ++p_;
        if (open_.empty() || open_.back().name != element) return false;
        return close();
    }

    bool close() {
        const Tag tag = open_.back().tag;
        open_.pop_back();
        builder_.end_element(tag);
        return true;
    }

    const unsigned char* p_ = nullptr;
    const unsigned char* end_ = nullptr;
    MessageBuilder builder_;
    std::vector<Attribute> attrs_;
    std::size_t attr_count_ = 0;
    std::vector<Open> open_;
};

}  // namespace

bool parse_body_quick(const char* data, std::size_t size, Response& message, bool any_kind) {
    // Read into a message of its own, so that the caller's is untouched when
    // the body is not taken.
    struct State {
        QuickReader reader;
        Response scratch;
    };
    thread_local State state;
    Response& scratch = state.scratch;
    scratch.values.clear();
    bool done = false;
    try {
        done = state.reader.read(data, size, scratch, any_kind);
    } catch (const std::exception&) {
        done = false;
    }
    if (!done) return false;
    message.type = scratch.type;
    message.name.swap(scratch.name);
    message.error.swap(scratch.error);
    if (message.values.empty()) {
        message.values.swap(scratch.values);
    } else {
        for (Value& v : scratch.values) message.values.push_back(std::move(v));
    }
    return true;
}

}  // namespace detail
}  // namespace ipc
