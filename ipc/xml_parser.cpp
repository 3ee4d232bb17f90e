#include <memory>
#include <string_view>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/HandlerBase.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLString.hpp>

#include "ipc/message_builder.h"
#include "ipc/response.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_sax.h"
#include "ipc/xml_support.h"

namespace ipc {
namespace detail {
namespace {

using xercesc::AttributeList;
using xercesc::SAXParseException;

constexpr char kNoDoctype[] =
    "Response: Bad string to parse (document type declaration not allowed)";

const char16_t* xml_attr_name(Attr a) {
    switch (a) {
        case Attr::kValue:
            return tag::kValue;
        case Attr::kName:
            return tag::kName;
        case Attr::kError:
            return tag::kError;
        case Attr::kType:
            return tag::kType;
    }
    return u"";
}

Tag xml_tag_of(const XMLCh* name) {
    char narrow[8];
    std::size_t n = 0;
    for (; name[n] != 0; ++n) {
        if (n == sizeof narrow || name[n] >= 0x80) return Tag::kOther;
        narrow[n] = static_cast<char>(name[n]);
    }
    return tag_of(std::string_view(narrow, n));
}

struct XercesAttrs {
    AttributeList& list;
    bool find(Attr which, std::string& out) const {
        const XMLCh* v = list.getValue(xml_attr_name(which));
        if (v == nullptr) return false;
        out = from_xml_text(v);
        return true;
    }
};

// The XML library's events handed to the message builder.
class RespParserXerces : public xercesc::HandlerBase {
public:
    void start(Response& message, bool any_kind) { builder_.start(message, any_kind); }

    void startElement(const XMLCh* name, AttributeList& attrs) override {
        builder_.start_element(xml_tag_of(name), XercesAttrs{attrs},
                               [name] { return from_xml_text(name); });
    }

    void endElement(const XMLCh* name) override { builder_.end_element(xml_tag_of(name)); }

    void characters(const XMLCh* chars, const XMLSize_t length) override {
        if (!builder_.in_binary()) return;
        for (XMLSize_t i = 0; i < length; ++i) {
            // Anything outside ASCII is outside the alphabet too.
            builder_.binary_char(chars[i] < 0x80 ? static_cast<char>(chars[i]) : '\x80');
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
    MessageBuilder builder_;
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

void parse_body_xml_library(const char* data, std::size_t size, Response& message, bool any_kind) {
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
