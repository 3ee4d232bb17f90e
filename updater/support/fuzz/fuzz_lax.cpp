// Fuzzes the XML pull parser: reads a document element by element as the
// updater's readers do (attributes, children up to a depth limit, end tags),
// and once more skipping every top-level element through its end tag.
#include <cstddef>
#include <cstdint>

#include "support/lax.h"

namespace {

bool walk(LAX::Xml& xml, int depth) {
    LAX::Element element;
    while (xml.readElement(element, 0, nullptr) == 0) {
        LAX::AttributeList attributes;
        element.readAttributes(attributes);
        LAX::attributeValue(attributes, "Name", nullptr);
        if (!element.isSelfClosed() && depth < 32 && !walk(xml, depth + 1)) return false;
        if (xml.readEndTag(element) != 0) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* begin = reinterpret_cast<const char*>(data);
    try {
        LAX::Xml xml(begin, begin + size);
        walk(xml, 0);
    } catch (const LAX::XmlException&) {
    }
    try {
        LAX::Xml xml(begin, begin + size);
        LAX::Element element;
        while (xml.readElement(element, LAX::kWholeElement, nullptr) == 0) {
        }
    } catch (const LAX::XmlException&) {
    }
    return 0;
}
