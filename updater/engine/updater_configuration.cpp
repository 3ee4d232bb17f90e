/*
 * Walks the configuration XML recursively and copies the primary index's location into the
 * caller's record. parseElement reads the elements of one level and reports each to elementStart
 * and elementEnd, which track the parent names and the depth inside skipped elements. Those
 * handlers signal bad content by throwing, and parseElement turns that into a trace line and
 * false. Values go straight into the record, so it may be partly filled when the parse fails.
 */
#include "engine/updater_configuration.h"

#include <stdexcept>
#include <string>

namespace VRUPD {

namespace {

const STRING kSettingsSection = "UpdaterSettingsSection";
const STRING kFileDescription = "UpdateFileDescription";
const STRING kFileNameAttribute = "Filename";
const STRING kRelativeUrlAttribute = "RelativeSrvPath";
const STRING kLocalPathAttribute = "LocalPath";

// Levels of nested elements the reader walks.
constexpr int kMaxDepth = 20;

}  // namespace

bool UpdaterConfigurationReader::parseElement(LAX::Xml& xml, int depth) {
    // Starting at 0, calls with depth 0 to 19 pass and depth 20 is refused, which bounds the
    // recursion. A self-closed element makes no call and so uses no level.
    if (depth + 1 > kMaxDepth) {
        if (log_) log_->print("Configuration XML file parse error: recursive guard check failed");
        return false;
    }
    try {
        for (;;) {
            LAX::Element element;
            // A nonzero answer ends this level successfully, even if no element was read.
            if (xml.readElement(element, 0, nullptr) != 0) return true;
            LAX::AttributeList attributes;
            element.readAttributes(attributes);
            elementStart(STRING(std::string(element.name, element.nameLength)), attributes);
            if (!element.isSelfClosed() && !parseElement(xml, depth + 1)) return false;
            elementEnd();
            xml.readEndTag(element);
        }
    } catch (const LAX::XmlException& e) {
        if (log_) log_->print("Configuration XML file parse exception: '%s'", e.what());
    } catch (const std::exception& e) {
        if (log_) log_->print("Configuration file parse exception: '%s'", e.what());
    }
    return false;
}

void UpdaterConfigurationReader::elementStart(const STRING& name,
                                              const LAX::AttributeList& attributes) {
    // The enclosing name must be on the stack before the parent check below looks at its top.
    if (!currentElement_.empty() && currentElement_ != name) elementStack_.push(currentElement_);
    currentElement_ = name;
    // Inside a skipped element even known names are only counted: in UpdaterSettingsSection > X >
    // UpdateFileDescription the count goes 1, 2 and the description is not read.
    if (unknownDepth_ > 0) {
        ++unknownDepth_;
        return;
    }
    if (name == kSettingsSection) return;
    if (name == kFileDescription) {
        if (elementStack_.empty() || elementStack_.top() != kSettingsSection)
            throw std::invalid_argument("Invalid parent section for " + name.str());
        readFileDescription(name, attributes);
        return;
    }
    ++unknownDepth_;
}

void UpdaterConfigurationReader::elementEnd() {
    if (elementStack_.empty()) return;
    currentElement_ = elementStack_.top();
    elementStack_.pop();
    if (unknownDepth_ > 0) --unknownDepth_;
}

void UpdaterConfigurationReader::readFileDescription(const STRING&,
                                                     const LAX::AttributeList& attributes) {
    if (attributes.empty()) {
        if (log_)
            log_->print(
                "Parsing primary index error: empty root update description file information "
                "section");
        throw std::invalid_argument("Empty root update description file information section");
    }
    for (const auto& [name, value] : attributes) {
        if (name == kFileNameAttribute)
            record_.fileName = value;
        else if (name == kRelativeUrlAttribute)
            record_.relativeUrl = value;
        else if (name == kLocalPathAttribute)
            record_.localPath = value;
    }
    // Only the file name is required; a missing path attribute leaves that field as the caller set
    // it.
    if (record_.fileName.empty())
        throw std::invalid_argument("Primary index XML parse error: file name is not specified");
}

STRING detectRegion(Log* log) {
    if (log) log->print("Automatic region dectection is not implemented, region defaulted to '*'");
    return STRING("*");
}

}  // namespace VRUPD
