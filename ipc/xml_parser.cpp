#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "ipc/response.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_sax.h"
#include "ipc/xml_support.h"

namespace ipc {
namespace detail {
namespace {

using xercesc::AttributeList;
using xercesc::SAXParseException;

// Elements of any kind may nest this deep: room for kMaxValueDepth containers
// with their items, the root and a scalar, plus some unknown wrappers.
constexpr int kMaxElementDepth = 2 * kMaxValueDepth + 32;

constexpr char kNoDoctype[] =
    "Response: Bad string to parse (document type declaration not allowed)";

bool equals(const XMLCh* a, const char16_t* b) {
    return xercesc::XMLString::equals(a, b);
}

std::string bad_number(const std::string& text, const char* type) {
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
double parse_double(const std::string& text) {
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

// SAX handler that fills one message at a time: start() readies it for the
// next one.
class RespParserXerces : public xercesc::HandlerBase {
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

    void startElement(const XMLCh* name, AttributeList& attrs) override {
        if (++element_depth_ > kMaxElementDepth)
            throw Exception("Response: Bad string to parse (elements nested too deep)");
        if (builder_) throw Exception("no any subelements in binary allowed");
        if (!root_seen_) {
            start_root(name, attrs);
            return;
        }
        if (equals(name, tag::kBool)) {
            const std::string v = required(attrs, tag::kValue);
            insert_silent(Value(!v.empty() && v[0] == '1'));
        } else if (equals(name, tag::kInt)) {
            insert_silent(Value(parse_integer<int>(required(attrs, tag::kValue), "int")));
        } else if (equals(name, tag::kInt64)) {
            insert_silent(Value(parse_integer<long long>(required(attrs, tag::kValue), "int64")));
        } else if (equals(name, tag::kTimet)) {
            insert_silent(Value(parse_integer<long>(required(attrs, tag::kValue), "timet")));
        } else if (equals(name, tag::kDouble)) {
            insert_silent(Value(parse_double(required(attrs, tag::kValue))));
        } else if (equals(name, tag::kString)) {
            insert_silent(Value(required(attrs, tag::kValue)));
        } else if (equals(name, tag::kBinary)) {
            binary_.clear();
            builder_.emplace(binary_);
        } else if (equals(name, tag::kArray)) {
            open_container(Value(TypeTrait<Value::Array>()));
        } else if (equals(name, tag::kStruct)) {
            open_container(Value(TypeTrait<Value::Struct>()));
        } else if (equals(name, tag::kItem)) {
            std::string key = required(attrs, tag::kName);
            if (contexts_.empty() || !std::holds_alternative<Value*>(contexts_.back()))
                throw Exception("Response: Bad string to parse (misplaced 'item')");
            contexts_.emplace_back(Item{std::move(key), std::get<Value*>(contexts_.back())});
        }
        // Any other element is transparent: what it holds lands in the
        // enclosing context.
    }

    void endElement(const XMLCh* name) override {
        --element_depth_;
        if (equals(name, tag::kStruct) || equals(name, tag::kArray)) {
            --container_depth_;
            pop_context();
        } else if (equals(name, tag::kItem)) {
            pop_context();
        } else if (equals(name, tag::kBinary) && builder_) {
            builder_->finish();
            builder_.reset();
            insert_silent(Value(Binary(std::move(binary_))));
            binary_.clear();
        }
    }

    void characters(const XMLCh* chars, const XMLSize_t length) override {
        if (!builder_) return;
        for (XMLSize_t i = 0; i < length; ++i) {
            // Anything outside ASCII is outside the alphabet too.
            (*builder_)(chars[i] < 0x80 ? static_cast<char>(chars[i]) : '\x80');
        }
    }

    void warning(const SAXParseException&) override {}
    void error(const SAXParseException& e) override {
        throw Exception(from_xml_text(e.getMessage()));
    }
    void fatalError(const SAXParseException& e) override {
        throw Exception(from_xml_text(e.getMessage()));
    }

private:
    struct Item {
        std::string name;
        Value* target;
    };
    using Context = std::variant<Value*, Item>;

    static const XMLCh* find_value(AttributeList& attrs, const char16_t* name) {
        return attrs.getValue(name);
    }

    static std::string required(AttributeList& attrs, const char16_t* name) {
        const XMLCh* v = find_value(attrs, name);
        if (v == nullptr) {
            throw Exception("Response: Bad string to parse (no '" + from_xml_text(name) +
                            "' attribute)");
        }
        return from_xml_text(v);
    }

    void start_root(const XMLCh* name, AttributeList& attrs) {
        if (!equals(name, tag::kIpc))
            throw Exception("Response: Bad string to parse (wrong start tag '" +
                            from_xml_text(name) + "')");
        message_->name = required(attrs, tag::kName);
        message_->error = required(attrs, tag::kError);
        const std::string type = required(attrs, tag::kType);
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

    void insert_silent(Value&& v) { insert(std::move(v)); }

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
};

// One parser with its handler for every message: building a Xerces parser
// costs more than parsing a message of the broker. Used under the lock that
// every parse holds; dropped after a failure, so that a parser left in an odd
// state by a bad document never reads the next one.
struct ReusedParser {
    RespParserXerces handler;
    std::unique_ptr<xercesc::SAXParser> parser =
        make_guarded_sax_parser(handler, handler, handler, [] { throw Exception(kNoDoctype); });
};

// Destroyed with the library's statics (also when a library that links this
// one is unloaded), under the lock, so never in the middle of a parse.
struct KeptParser {
    std::unique_ptr<ReusedParser> parser;
    ~KeptParser() {
        std::lock_guard<std::mutex> lock(GLOB_RSP_MTX_);
        parser.reset();
    }
};

std::unique_ptr<ReusedParser>& reused_parser() {
    static KeptParser kept;
    return kept.parser;
}

}  // namespace

void parse_body(const char* data, std::size_t size, Response& message, bool any_kind) {
    std::unique_ptr<ReusedParser>& kept = reused_parser();
    if (!kept) kept = std::make_unique<ReusedParser>();
    struct DropUnlessDone {
        std::unique_ptr<ReusedParser>& kept;
        bool ok = false;
        ~DropUnlessDone() {
            if (!ok) kept.reset();
        }
    } done{kept};
    kept->handler.start(message, any_kind);
    xercesc::SAXParser* const parser = kept->parser.get();
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(data), size, "fakeid",
                                      false);
    // The declaration names UTF-16 but the bytes are UTF-8.
    source.setEncoding(u"UTF-8");
    try {
        parser->parse(source);
    } catch (const xercesc::XMLException& e) {
        throw Exception(from_xml_text(e.getMessage()));
    } catch (const xercesc::SAXException& e) {
        throw Exception(from_xml_text(e.getMessage()));
    } catch (const xercesc::OutOfMemoryException&) {
        throw std::bad_alloc();
    }
    done.ok = true;
}

}  // namespace detail
}  // namespace ipc
