/*
 * Turns index words and version texts into record values, prints records for trace lines and
 * decides when two records mean the same file. Filter tokens are tried as version ranges first and
 * kept as identifiers otherwise, so parsing a filter has no failure result. The list searches
 * reach FileRecord::equals through FileRecordMatch, so a change to equals changes look-up and
 * replacement alike.
 */
#include "engine/file_record.h"

#include <algorithm>

#include "engine/encoders.h"
#include "transport/path.h"

namespace VRUPD {

namespace {

// Empty text gives false, so readNumber can't take a missing number for 0.
bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of decimal digits that fits 32 bits.
bool readNumber(const std::string& text, uint32_t& value) {
    if (!allDigits(text)) return false;
    uint64_t v = 0;
    for (char c : text) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit, so v never exceeds ten times UINT32_MAX plus 9 and can't wrap,
        // however long the text. "4294967295" passes, "4294967296" is refused.
        if (v > UINT32_MAX) return false;
    }
    value = static_cast<uint32_t>(v);
    return true;
}

template <typename List>
STRING join(const List& items, const char* separator) {
    std::string out;
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i].toString().str();
    }
    return STRING(out);
}

}  // namespace

std::string fileTypeText(FileType type) {
    switch (type) {
        case kFileTypeBase:
            return "base";
        case kFileTypePatch:
            return "patch";
        case kFileTypeIndex:
            return "index";
        case kFileTypeRegistry:
            return "signature 6 registry";
        case kFileTypePublicKey:
            return "signature 6 public key";
        default:
            return "unexpected value (" + std::to_string(type) + ")";
    }
}

// These words differ from the texts fileTypeText prints: an index is "desc" here but "index"
// there, so a printed type can't be read back. An unknown word isn't an error; it yields a base
// file.
FileType fileTypeFromWord(const std::string& word) {
    if (word == "patch" || word == "executable") return kFileTypePatch;
    if (word == "desc") return kFileTypeIndex;
    if (word == "REGISTRY") return kFileTypeRegistry;
    if (word == "VRKEY") return kFileTypePublicKey;
    return kFileTypeBase;
}

bool isMandatoryWord(const std::string& word) {
    return word != "optional";
}

std::string changeStatusText(ChangeStatus status) {
    switch (status) {
        case kUnchanged:
            return "Unchanged";
        case kModified:
            return "Modified";
        case kAdded:
            return "Added";
        case kDeleted:
            return "Deleted";
        default:
            return "Invalid status";
    }
}

ChangeStatus changeStatusFromText(const std::string& text) {
    if (text == "Modified") return kModified;
    if (text == "Added") return kAdded;
    if (text == "Deleted") return kDeleted;
    return kUnchanged;
}

STRING VersionRange::toString() const {
    // Equal ends print as one number because parse refuses "7-7"; "7" reads back as (7, 7).
    if (low == high) return STRING(std::to_string(low));
    return STRING(std::to_string(low) + "-" + std::to_string(high));
}

bool VersionRange::parse(const STRING& text, VersionRange& range) {
    uint32_t first = 0, second = 0;
    if (text.empty()) return false;
    if (allDigits(text.str())) {
        if (!readNumber(text.str(), first)) return false;
        range = {first, first};
        return true;
    }
    const auto parts = splitStdString(text.str(), "-,");
    // The size test comes first, so parts is indexed only when it holds two entries. "3-8" gives
    // (3, 8); "8-3", "8-8" and "1-2-3" are refused.
    if (parts.size() != 2 || !readNumber(parts[0], first) || !readNumber(parts[1], second) ||
        first >= second)
        return false;
    range = {first, second};
    return true;
}

// A reversed range such as "8-3" or a number too large for 32 bits ends up as an identifier, to be
// matched byte for byte.
void ApplicationFilter::addToken(const STRING& token) {
    VersionRange range;
    if (VersionRange::parse(token, range))
        ranges.push_back(range);
    else if (!token.empty())
        identifiers.push_back(token);
}

ApplicationFilter ApplicationFilter::parse(const STRING& text) {
    ApplicationFilter filter;
    for (const auto& token : splitString(text, ";")) filter.addToken(token);
    return filter;
}

bool ApplicationFilter::matches(const ApplicationFilter& other) const {
    if (isEmpty() || other.isEmpty()) return true;
    // Identifiers and ranges are compared only with their own kind: a filter holding just names
    // doesn't match one holding just numbers.
    for (const auto& mine : identifiers)
        for (const auto& theirs : other.identifiers)
            if (mine == theirs) return true;
    // Two closed ranges meet exactly when the low end of one lies within the other, so both
    // directions are tested. For a = 5-9 and b = 8-12 the first test fails (8 <= 5), the second
    // holds (5 <= 8 <= 9).
    for (const auto& b : other.ranges)
        for (const auto& a : ranges)
            if ((b.low <= a.low && a.low <= b.high) || (a.low <= b.low && b.low <= a.high))
                return true;
    return false;
}

// An empty text leaves the filter empty, which matches everything. The text isn't split at ";", so
// "5;6" is a single identifier here.
bool ApplicationFilter::matchesText(const STRING& text) const {
    ApplicationFilter single;
    single.addToken(text);
    return matches(single);
}

STRING ApplicationFilter::toString() const {
    std::string out;
    for (size_t i = 0; i < identifiers.size(); ++i) {
        if (i) out += ";";
        out += identifiers[i].str();
    }
    // The kinds are grouped, so source order is lost: "7;abc" prints as "abc;7".
    if (!identifiers.empty() && !ranges.empty()) out += ";";
    return STRING(out) + join(ranges, ";");
}

STRING OperatingSystem::toString() const {
    return version.empty() ? name : name + ":" + version;
}

STRING TransactionInformation::toString() const {
    return STRING("current location '") + currentLocation + "', new location '" + newLocation + "'";
}

FileRecord::FileRecord(const STRING& fileName, const STRING& relativeUrl, FileType type,
                       bool primaryIndex, int32_t downloadForm)
    : type(type),
      fileName(fileName),
      relativeUrl(relativeUrl),
      primaryIndex(primaryIndex),
      downloadForm(downloadForm) {
    // The parameter hides the member of the same name; this-> reaches the stored copy.
    normalizePath(this->relativeUrl);
}

bool FileRecord::isUpdaterComponent() const {
    return std::find(components.begin(), components.end(), "Updater") != components.end();
}

// Type, size and signatures play no part, so records with the same name and folder are the same
// file even when the rest differs.
bool FileRecord::equals(const FileRecord& other, bool byRelativeUrl) const {
    if (!fileName.equalsNoCase(other.fileName)) return false;
    return byRelativeUrl ? relativeUrl.equalsNoCase(other.relativeUrl)
                         : localPath.equalsNoCase(other.localPath);
}

STRING FileRecord::toString(bool withTransaction) const {
    std::string out;
    if (isInlined()) out += "inlined ";
    out += fileTypeText(type) + " '" + fileName.str() + "', relative URL '" + relativeUrl.str() +
           "', local path '" + localPath.str() + "', original path '" + originalLocalPath.str() +
           "'";
    // Members from here on are mostly printed only when set, so a part absent from the line means
    // an empty or default value.
    out += ", size " + (size == -1 ? std::string("unknown") : std::to_string(size));
    if (!applicationFilter.isEmpty())
        out += ", application filter '" + applicationFilter.toString().str() + "'";
    if (!components.empty()) {
        out += ", components ";
        for (size_t i = 0; i < components.size(); ++i) out += (i ? "," : "") + components[i];
    }
    if (!applicationVersions.empty()) {
        out += ", application versions ";
        for (size_t i = 0; i < applicationVersions.size(); ++i)
            out += (i ? " '" : "'") + applicationVersions[i].str() + "'";
    }
    if (!toAppVersion.empty()) out += ", update to '" + toAppVersion.str() + "'";
    if (!mandatory) out += ", optional";
    if (!date.empty()) out += ", date '" + date.str() + "'";
    if (!signature5.empty()) out += ", signature 5 '" + signature5.str() + "'";
    if (!md5.empty()) {
        const auto text = base64Encode(md5.data(), static_cast<uint32_t>(md5.size()));
        out += ", MD5 '" + std::string(reinterpret_cast<const char*>(text.data())) + "'";
    }
    if (!operatingSystems.empty()) {
        out += ", OS:";
        for (const auto& os : operatingSystems) out += " (" + os.toString().str() + ")";
    }
    if (!languages.empty()) {
        out += ", language(s):";
        for (const auto& language : languages) out += " '" + language.str() + "'";
    }
    if (!localizationSet.empty()) out += ", localization set '" + localizationSet.str() + "'";
    if (!localizationSetCC.empty())
        out += ", localization set ControlCenter '" + localizationSetCC.str() + "'";
    out += ", status '" + changeStatusText(transaction.changeStatus) + "'";
    if (withTransaction) out += ",\n\t\t\ttransaction information: " + transaction.toString().str();
    if (!fixName.empty()) out += ", fix '" + fixName.str() + "'";
    return STRING(out);
}

bool FileRecordList::contains(const FileRecord& record, bool byRelativeUrl) const {
    return std::any_of(begin(), end(), FileRecordMatch(byRelativeUrl, record));
}

bool FileRecordList::findCopy(const FileRecord& record, FileRecord& found,
                              bool byRelativeUrl) const {
    const auto it = std::find_if(begin(), end(), FileRecordMatch(byRelativeUrl, record));
    // A miss leaves found untouched, so the caller must test the result before relying on it.
    if (it == end()) return false;
    found = *it;
    return true;
}

// The new record overwrites the old one whole, with no merging of members, and keeps its place in
// the order.
void FileRecordList::addOrReplace(const FileRecord& record, bool& replaced, bool byRelativeUrl) {
    const auto it = std::find_if(begin(), end(), FileRecordMatch(byRelativeUrl, record));
    replaced = it != end();
    if (replaced)
        *it = record;
    else
        push_back(record);
}

// An equal record is overwritten where it stands and isn't moved to the front; only a new one
// becomes first.
void FileRecordList::addOrReplaceFront(const FileRecord& record, bool& replaced,
                                       bool byRelativeUrl) {
    const auto it = std::find_if(begin(), end(), FileRecordMatch(byRelativeUrl, record));
    replaced = it != end();
    if (replaced)
        *it = record;
    else
        insert(begin(), record);
}

}  // namespace VRUPD
