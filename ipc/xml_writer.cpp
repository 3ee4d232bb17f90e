// The body of a message, written straight into the output text. The bytes are
// those the XML library's DOM serialiser wrote for the same message (the
// declaration naming UTF-16 though the bytes are UTF-8, attributes in the
// order error, name, type, empty elements closed with "/>"), without building
// a document: a message of the broker is written many thousand times a
// second.
#include <charconv>
#include <string_view>

#include "ipc/response.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_support.h"

namespace ipc {
namespace detail {
namespace {

constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-16" standalone="no" ?>)";

// Bytes that go into an attribute value as they are: printable ASCII but
// the three the value must escape.
bool plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '&' && c != '<' && c != '"';
}

void escape_into(std::string& out, std::string_view text) {
    for (const char ch : text) {
        switch (ch) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\t':
                out += "&#x9;";
                break;
            case '\n':
                out += "&#xA;";
                break;
            case '\r':
                out += "&#xD;";
                break;
            default:
                out.push_back(ch);
        }
    }
}

// An attribute value: what cannot be carried becomes U+FFFD (as the text
// conversions of the library do), markup and line ends are escaped.
void attribute_into(std::string& out, std::string_view text) {
    bool simple = true;
    for (const char ch : text) {
        if (!plain(static_cast<unsigned char>(ch))) {
            simple = false;
            break;
        }
    }
    if (simple) {
        out += text;
        return;
    }
    const std::u16string wide = to_xml_text(text);
    escape_into(out, from_xml_text(wide.data(), wide.size()));
}

template <class T>
void number_into(std::string& out, T v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Like printf's %.16g in the "C" locale, whatever locale the process uses.
void double_into(std::string& out, double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
    out.append(buf, r.ptr);
}

std::string_view kind_text(Response::RESPONSE_TYPE t) {
    switch (t) {
        case Response::RT_REQUEST:
            return "request";
        case Response::RT_EVENT:
            return "event";
        case Response::RT_ANSWER:
            return "answer";
    }
    throw Exception("Invalid type of Response");
}

class Writer {
public:
    explicit Writer(std::string& out) : out_(out) {}

    // One value, `depth` containers deep. Containers recurse at most
    // kMaxValueDepth levels deep.
    void value(const Value& v, int depth) {
        switch (v.my_type()) {
            case Value::VT_EMPTY:
                return;
            case Value::VT_BOOL:
                out_ += static_cast<bool>(v) ? R"(<bool value="1"/>)" : R"(<bool value="0"/>)";
                return;
            case Value::VT_INT:
                out_ += R"(<int value=")";
                number_into(out_, static_cast<int>(v));
                out_ += "\"/>";
                return;
            case Value::VT_TIMET:
                out_ += R"(<timet value=")";
                number_into(out_, static_cast<long>(v));
                out_ += "\"/>";
                return;
            case Value::VT_INT64:
                out_ += R"(<int64 value=")";
                number_into(out_, static_cast<long long>(v));
                out_ += "\"/>";
                return;
            case Value::VT_DOUBLE:
                out_ += R"(<double value=")";
                double_into(out_, static_cast<double>(v));
                out_ += "\"/>";
                return;
            case Value::VT_STRING:
                out_ += R"(<string value=")";
                attribute_into(out_, v.as_string());
                out_ += "\"/>";
                return;
            case Value::VT_BINARY: {
                // Base64 text needs no escaping.
                out_ += "<binary>";
                v.as_binary().base64(out_);
                out_ += "</binary>";
                return;
            }
            case Value::VT_ARRAY: {
                check_depth(depth);
                const Value::Array& items = v.as_array();
                if (items.empty()) {
                    out_ += "<array/>";
                    return;
                }
                out_ += "<array>";
                for (const Value& element : items) value(element, depth + 1);
                out_ += "</array>";
                return;
            }
            case Value::VT_STRUCT: {
                check_depth(depth);
                const Value::Struct& members = v.as_struct();
                if (members.empty()) {
                    out_ += "<struct/>";
                    return;
                }
                out_ += "<struct>";
                for (const auto& [key, member] : members) {
                    out_ += R"(<item name=")";
                    attribute_into(out_, key);
                    out_ += "\"";
                    const std::size_t open = out_.size();
                    out_ += ">";
                    value(member, depth + 1);
                    if (out_.size() == open + 1) {
                        out_.back() = '/';
                        out_ += ">";
                    } else {
                        out_ += "</item>";
                    }
                }
                out_ += "</struct>";
                return;
            }
        }
    }

private:
    static void check_depth(int depth) {
        if (depth >= kMaxValueDepth) throw Exception("Value nested too deep to write");
    }

    std::string& out_;
};

}  // namespace

void write_body(const Response& message, std::string& out) {
    std::string body;
    body.reserve(256);
    body += kDeclaration;
    body += R"(<ipc error=")";
    attribute_into(body, message.error);
    body += R"(" name=")";
    attribute_into(body, message.name);
    body += R"(" type=")";
    body += kind_text(message.type);
    body += "\"";
    const std::size_t open = body.size();
    body += ">";
    Writer writer(body);
    for (const Value& v : message.values) writer.value(v, 0);
    if (body.size() == open + 1) {
        body.back() = '/';
        body += ">";
    } else {
        body += "</ipc>";
    }
    out = std::move(body);
}

}  // namespace detail
}  // namespace ipc
