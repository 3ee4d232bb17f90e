// File records of an update: where a file lies on the update source and on
// the local host, what kind of file it is, what the index files say of it
// (size, date, signatures, digest, components, applications, languages,
// operating systems, localization sets) and, once compared with the local
// host, its change status and the two folders of the file transaction.
// Index readers, local enumeration, downloads, the file transaction and the
// rollback information all pass records around; every list holds its own
// copies, and copy and assignment are member-wise. Values: use one object
// from one thread at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/STRING.h"

namespace VRUPD {

// Kind of file: 0 base (or any plain file), 1 patch, 2 index, 4 signature 6
// registry, 5 signature 6 public key.
using FileType = int32_t;
enum : FileType {
    kFileTypeBase = 0,
    kFileTypePatch = 1,
    kFileTypeIndex = 2,
    kFileTypeRegistry = 4,
    kFileTypePublicKey = 5,
};

// Change status of a record: 0 Unchanged, 1 Modified, 2 Added, 3 Deleted.
using ChangeStatus = int32_t;
enum : ChangeStatus {
    kUnchanged = 0,
    kModified = 1,
    kAdded = 2,
    kDeleted = 3,
};

// "base", "patch", "index", "signature 6 registry", "signature 6 public
// key"; "unexpected value (N)" for any other value.
std::string fileTypeText(FileType type);
// The type of an "UpdateType" word ("patch" and "executable", "desc",
// "REGISTRY", "VRKEY", exact case); 0 for any other word.
FileType fileTypeFromWord(const std::string& word);
// False only for the exact word "optional".
bool isMandatoryWord(const std::string& word);
// "Unchanged", "Modified", "Added", "Deleted"; "Invalid status" otherwise.
std::string changeStatusText(ChangeStatus status);
// The status of one of those four words (exact case); 0 for any other text.
ChangeStatus changeStatusFromText(const std::string& text);

// The numbers from `low` to `high`, both included.
struct VersionRange {
    uint32_t low = 0;
    uint32_t high = 0;

    // "low", or "low-high" when they differ.
    STRING toString() const;
    // A decimal number n gives (n, n); two decimal numbers separated by "-"
    // or "," (empty parts dropped) give (first, second) when first < second.
    // False for anything else, also for a number that does not fit 32 bits;
    // `range` is changed only on success.
    static bool parse(const STRING& text, VersionRange& range);
};

// Applications a file is meant for: version numbers and ranges, or
// identifiers. An empty filter matches everything.
struct ApplicationFilter {
    std::vector<VersionRange> ranges;
    std::vector<STRING> identifiers;

    // A token that parses as a range goes to `ranges`, any other non-empty
    // one to `identifiers`.
    void addToken(const STRING& token);
    // The filter of a text of tokens separated by ";".
    static ApplicationFilter parse(const STRING& text);
    bool isEmpty() const { return ranges.empty() && identifiers.empty(); }
    // True when either filter is empty, an identifier is in both (exact
    // bytes), or a range of one meets a range of the other.
    bool matches(const ApplicationFilter& other) const;
    // matches() against the filter of the single token `text`.
    bool matchesText(const STRING& text) const;
    // The identifiers, then the ranges, all joined by ";".
    STRING toString() const;
};

struct OperatingSystem {
    STRING name;
    STRING version;  // may be empty

    // "name", or "name:version".
    STRING toString() const;
};

struct TransactionInformation {
    ChangeStatus changeStatus = kUnchanged;
    STRING currentLocation;  // folder where the file lies now
    STRING newLocation;      // folder where its new version waits

    // "current location '...', new location '...'".
    STRING toString() const;
};

class FileRecord {
public:
    // The five members given, every other at its empty value (mandatory,
    // size -1, status Unchanged); `relativeUrl` is brought to folder form
    // (normalizePath).
    FileRecord(const STRING& fileName, const STRING& relativeUrl, FileType type, bool primaryIndex,
               int32_t downloadForm);
    FileRecord(const FileRecord&) = default;
    FileRecord& operator=(const FileRecord&) = default;

    bool isIndex() const { return type == kFileTypeIndex; }
    bool isInlined() const { return !inlinedContent.empty(); }
    bool isIndexToDownload() const { return isIndex() && !isInlined(); }
    bool isModifiedOrAdded() const {
        return transaction.changeStatus == kModified || transaction.changeStatus == kAdded;
    }
    // `components` holds exactly "Updater".
    bool isUpdaterComponent() const;
    // Same file name without case, and the same relative URL (byRelativeUrl)
    // or local path (otherwise) without case.
    bool equals(const FileRecord& other, bool byRelativeUrl) const;
    // The one-line description of trace lines; with the transaction folders
    // when `withTransaction`.
    STRING toString(bool withTransaction) const;

    ApplicationFilter applicationFilter;
    std::vector<std::string> components;
    FileType type;
    STRING fileName;
    STRING relativeUrl;        // folder on the source, always in folder form
    STRING localPath;          // local folder, %NAME% references until expanded
    STRING originalLocalPath;  // the local folder as the index gave it
    std::vector<STRING> applicationVersions;
    STRING toAppVersion;
    bool mandatory = true;
    STRING signature5;
    std::vector<uint8_t> md5;
    std::vector<OperatingSystem> operatingSystems;
    std::vector<STRING> languages;
    int32_t size = -1;  // -1: not given
    STRING date;        // "%d%m%Y %H%M"
    STRING comment;
    STRING localizationSet;
    STRING localizationSetCC;
    STRING fixName;
    std::vector<uint8_t> inlinedContent;
    bool primaryIndex;
    TransactionInformation transaction;
    int32_t downloadForm;  // 0 the file, 1 its packed form, 2 its difference file
};

// Records in the order they were added. Searches compare with
// FileRecord::equals front to back and stop at the first equal record.
class FileRecordList : public std::vector<FileRecord> {
public:
    bool contains(const FileRecord& record, bool byRelativeUrl) const;
    // On a hit `found` becomes a copy of the list's record.
    bool findCopy(const FileRecord& record, FileRecord& found, bool byRelativeUrl) const;
    // Overwrites an equal record (replaced = true) or appends (false).
    void addOrReplace(const FileRecord& record, bool& replaced, bool byRelativeUrl);
    // Overwrites an equal record (replaced = true) or inserts at the front.
    void addOrReplaceFront(const FileRecord& record, bool& replaced, bool byRelativeUrl);
};

// Predicate for standard searches: equals(record, byRelativeUrl).
struct FileRecordMatch {
    FileRecordMatch(bool byRelativeUrl, const FileRecord& record)
        : byRelativeUrl(byRelativeUrl), record(record) {}
    bool operator()(const FileRecord& other) const { return other.equals(record, byRelativeUrl); }

    bool byRelativeUrl;
    FileRecord record;
};

}  // namespace VRUPD
