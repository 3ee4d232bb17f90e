/*
 * Reads an update index in XML and turns it into file records, settings variables and an update
 * date. parseElement() walks the tree recursively and reports each element to elementStart(),
 * which picks a reader by name, and then to elementEnd(). A file description is checked,
 * multiplied by its sub-environment entries and appended to records_; language, version and system
 * elements then extend those records through firstRecord_ and endRecord_. Readers reject bad
 * values by throwing, which parseElement() turns into false, leaving records already appended in
 * place. readIndexDate() runs the same walk just for the date.
 */
#include "engine/xml_index_reader.h"

#include <stdexcept>
#include <string>

#include "engine/encoders.h"
#include "engine/update_result.h"
#include "support/local_file.h"
#include "support/update_date.h"
#include "transport/path.h"
#include "transport/path_variables.h"

namespace VRUPD {

namespace {

// Levels of nested elements the reader walks.
constexpr int kMaxDepth = 20;

const STRING kUpdateFiles = "UpdateFiles";
const STRING kUpdateSettings = "UpdateSettings";
const STRING kFileDescription = "FileDescription";
const STRING kRegistry = "Registry";
const STRING kLocLang = "LocLang";
const STRING kFromAppVersion = "FromAppVersion";
const STRING kOs = "OS";

// A missing attribute comes back as an empty string, so a LocLang element without Lang still adds
// an empty entry to the languages.
STRING attribute(const LAX::AttributeList& attributes, const char* name) {
    return STRING(std::string(LAX::attributeValue(attributes, name, "")));
}

// parseElement() catches this as std::exception and logs the message, so one refused value ends
// the reading of the whole index, not just of its element.
[[noreturn]] void refuse(const std::string& message) {
    throw std::invalid_argument(message);
}

bool hasNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// A ".." component between slashes or back slashes.
bool hasParentComponent(const std::string& path) {
    // Whole components are compared: "a/../b" is caught at its second one, while "a..b" and "..."
    // pass. start may equal the size, which covers an empty last component; the next step then
    // moves it past the end and stops the loop.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
        start = end + 1;
    }
    return false;
}

void checkFileName(const std::string& name) {
    if (name.find_first_of("/\\") != std::string::npos || hasNul(name) || name == "." ||
        name == "..")
        refuse("Invalid file name '" + name + "' while parsing XML index file");
}

void checkFolderValue(const std::string& attributeName, const std::string& value) {
    if (hasNul(value) || hasParentComponent(value))
        refuse("Invalid folder '" + value + "' in '" + attributeName +
               "' while parsing XML index file");
}

// `path` is `folder` or lies below it (both in folder form).
bool isBelow(const std::string& path, const std::string& folder) {
    // The closing slash of the folder form carries this test: "/a/b/" is no prefix of "/a/bc/",
    // whereas "/a/b" would be.
    return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0;
}

}  // namespace

XmlIndexReader::XmlIndexReader(FileRecordList& records, Signature6Checker& checker,
                               const STRING& indexRelativeUrl, bool allVariants,
                               CallbackInterface& callbacks, Log* log)
    : records_(records),
      signature6Checker_(checker),
      indexRelativeUrl_(indexRelativeUrl),
      allVariants_(allVariants),
      callbacks_(callbacks),
      log_(log) {}

// `depth` is the number of elements already open, 0 for the outermost call. A parse or value
// exception is caught and logged in the call where it arises; the calls above it just pass the
// false on without logging again.
bool XmlIndexReader::parseElement(LAX::Xml& xml, int depth) {
    // Depth 19 is the deepest call accepted. An element found there that is not self-closed leads
    // to a call with depth 20 and fails, even if it holds nothing but text.
    if (depth + 1 > kMaxDepth) {
        if (log_) log_->print("Parse error: too deep index file XML structure");
        return false;
    }
    try {
        for (;;) {
            LAX::Element element;
            int r = xml.readElement(element, 0, nullptr);
            if (r == 0) {
                LAX::AttributeList attributes;
                element.readAttributes(attributes);
                elementStart(STRING(std::string(element.name, size_t(element.nameLength))),
                             attributes);
                if (!element.isSelfClosed() && !parseElement(xml, depth + 1)) return false;
                elementEnd();
                r = xml.readEndTag(element);
                // Zero means that a sibling may follow. For both reads a positive result ends this
                // level normally and a negative one is an error, so they share the tests below.
                if (r == 0) continue;
            }
            if (r > 0) return true;
            if (log_) log_->print("Index XML file parse error: '%d'", r);
            return false;
        }
    } catch (const LAX::XmlException& e) {
        if (log_) log_->print("Index file XML parse exception: '%s'", e.what());
    } catch (const std::exception& e) {
        if (log_) log_->print("Index file parse exception: '%s'", e.what());
    }
    return false;
}

void XmlIndexReader::elementStart(const STRING& name, const LAX::AttributeList& attributes) {
    // With LocLang inside FileDescription inside UpdateFiles, the stack holds UpdateFiles and
    // FileDescription while LocLang is current. The outermost name finds nothing current before it
    // and pushes nothing.
    if (!currentElement_.empty() && currentElement_ != name) elementStack_.push(currentElement_);
    currentElement_ = name;
    // Everything inside an unknown element is ignored, known names included. Under UpdateFiles, an
    // unknown element raises the counter to 1 and a FileDescription within it to 2 without being
    // read; their ends bring it back to 0.
    if (unknownDepth_ > 0) {
        ++unknownDepth_;
        return;
    }
    if (name == kUpdateFiles)
        readUpdateFiles(attributes);
    else if (name == kUpdateSettings)
        readUpdateSettings(attributes);
    else if (name == kFileDescription || name == kRegistry)
        readFileDescription(attributes);
    else if (name == kLocLang)
        readLanguage(attributes);
    else if (name == kFromAppVersion)
        readApplicationVersion(attributes);
    else if (name == kOs)
        readOperatingSystem(attributes);
    else
        ++unknownDepth_;
}

void XmlIndexReader::elementEnd() {
    // The outermost element has pushed nothing, so its end stops here; top() and pop() need a
    // stack that is not empty.
    if (elementStack_.empty()) return;
    currentElement_ = elementStack_.top();
    elementStack_.pop();
    if (unknownDepth_ > 0) --unknownDepth_;
}

void XmlIndexReader::readUpdateFiles(const LAX::AttributeList& attributes) {
    updateDate_ = attribute(attributes, "UpdateDate");
    if (!isValidUpdateDate(updateDate_)) refuse("Invalid date format '" + updateDate_.str() + "'");
}

void XmlIndexReader::readUpdateSettings(const LAX::AttributeList& attributes) {
    UpdateSettingsVariable variable;
    for (const auto& [name, value] : attributes) {
        if (name == "Name")
            variable.name = value;
        else if (name == "Type")
            variable.type = value;
        else if (name == "Value")
            variable.value = value;
    }
    if (variable.name.empty())
        refuse("'UpdateSettings' variable name is not specified: '" + variable.name.str() +
               "', while parsing XML index file");
    if (variable.value.empty())
        refuse("'UpdateSettings' value is not specified: '" + variable.name.str() +
               "', while parsing XML index file");
    updateSettingsVariables_.push_back(variable);
}

// Records are appended only after all copies have passed the checks, so a refused description adds
// none. Attributes are taken in list order, and where two of them fill one field the later wins:
// ApplicationID and Build share the filter, ServerFolder and RelativeSrvPath the relative URL.
// Other attribute names are ignored.
void XmlIndexReader::readFileDescription(const LAX::AttributeList& attributes) {
    FileRecord record(STRING(), "/", kFileTypeBase, false, 0);
    record.relativeUrl = indexRelativeUrl_;
    STRING subEnvironment;
    for (const auto& [name, value] : attributes) {
        if (name == "ApplicationID" || name == "Build") {
            record.applicationFilter = ApplicationFilter::parse(value);
        } else if (name == "ComponentID") {
            record.components = splitStdString(value, ",;");
        } else if (name == "UpdateType") {
            record.type = fileTypeFromWord(value);
        } else if (name == "UpdateObligation") {
            record.mandatory = isMandatoryWord(value);
        } else if (name == "Filename") {
            record.fileName = value;
        } else if (name == "ServerFolder") {
            checkFolderValue(name, value);
            record.relativeUrl = indexRelativeUrl_ + value;
        } else if (name == "RelativeSrvPath") {
            checkFolderValue(name, value);
            record.relativeUrl = value;
        } else if (name == "LocalPath") {
            checkFolderValue(name, value);
            record.localPath = value;
            // Keeps the path as the index wrote it, variables included; the expansion further down
            // changes localPath alone.
            record.originalLocalPath = value;
        } else if (name == "FileSign") {
            record.signature5 = value;
        } else if (name == "MD5") {
            record.md5 = base64Decode(value.c_str());
        } else if (name == "FileSize") {
            int size = -1;
            record.size = STRING(value).toInt(size) ? size : -1;
        } else if (name == "FileDate") {
            if (!isValidUpdateDate(value)) refuse("Invalid date format '" + value + "'");
            record.date = value;
        } else if (name == "Comment") {
            record.comment = value;
        } else if (name == "ToAppVersion") {
            record.toAppVersion = value;
        } else if (name == "LocalizationSet6") {
            record.localizationSet = value;
        } else if (name == "LocalizationSetCC") {
            record.localizationSetCC = value;
        } else if (name == "SubEnvrnmnt") {
            subEnvironment = value;
        } else if (name == "FixName") {
            record.fixName = value;
        } else if (name == "Body") {
            record.inlinedContent = base64Decode(value.c_str());
        }
    }
    if (record.originalLocalPath.empty()) {
        record.localPath = "%BaseFolder%";
        record.originalLocalPath = "%BaseFolder%";
    }
    if (record.fileName.empty())
        refuse("File name is not specified while parsing XML file section");
    checkFileName(record.fileName.str());

    FileRecordList expanded = expandSubEnvironment(subEnvironment, record);
    for (FileRecord& r : expanded) {
        // Values of an index never name a folder through the environment.
        expandAndNormalizePath(0, r.localPath, callbacks_, EnvironmentUse::kIgnore);
        expandAndNormalizePath(0, r.relativeUrl, callbacks_, EnvironmentUse::kIgnore);
        // Checking the raw attribute is not enough, because substitution can bring in new
        // components. With SubEnvrnmnt "V=[..]", a ServerFolder of "%V%/x" has no ".." until the
        // variable is replaced.
        if (hasParentComponent(r.relativeUrl.str()) || hasNul(r.relativeUrl.str()))
            refuse("Invalid server folder '" + r.relativeUrl.str() +
                   "' while parsing XML index file");
        checkLocalFolder(r.localPath);
    }
    if (record.type == kFileTypeRegistry || record.type == kFileTypePublicKey)
        signature6Checker_.addRegistry(record.inlinedContent);
    // The range is kept as positions because growing the list may move its elements. It stays
    // valid for the child elements until the next file description sets it anew.
    firstRecord_ = records_.size();
    for (FileRecord& r : expanded) records_.push_back(r);
    endRecord_ = records_.size();
}

void XmlIndexReader::checkLocalFolder(const STRING& folder) {
    // The list is built on first use and kept by the reader, so folders the product changes later
    // are not noticed. If no candidate qualifies, the list stays empty and every local folder is
    // refused.
    if (!allowedFoldersKnown_) {
        allowedFoldersKnown_ = true;
        std::vector<STRING> candidates = {callbacks_.productFolder(false),
                                          callbacks_.productFolder(true), callbacks_.baseFolder(),
                                          callbacks_.updateRootFolder()};
        for (const PathVariable& v : callbacks_.updaterSettings().pathVariables) {
            STRING value = v.value;
            expandAndNormalizePath(0, value, callbacks_, EnvironmentUse::kConsult);
            candidates.push_back(value);
        }
        for (const STRING& c : candidates) {
            // Only absolute folders count; the root folder would allow all.
            if (c.size() > 1 && c.str()[0] == '/' && c.str().find('%') == std::string::npos &&
                !hasParentComponent(c.str()))
                allowedFolders_.push_back(c);
        }
    }
    const std::string& path = folder.str();
    // isBelow() compares text only, and "/a/b/../c/" starts with "/a/b/" although it lies
    // elsewhere. Paths with a parent component are therefore ruled out before the comparison.
    bool inside = !hasParentComponent(path) && !hasNul(path);
    if (inside) {
        inside = false;
        for (const STRING& allowed : allowedFolders_)
            if (isBelow(path, allowed.str())) inside = true;
    }
    if (!inside)
        refuse("Local folder '" + path +
               "' lies outside the product folders, while parsing XML index file");
}

FileRecordList XmlIndexReader::expandSubEnvironment(const STRING& entries,
                                                    const FileRecord& record) {
    FileRecordList list;
    list.push_back(record);
    for (const std::string& entry : splitStdString(entries.str(), ";")) {
        const std::vector<std::string> parts = splitStdString(entry, "=");
        // An entry has the form "V=[a,b]". The first and last characters after "=" are cut off
        // whatever they are, so at least two are needed, or the length below would wrap around.
        // Entries of another form are skipped without an error.
        if (parts.size() != 2 || parts[1].size() <= 1) continue;
        const std::string enclosed = parts[1].substr(1, parts[1].size() - 2);
        std::vector<STRING> values;
        for (const std::string& v : splitStdString(enclosed, ",")) values.push_back(v);
        // An entry without values names nothing to choose from.
        if (values.empty()) continue;
        // Each entry works on the result of the one before, so the counts multiply: with
        // allVariants_ set, "V=[a,b];W=[x,y]" makes four records out of one. Without it the list
        // keeps its single record.
        list = applySubEnvironmentVariable(parts[0], values, list);
    }
    return list;
}

// Without allVariants_ exactly one value is used per record: one that equals the product's path
// variable of that name, else the first in the list. With values a and b, a variable set to b
// selects b, and one set to c falls back to a. `values` must not be empty, which the caller
// ensures.
FileRecordList XmlIndexReader::applySubEnvironmentVariable(const STRING& name,
                                                           const std::vector<STRING>& values,
                                                           const FileRecordList& records) {
    FileRecordList result;
    for (const FileRecord& record : records) {
        std::vector<STRING> use;
        if (allVariants_) {
            use = values;
        } else {
            const STRING wanted = STRING("%") + name + "%";
            for (const PathVariable& v : callbacks_.updaterSettings().pathVariables) {
                if (v.name != wanted) continue;
                for (const STRING& value : values)
                    if (value == v.value && use.empty()) use.push_back(value);
            }
            if (use.empty()) use.push_back(values.front());
        }
        for (FileRecord& r : substituteVariable(name, use, record)) result.push_back(r);
    }
    return result;
}

// Makes one copy per value, in the order given. Fields not passed to apply(), such as fileName and
// originalLocalPath, are the same in all copies.
FileRecordList XmlIndexReader::substituteVariable(const STRING& name,
                                                  const std::vector<STRING>& values,
                                                  const FileRecord& record) {
    FileRecordList result;
    for (const STRING& value : values) {
        FileRecord r = record;
        const PathVariableList pair = {PathVariable{STRING("%") + name + "%", value}};
        auto apply = [&](STRING& text) {
            expandPathVariables(0, text, callbacks_, pair, EnvironmentUse::kIgnore);
        };
        apply(r.localPath);
        apply(r.relativeUrl);
        for (std::string& c : r.components) {
            STRING s(c);
            apply(s);
            c = s.str();
        }
        for (STRING& l : r.languages) apply(l);
        apply(r.localizationSet);
        apply(r.localizationSetCC);
        result.push_back(r);
    }
    return result;
}

// Extends every copy made from the latest file description, since the variants share its child
// elements. The two functions below work the same way.
void XmlIndexReader::readLanguage(const LAX::AttributeList& attributes) {
    for (size_t i = firstRecord_; i < endRecord_ && i < records_.size(); ++i)
        records_[i].languages.push_back(attribute(attributes, "Lang"));
}

void XmlIndexReader::readApplicationVersion(const LAX::AttributeList& attributes) {
    for (size_t i = firstRecord_; i < endRecord_ && i < records_.size(); ++i)
        records_[i].applicationVersions.push_back(attribute(attributes, "Version"));
}

void XmlIndexReader::readOperatingSystem(const LAX::AttributeList& attributes) {
    for (size_t i = firstRecord_; i < endRecord_ && i < records_.size(); ++i)
        records_[i].operatingSystems.push_back(
            OperatingSystem{attribute(attributes, "Name"), attribute(attributes, "Version")});
}

// Every failure gives an empty string. The whole index is parsed, so a refused file description
// further down also costs the date, even though UpdateFiles has been read by then.
STRING readIndexDate(const STRING& path, CallbackInterface& callbacks, Log* log) {
    std::vector<uint8_t> content;
    const UpdateResult r = LocalFile(path, log).read(content);
    if (!isSuccess(r)) {
        if (log)
            log->print(
                "Failed to get date from XML index file '%s', failed to read file, result "
                "'%s'",
                path.c_str(), updateResultText(r).c_str());
        return STRING();
    }
    if (content.empty()) {
        if (log)
            log->print(
                "Failed to get date from XML index file '%s', file is corrupted, file size "
                "is %d",
                path.c_str(), int(content.size()));
        return STRING();
    }
    Signature6Checker checker = Signature6Checker::create(log);
    FileRecordList records;
    XmlIndexReader reader(records, checker, STRING(), false, callbacks, log);
    const char* begin = reinterpret_cast<const char*>(content.data());
    // The parser works on pointers into content, which must stay alive and unchanged until the
    // walk is over.
    LAX::Xml xml(begin, begin + content.size());
    const bool parsed = reader.parseElement(xml, 0);
    // Done before the result is tested, so that the error path releases the checker too.
    checker.release();
    if (!parsed) {
        if (log)
            log->print("Failed to get date from XML index file '%s', parse error", path.c_str());
        return STRING();
    }
    return reader.updateDate();
}

}  // namespace VRUPD
