// VRUPD::FileListBuilder: the working file list of one operation (update or
// retranslation) while the engine reads index files, during one attempt on a
// source or one enumeration of the local files. readXmlIndex reads one index
// file from disk, keeps the records that pass the operation's download
// filters (languages, build numbers, components, product versions, operating
// systems, the objects selected, and for retranslation the applications and
// components served), decides each record's change status against the local
// files and fills in the two folders of the file transaction.
// excludeComponents drops the components of an optional file missing on the
// source, and every file only they need.
//
// One builder per operation and attempt, from one thread; the updater, the
// signature 6 checker and the engine's local list and flag are borrowed.
// Nothing here throws: index reads answer a result code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/file_record.h"
#include "engine/log.h"
#include "engine/update_result.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"
#include "support/signature6.h"

namespace VRUPD {

class Updater;

// An index file larger than this is refused (22) before it is read: real
// indexes are far smaller, and a source must not make the engine hold an
// arbitrary amount of memory.
constexpr uint64_t kMaxIndexFileSize = 64ull * 1024 * 1024;

class FileListBuilder {
public:
    // Every list empty; `components` copied from the settings as they are
    // now; the log is the callbacks' log.
    FileListBuilder(Updater& updater, Signature6Checker& signature6Checker, bool retranslation);
    FileListBuilder(const FileListBuilder&) = delete;
    FileListBuilder& operator=(const FileListBuilder&) = delete;

    // Reads the index `folder` + `index.fileName`. `mode` 1 decides each
    // kept record's change status against the local files, 0 leaves every
    // record Unchanged without looking at them; `quiet` drops the per-file
    // trace lines. 0 when the index was read (or had been read before), 19
    // when the run was aborted, 22 when the index is empty, too large,
    // unparsable or lists no file, else the failure of reading it. On any
    // failure the builder is as it was before the call.
    UpdateResult readXmlIndex(const STRING& folder, const FileRecord& index, int mode, bool quiet);
    // A record of the same file is in `indexesRead`.
    bool isIndexRead(const FileRecord& index) const;

    // Whether the record concerns this installation; `reason` receives the
    // explanation for the trace.
    bool matchesDownloadCriteria(std::string& reason, const FileRecord& record);
    // Whether the record's type and obligation are among `objects`.
    bool matchesMandatoryCriteria(std::string& reason, const FileRecord& record,
                                  const UpdateObjects& objects);
    // Drops the components (without case) from this operation, publishes
    // journal message 117 for each and removes the files that only they
    // need.
    void excludeComponents(const std::vector<std::string>& identifiers);
    // Unchanged, Modified or Added for a record against its local file;
    // `note` receives the reason.
    ChangeStatus compareWithLocal(const FileRecord& record, STRING& note);

    // Checks and steps of the filters.
    // True when the version text `a` is not greater than `b`.
    static bool isVersionUpTo(const STRING& a, const STRING& b);
    bool matchesPlatform(const FileRecord& record);
    bool matchesRetranslationList(std::string& reason, const FileRecord& record);
    bool matchesRetranslationApplications(std::string& reason, const FileRecord& record,
                                          bool whiteList,
                                          const std::vector<ApplicationComponents>& applications);
    bool matchesRetranslationComponents(std::string& reason, const FileRecord& record,
                                        bool whiteList, const std::vector<std::string>& components);
    void removeFilesOfComponents(const std::vector<std::string>& identifiers);

    // The records kept so far, one per file, in the order first read.
    FileRecordList files;
    // The "UpdateSettings" variables of every index read, in reading order.
    std::vector<UpdateSettingsVariable> settingsEntries;
    Signature6Checker& signature6Checker;
    // The engine's flag and list of the operation's local files.
    bool& localConsistent;
    FileRecordList& localFiles;
    // Components dropped from this operation, in the order of exclusion.
    std::vector<std::string> excludedComponents;
    const bool retranslation;
    // The component identifiers this operation serves.
    std::vector<std::string> components;
    // The index files already read into `files`.
    FileRecordList indexesRead;
    Updater& updater;
    Log* const log;

private:
    UpdaterSettings& settings();
};

}  // namespace VRUPD
