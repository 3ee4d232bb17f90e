#include <charconv>
#include <memory>

#include <xercesc/dom/DOM.hpp>
#include <xercesc/util/XMLString.hpp>

#include "ipc/response.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_support.h"

namespace ipc {
namespace detail {
namespace {

using xercesc::DOMDocument;
using xercesc::DOMElement;

struct Releaser {
    template <class T>
    void operator()(T* p) const {
        p->release();
    }
};

std::u16string ascii_to_xml(const char* begin, const char* end) {
    return std::u16string(begin, end);
}

template <class T>
std::u16string number_text(T v) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return ascii_to_xml(buf, r.ptr);
}

// Like printf's %.16g in the "C" locale, whatever locale the process uses.
std::u16string double_text(double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 16);
    return ascii_to_xml(buf, r.ptr);
}

const char16_t* kind_text(Response::RESPONSE_TYPE t) {
    switch (t) {
        case Response::RT_REQUEST:
            return tag::kRequest;
        case Response::RT_EVENT:
            return tag::kEvent;
        case Response::RT_ANSWER:
            return tag::kAnswer;
    }
    throw Exception("Invalid type of Response");
}

// Creates the element of one value under parent. Containers recurse, at most
// kMaxValueDepth levels deep.
class CreateHelperXerces {
public:
    CreateHelperXerces(DOMElement* parent, DOMDocument* doc, int depth)
        : parent_(parent), doc_(doc), depth_(depth) {}

    void operator()(const Value& v) const {
        switch (v.my_type()) {
            case Value::VT_EMPTY:
                return;
            case Value::VT_BOOL:
                scalar(tag::kBool, static_cast<bool>(v) ? u"1" : u"0");
                return;
            case Value::VT_INT:
                scalar(tag::kInt, number_text(static_cast<int>(v)).c_str());
                return;
            case Value::VT_TIMET:
                scalar(tag::kTimet, number_text(static_cast<long>(v)).c_str());
                return;
            case Value::VT_INT64:
                scalar(tag::kInt64, number_text(static_cast<long long>(v)).c_str());
                return;
            case Value::VT_DOUBLE:
                scalar(tag::kDouble, double_text(static_cast<double>(v)).c_str());
                return;
            case Value::VT_STRING:
                scalar(tag::kString, to_xml_text(v.as_string()).c_str());
                return;
            case Value::VT_BINARY: {
                std::string text;
                v.as_binary().base64(text);
                DOMElement* e = doc_->createElement(tag::kBinary);
                e->appendChild(doc_->createTextNode(
                    ascii_to_xml(text.data(), text.data() + text.size()).c_str()));
                parent_->appendChild(e);
                return;
            }
            case Value::VT_ARRAY: {
                DOMElement* e = container(tag::kArray);
                const CreateHelperXerces inner(e, doc_, depth_ + 1);
                for (const Value& element : v.as_array()) inner(element);
                return;
            }
            case Value::VT_STRUCT: {
                DOMElement* e = container(tag::kStruct);
                for (const auto& [key, member] : v.as_struct()) {
                    DOMElement* item = doc_->createElement(tag::kItem);
                    item->setAttribute(tag::kName, to_xml_text(key).c_str());
                    CreateHelperXerces(item, doc_, depth_ + 1)(member);
                    e->appendChild(item);
                }
                return;
            }
        }
    }

private:
    void scalar(const char16_t* name, const char16_t* value) const {
        DOMElement* e = doc_->createElement(name);
        e->setAttribute(tag::kValue, value);
        parent_->appendChild(e);
    }

    DOMElement* container(const char16_t* name) const {
        if (depth_ >= kMaxValueDepth) throw Exception("Value nested too deep to write");
        DOMElement* e = doc_->createElement(name);
        parent_->appendChild(e);
        return e;
    }

    DOMElement* parent_;
    DOMDocument* doc_;
    int depth_;  // containers around the values written here
};

}  // namespace

void write_body(const Response& message, std::string& out) {
    xercesc::DOMImplementation* impl =
        xercesc::DOMImplementationRegistry::getDOMImplementation(u"Core");
    if (impl == nullptr) throw Exception("XML library has no DOM implementation");
    std::unique_ptr<DOMDocument, Releaser> doc(impl->createDocument());
    DOMElement* root = doc->createElement(tag::kIpc);
    root->setAttribute(tag::kError, to_xml_text(message.error).c_str());
    root->setAttribute(tag::kName, to_xml_text(message.name).c_str());
    root->setAttribute(tag::kType, kind_text(message.type));
    doc->appendChild(root);

    const CreateHelperXerces top(root, doc.get(), 0);
    for (const Value& v : message.values) top(v);

    std::unique_ptr<xercesc::DOMLSSerializer, Releaser> writer(impl->createLSSerializer());
    XMLCh* text = writer->writeToString(doc.get());
    if (text == nullptr) throw Exception("Failed to serialise the message");
    try {
        out = from_xml_text(text);
    } catch (...) {
        xercesc::XMLString::release(&text);
        throw;
    }
    xercesc::XMLString::release(&text);
}

}  // namespace detail
}  // namespace ipc
