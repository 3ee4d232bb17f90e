/*
 * Reads XML index files and gathers the files that an update or a retranslation needs.
 * readXmlIndex parses one index, passes each record through the download criteria and then the
 * mandatory criteria, and merges those that pass into the shared `files` list. The retranslation
 * flag given at construction selects the settings and rules used throughout. excludeComponents
 * changes the same state later: it shrinks the component list that further indexes are matched
 * against and removes files already gathered.
 */
#include "engine/file_list_builder.h"

#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "engine/updater.h"
#include "engine/xml_index_reader.h"
#include "support/lax.h"
#include "support/local_file.h"

namespace VRUPD {

namespace {

// The sizes are compared first, so a name never matches a longer one that merely begins with it;
// letter case is ignored.
bool sameComponent(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool containsComponent(const std::vector<std::string>& list, const std::string& component) {
    return std::any_of(list.begin(), list.end(),
                       [&](const std::string& x) { return sameComponent(x, component); });
}

// Up to four numbers of "%d.%d.%d.%d"; the count of numbers read.
int readVersion(const STRING& text, int parts[4]) {
    // Parts that are not in the text stay 0, so "8.1" reads as 8, 1, 0, 0 with a count of 2.
    parts[0] = parts[1] = parts[2] = parts[3] = 0;
    int count =
        std::sscanf(text.c_str(), "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    // sscanf returns EOF, a negative number, for an empty text; callers use the count as a loop
    // bound.
    return count < 0 ? 0 : count;
}

}  // namespace

FileListBuilder::FileListBuilder(Updater& updater, Signature6Checker& signature6Checker,
                                 bool retranslation)
    : signature6Checker(signature6Checker),
      localConsistent(updater.localConsistent(retranslation)),
      localFiles(updater.localFiles(retranslation)),
      retranslation(retranslation),
      updater(updater),
      log(updater.log()) {
    UpdaterSettings& s = settings();
    // A copy, because excludeComponents erases from it and the user's settings must keep their own
    // list.
    components = retranslation ? s.retranslationFilter.components : s.updateComponents;
}

UpdaterSettings& FileListBuilder::settings() {
    return updater.callbacks().updaterSettings();
}

bool FileListBuilder::isIndexRead(const FileRecord& index) const {
    return indexesRead.contains(index, retranslation);
}

// Reads an index once per mode; a repeated call returns success without touching the file. Mode 1
// compares each accepted record with the local file, any other mode marks it unchanged. `quiet`
// silences the progress and filter lines, but not the errors.
UpdateResult FileListBuilder::readXmlIndex(const STRING& folder, const FileRecord& index, int mode,
                                           bool quiet) {
    if (isIndexRead(index)) return UPD_SUCCESS;
    const STRING path = folder + index.fileName;
    if (!quiet && log) log->print("Parsing XML index file '%s'", path.c_str());
    CallbackInterface& callbacks = updater.callbacks();
    if (callbacks.updateAborted()) return UPD_CANCELED;

    // The size is tested before the content is loaded, so an oversized index never reaches memory.
    // If stat fails or the path is no regular file, the read below decides the result.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        uint64_t(st.st_size) > kMaxIndexFileSize) {
        if (log)
            log->print("Index XML file '%s' is refused, file size %llu is above the limit of %llu",
                       path.c_str(), static_cast<unsigned long long>(st.st_size),
                       static_cast<unsigned long long>(kMaxIndexFileSize));
        return UPD_INDEX_DAMAGED;
    }
    std::vector<uint8_t> content;
    const UpdateResult read = LocalFile(path, log).read(content);
    if (!isSuccess(read)) {
        if (log)
            log->print("Failed to read XML index file '%s', result '%s'", path.c_str(),
                       updateResultText(read).c_str());
        return read;
    }
    if (content.empty()) {
        if (log) log->print("Index XML file '%s' is corrupted, file size is %d", path.c_str(), 0);
        return UPD_INDEX_DAMAGED;
    }

    // Records are collected in a local list first, so an index that fails to parse adds nothing to
    // `files` or `settingsEntries`.
    FileRecordList records;
    XmlIndexReader reader(records, signature6Checker, index.relativeUrl, retranslation, callbacks,
                          log);
    const char* begin = reinterpret_cast<const char*>(content.data());
    LAX::Xml xml(begin, begin + content.size());
    // An index that parses but lists no files is treated as damaged too.
    if (!reader.parseElement(xml, 0) || records.empty()) {
        if (log)
            log->print("\tXML file parse error '%s', file number found %d", path.c_str(),
                       int(records.size()));
        return UPD_INDEX_DAMAGED;
    }
    // Taken before the filters run, so the variables of an index count even if all its records are
    // dropped.
    const std::vector<UpdateSettingsVariable> variables = reader.updateSettingsVariables();
    settingsEntries.insert(settingsEntries.end(), variables.begin(), variables.end());

    UpdaterSettings& s = settings();
    for (FileRecord& record : records) {
        std::string reason;
        if (!matchesDownloadCriteria(reason, record)) {
            if (!quiet && log)
                log->print("\tFile filtered, download criteria does not matches: '%s', %s",
                           reason.c_str(), record.toString(false).c_str());
            continue;
        }
        reason.clear();
        const UpdateObjects& objects = retranslation ? s.retranslationObjects : s.updateObjects;
        if (!matchesMandatoryCriteria(reason, record, objects)) {
            if (!quiet && log)
                log->print("\tFile filtered, mandatory criteria does not matches: '%s', %s",
                           reason.c_str(), record.toString(false).c_str());
            continue;
        }
        record.transaction.currentLocation = callbacks.localFolderOf(record, retranslation);
        record.transaction.newLocation = callbacks.temporaryFileLocation(record);
        STRING note;
        // Without the comparison `note` stays empty and the log line below carries no remark.
        record.transaction.changeStatus = mode == 1 ? compareWithLocal(record, note) : kUnchanged;
        bool replaced = false;
        files.addOrReplace(record, replaced, retranslation);
        if (!quiet && log) {
            if (!note.empty()) note = STRING("(") + note + ")";
            log->print(replaced ? "\tDuplicate file information updated: %s %s"
                                : "\tFile matches download criteria: %s %s",
                       record.toString(false).c_str(), note.c_str());
        }
    }
    // Marked as read only at the very end, so an index that was canceled, unreadable or damaged
    // can be tried again.
    indexesRead.push_back(index);
    return UPD_SUCCESS;
}

// ---- download criteria ------------------------------------------------------

bool FileListBuilder::matchesDownloadCriteria(std::string& reason, const FileRecord& record) {
    // In retranslation mode only the retranslation list counts: language, build number, version
    // and platform are not looked at, since the files are passed on to others. In update mode each
    // check is skipped when the record names no restriction for it, and the first failed check
    // ends the search with its reason.
    UpdaterSettings& s = settings();
    if (retranslation) {
        if (!s.retranslateOnlyListedApplications) return true;
        if (matchesRetranslationList(reason, record)) return true;
        reason += "does not match retranslation list";
        return false;
    }
    if (!record.languages.empty()) {
        const std::string& language = s.language.str();
        bool passed = false;
        for (const STRING& entry : record.languages) {
            // The entry is matched as a prefix of the language set: "en" accepts "en-US", but
            // "en-US" does not accept "en". An empty entry accepts every language.
            if (entry.empty() || language.compare(0, entry.size(), entry.str()) == 0) {
                passed = true;
                break;
            }
        }
        if (!passed) {
            reason += "language check failed";
            return false;
        }
    }
    if (!record.applicationFilter.isEmpty() &&
        !record.applicationFilter.matchesText(s.buildNumberFilter)) {
        reason += "Build number filter does not match (required: ";
        reason += s.buildNumberFilter.str();
        reason += ")";
        return false;
    }
    // One component in common is enough, even if the record names several.
    if (!record.components.empty() &&
        std::none_of(record.components.begin(), record.components.end(),
                     [&](const std::string& c) { return containsComponent(components, c); })) {
        reason += "component does not match";
        return false;
    }
    // Listed versions are upper bounds and one of them is enough: version 8.5 fails against 8.0
    // alone, but passes when 9.0 is listed as well.
    if (!record.applicationVersions.empty() &&
        std::none_of(record.applicationVersions.begin(), record.applicationVersions.end(),
                     [&](const STRING& v) { return isVersionUpTo(s.version, v); })) {
        reason += "product version failed";
        return false;
    }
    if (!matchesPlatform(record)) {
        reason += "platform check failed";
        return false;
    }
    reason += "matches";
    return true;
}

bool FileListBuilder::isVersionUpTo(const STRING& a, const STRING& b) {
    if (a == b) return true;
    int pa[4], pb[4];
    const int positions = std::max(readVersion(a, pa), readVersion(b, pb));
    for (int i = 0; i < positions; ++i) {
        if (pa[i] != pb[i]) return pa[i] < pb[i];
    }
    return true;
}

bool FileListBuilder::matchesPlatform(const FileRecord& record) {
    if (record.operatingSystems.empty()) return true;
    const OperatingSystem& own = settings().operatingSystem;
    for (const OperatingSystem& system : record.operatingSystems) {
        // An entry without a version covers every version of that system; otherwise the version
        // must be equal, not just lower.
        if (system.name == own.name && (system.version.empty() || system.version == own.version))
            return true;
    }
    return false;
}

// Both the application and the component filter must pass. The applications come straight from the
// settings, the components from the builder's own list, which excludeComponents may have
// shortened.
bool FileListBuilder::matchesRetranslationList(std::string& reason, const FileRecord& record) {
    const RetranslationFilter& filter = settings().retranslationFilter;
    if (!matchesRetranslationApplications(reason, record, filter.applicationsAreWhiteList,
                                          filter.applications))
        return false;
    return matchesRetranslationComponents(reason, record, filter.componentsAreWhiteList,
                                          components);
}

bool FileListBuilder::matchesRetranslationApplications(
    std::string& reason, const FileRecord& record, bool whiteList,
    const std::vector<ApplicationComponents>& applications) {
    // A record that is not tied to an application passes in both list modes.
    if (record.applicationFilter.isEmpty()) return true;
    auto entry =
        std::find_if(applications.begin(), applications.end(), [&](const ApplicationComponents& a) {
            return record.applicationFilter.matchesText(a.name);
        });
    if (entry != applications.end()) {
        if (whiteList) {
            // The entry's `components` are compared as versions here. An empty list on either side
            // means no version limit; otherwise one listed version must not be above one of the
            // record's: listed 8.0 accepts a record for 9.0, while listed 9.0 refuses one for 8.0.
            if (entry->components.empty() || record.applicationVersions.empty()) return true;
            for (const STRING& v : record.applicationVersions)
                for (const STRING& w : entry->components)
                    if (isVersionUpTo(w, v)) return true;
            reason += "Not matches retranslation application version filter (While List mode)";
            return false;
        }
        // In black list mode the name alone decides, and the entry's versions are not consulted.
        reason += "Not matches retranslation application filter (Black List mode)";
        return false;
    }
    if (whiteList) {
        reason += "Not matches retranslation application filter (White List mode)";
        return false;
    }
    return true;
}

bool FileListBuilder::matchesRetranslationComponents(std::string& reason, const FileRecord& record,
                                                     bool whiteList,
                                                     const std::vector<std::string>& list) {
    if (record.components.empty()) return true;
    // One listed component settles the whole record. With A and B in the record and only A in the
    // list, a white list lets it through and a black list drops it.
    const bool listed =
        std::any_of(record.components.begin(), record.components.end(),
                    [&](const std::string& c) { return containsComponent(list, c); });
    if (listed) {
        if (whiteList) return true;
        reason +=
            "Matches retranslation list components failed: Black List mode, entry is "
            "filtered out";
        return false;
    }
    if (!whiteList) return true;
    reason +=
        "Matches retranslation list components failed: ComponentID not found in "
        "retranslation list, White List mode, entry is filtered out";
    return false;
}

// Decides by file type and by what was requested. With only urgent patches requested, a mandatory
// patch or index passes, but an optional one does not, because that needs `patches`. Types without
// a case of their own pass either way. The reason is overwritten, not appended to, and is filled
// in on success as well.
bool FileListBuilder::matchesMandatoryCriteria(std::string& reason, const FileRecord& record,
                                               const UpdateObjects& objects) {
    if (retranslation && record.isInlined()) {
        reason = "inlined files are not copied in retranslation mode";
        return false;
    }
    const std::string type = fileTypeText(record.type);
    if (record.mandatory) {
        reason = "mandatory element";
        bool passes = true;
        switch (record.type) {
            case kFileTypeBase:
                passes = objects.bases;
                break;
            case kFileTypePatch:
                passes = objects.patches || objects.urgentPatches;
                break;
            case kFileTypeIndex:
                passes = objects.bases || objects.patches || objects.urgentPatches;
                break;
            default:
                break;
        }
        if (!passes) reason += ", '" + type + "' is not requested for update";
        return passes;
    }
    reason = "optional element";
    switch (record.type) {
        // An optional base is refused even when bases are requested.
        case kFileTypeBase:
            reason += ", " + type + " is not requested for update";
            return false;
        case kFileTypePatch:
        case kFileTypeIndex:
            if (objects.patches) return true;
            reason += ", '" + type + "' is not requested for update";
            return false;
        default:
            return true;
    }
}

// ---- excluded components ----------------------------------------------------

void FileListBuilder::excludeComponents(const std::vector<std::string>& identifiers) {
    // Each identifier is recorded and reported even if it was not in `components`. The gathered
    // files are cleaned once, after the loop, with the whole set.
    for (const std::string& identifier : identifiers) {
        components.erase(
            std::remove_if(components.begin(), components.end(),
                           [&](const std::string& c) { return sameComponent(c, identifier); }),
            components.end());
        excludedComponents.push_back(identifier);
        updater.journal().publishMessage(UPD_EVENT_COMPONENT_NOT_UPDATED, STRING(identifier),
                                         STRING());
    }
    if (!identifiers.empty()) removeFilesOfComponents(identifiers);
}

// Records that name no component are left alone. One that names several loses the excluded names
// and is dropped only when none remain: with A excluded, a record for A and B stays as a record
// for B.
void FileListBuilder::removeFilesOfComponents(const std::vector<std::string>& identifiers) {
    size_t i = 0;
    while (i < files.size()) {
        FileRecord& record = files[i];
        if (record.components.size() == 1) {
            if (containsComponent(identifiers, record.components[0])) {
                // Logged before the erase, because `record` refers into `files` and no longer
                // denotes this entry afterwards.
                if (log)
                    log->print(
                        "\tRemoved optional file from download list with Component Identifier "
                        "'%s': %s",
                        record.components[0].c_str(), record.toString(false).c_str());
                files.erase(files.begin() + long(i));
                // The next record has moved into position i, so going on without the increment
                // keeps it from being skipped.
                continue;
            }
        } else if (record.components.size() > 1) {
            auto& list = record.components;
            list.erase(std::remove_if(
                           list.begin(), list.end(),
                           [&](const std::string& c) { return containsComponent(identifiers, c); }),
                       list.end());
            if (list.empty()) {
                if (log)
                    log->print(
                        "\tRemoved optional file from download list, because all its Component "
                        "Identifiers are optional: %s",
                        record.toString(false).c_str());
                files.erase(files.begin() + long(i));
                continue;
            }
        }
        ++i;
    }
}

}  // namespace VRUPD
