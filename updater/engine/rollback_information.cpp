/*
 * Keeps the rollback record as linked ini sections: a main section numbers the entries, and each
 * value there names a further section with the fields of one file. Saving first filters the files
 * and computes the MD5 sums into a separate list, then rebuilds the ini content in memory and
 * finally writes it to disk. Reading follows the numbers from 0 until one is missing, so the
 * writing side must number without gaps. Both sides share the key names and the way a section name
 * is formed.
 */
#include "engine/rollback_information.h"

#include <strings.h>

#include "engine/checksums.h"
#include "engine/encoders.h"
#include "support/local_file.h"
#include "transport/path.h"

namespace VRUPD {

namespace {

// This name and the keys below are the format on disk. Changing one makes records saved earlier
// unreadable.
constexpr const char* kSection = "AvailableForRollback";
constexpr const char* kFileName = "FileName";
constexpr const char* kRelativePath = "RelativeSrvPath";
constexpr const char* kLocalPath = "LocalPath";
constexpr const char* kChangeStatus = "ChangeStatus";
constexpr const char* kComponents = "Components";
// Optional, unlike the four keys that readEntry requires: an entry for an added file has no such
// key.
constexpr const char* kMd5 = "MD5";

// The common starting point for saving and reading. What the ini file does not hold, such as the
// file type, comes from here.
FileRecord freshRecord() {
    return FileRecord(STRING(), STRING("/"), kFileTypeBase, false, 0);
}

// "0(a.dat)" becomes "AvailableForRollback:0(a.dat)". The prefix keeps entry sections apart from
// the other sections of the file.
std::string entrySection(const std::string& identifier) {
    return std::string(kSection) + ":" + identifier;
}

// The string is taken up to the first zero byte, so the encoder's output must end with one.
std::string base64Text(const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> text = base64Encode(bytes.data(), uint32_t(bytes.size()));
    return std::string(reinterpret_cast<const char*>(text.data()));
}

}  // namespace

// The number makes the identifier unique: files named a.dat in two folders become "0(a.dat)" and
// "1(a.dat)" and get a section each.
std::string RollbackInformation::entryIdentifier(size_t n, const std::string& fileName) {
    return std::to_string(n) + "(" + fileName + ")";
}

bool RollbackInformation::readRollbackFiles(FileRecordList& list) {
    if (ini_.fileName().empty()) {
        if (log_)
            log_->print("Failed to read rollback information, because file name is not specified");
        return false;
    }
    // Looks up entry0, entry1 and so on. The first number without a value is the normal end, so an
    // entry behind a gap would not be found.
    for (size_t n = 0;; ++n) {
        std::string value = ini_.getValue("entry" + std::to_string(n), kSection);
        if (value.empty()) return true;
        FileRecord record = freshRecord();
        std::string section = entrySection(value);
        // Only a complete record is appended; a half-filled one is dropped with this loop step and
        // the next number is tried.
        if (readEntry(section, record))
            list.push_back(record);
        else if (log_)
            log_->print("Invalid content of '%s' section, skipping", section.c_str());
    }
}

// Fills the record while it reads, so after false the record may hold some of the values and
// should not be used.
bool RollbackInformation::readEntry(const std::string& section, FileRecord& record) {
    if (section.empty()) {
        if (log_)
            log_->print(
                "Read rollback file information error: configuration section is not specified");
        return false;
    }
    const char* required[] = {kFileName, kRelativePath, kLocalPath, kChangeStatus};
    std::string values[4];
    for (int i = 0; i < 4; ++i) {
        values[i] = ini_.getValue(required[i], section);
        // An empty value counts as a missing one. A file at the root of the source passes because
        // its relative URL is "/", not empty.
        if (values[i].empty()) {
            if (log_)
                log_->print("Read rollback file information error: no '%s' value found",
                            required[i]);
            return false;
        }
        if (i == 0) record.fileName = values[0];
        if (i == 1) record.relativeUrl = values[1];
        if (i == 2) record.localPath = values[2];
        if (i == 3) record.transaction.changeStatus = changeStatusFromText(values[3]);
    }
    record.components = splitStdString(ini_.getValue(kComponents, section), ",;");
    std::string md5 = ini_.getValue(kMd5, section);
    // Without the key the MD5 stays empty, and the rollback run refuses such an entry unless the
    // file was an added one.
    if (!md5.empty()) record.md5 = base64Decode(md5.c_str());
    if (log_) log_->print("Rollback information read: '%s'", record.toString(false).c_str());
    return true;
}

// One excluded component is enough to keep a file out of the record, even if its other components
// are allowed: with "core" excluded, a file of "Base" and "CORE" is left out.
bool RollbackInformation::componentsAllowed(const std::vector<std::string>& excluded,
                                            const std::vector<std::string>& components) {
    if (excluded.empty() || components.empty()) return true;
    // The lengths are compared first because strncasecmp looks at c.size() characters only;
    // without that, "Core" would match an excluded "CoreEx".
    for (const std::string& c : components)
        for (const std::string& e : excluded)
            if (c.size() == e.size() && ::strncasecmp(c.c_str(), e.c_str(), c.size()) == 0)
                return false;
    return true;
}

// Needs the saved copies in the rollback folder, so it is called after the file transaction.
bool RollbackInformation::save(const FileRecordList& list, const STRING& rollbackFolder,
                               const STRING& excludedComponents) {
    if (log_)
        log_->print("Saving rollback to '%s', rollback folder '%s'", ini_.fileName().c_str(),
                    rollbackFolder.c_str());
    if (ini_.fileName().empty()) {
        if (log_) log_->print("Failed to create rollback, because file name is not specified");
        return false;
    }
    std::vector<std::string> excluded = splitStdString(excludedComponents.str(), ",;");
    // Entries are gathered here and not written directly, so a failed MD5 returns while the ini
    // content is still untouched.
    FileRecordList entries;
    std::string report;
    for (size_t i = 0; i < list.size(); ++i) {
        const FileRecord& r = list[i];
        ChangeStatus status = r.transaction.changeStatus;
        if (status == kUnchanged) continue;
        if (!componentsAllowed(excluded, r.components)) continue;
        FileRecord entry = freshRecord();
        entry.fileName = r.fileName;
        entry.relativeUrl = r.relativeUrl;
        entry.localPath = r.localPath;
        entry.components = r.components;
        entry.transaction.changeStatus = status;
        // An added file replaced nothing, so there is no saved copy to compute a sum from.
        if (status != kAdded) {
            STRING copy = rollbackFolder + r.relativeUrl + r.fileName;
            if (!calcFileMD5(copy, entry.md5)) {
                if (log_)
                    log_->print("Rollback is not created, failed to calculate md5 for '%s'",
                                copy.c_str());
                return false;
            }
        }
        entries.push_back(entry);
        if (i != 0) report += ", ";
        if (i % 15 == 0) report += "\n\t";
        report += r.fileName.str() + " " + changeStatusText(status);
    }
    if (log_) log_->print("Saving rollback files: %s", report.c_str());
    // The order matters: saveEntries only builds the content, and write() puts it on disk. If
    // building fails, write() is not reached and the file on disk keeps its former content.
    if (saveEntries(entries) && write()) {
        if (log_) log_->print("Rollback file list saved successfully");
        return true;
    }
    if (log_) log_->print("Failed to save rollback file list");
    return false;
}

// Numbers the entries by their place in the filtered list. If two of five files were dropped
// before, the rest become entry0 to entry2, without the gaps that would end the reading early.
bool RollbackInformation::saveEntries(const FileRecordList& entries) {
    ini_.clear();
    std::string report;
    for (size_t n = 0; n < entries.size(); ++n) {
        const FileRecord& e = entries[n];
        if (!writeEntry(n, entryIdentifier(n, e.fileName.str()), e)) {
            if (log_)
                log_->print(
                    "Unable to save rollback information for file entry '%s', relative URL path "
                    "'%s'",
                    (e.localPath + e.fileName).c_str(), e.relativeUrl.c_str());
            return false;
        }
        size_t written = n + 1;
        if (n != 0) report += ", ";
        // Only the layout of the trace: with seven entries the line breaks before the third and
        // the sixth.
        if (written % 3 == 0 && written != entries.size()) report += "\n\t";
        report += (e.localPath + e.fileName).str() + "(" + e.relativeUrl.str() + ")";
    }
    if (log_)
        log_->print("Rollback information saved successfully to %s, entries: %s",
                    ini_.fileName().c_str(), report.c_str());
    return true;
}

// Writes the two linked parts of an entry: the numbered key in the main section, then the section
// it names. After a failure the first part may remain in memory, so the caller must give up the
// whole save.
bool RollbackInformation::writeEntry(size_t n, const std::string& identifier,
                                     const FileRecord& record) {
    std::string section = entrySection(identifier);
    if (ini_.setValue("entry" + std::to_string(n), identifier, kSection, std::string())) {
        // Joined with commas, {"A", "B"} becomes "A,B". readEntry splits at "," and ";", so a name
        // containing either would come back as two.
        std::string components;
        for (const std::string& c : record.components)
            components += (components.empty() ? "" : ",") + c;
        std::vector<IniFile::Key> keys = {
            {kFileName, record.fileName.str(), ""},
            {kRelativePath, record.relativeUrl.str(), ""},
            {kLocalPath, record.localPath.str(), ""},
            {kChangeStatus, changeStatusText(record.transaction.changeStatus), ""},
            {kComponents, components, ""},
        };
        if (!record.md5.empty()) keys.push_back({kMd5, base64Text(record.md5), ""});
        ini_.addSectionWithKeys(section, std::string(), keys);
        // Success is judged by looking the new section up again.
        if (ini_.findSection(section)) return true;
    }
    if (log_)
        log_->print(
            "Unable to write rollback information for file '%s', failed to create section '%s' "
            "in file '%s'",
            record.fileName.c_str(), section.c_str(), ini_.fileName().c_str());
    return false;
}

// A failed write is only traced, and the old record may then still be on disk for the next run.
void RollbackInformation::remove() {
    ini_.clear();
    if (!write() && log_)
        log_->print("Failed to remove rollback information in '%s'", ini_.fileName().c_str());
}

bool RollbackInformation::write() {
    // The file transaction empties the rollback folder, which may hold this
    // file, and creates it again only for files it replaces.
    STRING folder = folderOf(STRING(ini_.fileName()));
    // The outcome of creating the folder is not checked here; if it is missing, the save that
    // follows reports the failure. A bare file name has no folder to create.
    if (!folder.empty()) createFolderRecursively(folder, log_);
    return ini_.save();
}

}  // namespace VRUPD
