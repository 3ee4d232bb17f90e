// VRUPD::RollbackInformation: the record of what the last update replaced,
// kept in an ini file ("rollback.conf" beside the saved copies). After an
// update it lists the changed files with the MD5 of each saved copy in the
// rollback folder; a rollback run reads the list back, checks the copies
// and puts them back. The product's callbacks own the ini file and one
// object of this class over it for the whole run.
//
// save() and remove() write the ini file at once (beside, synced, renamed),
// so the record on disk follows every change even when the process dies
// afterwards. One thread.
#pragma once

#include <string>
#include <vector>

#include "engine/file_record.h"
#include "engine/log.h"
#include "support/STRING.h"
#include "support/ini_file.h"

namespace VRUPD {

class RollbackInformation {
public:
    // Both borrowed; `log` may be null.
    RollbackInformation(IniFile& ini, Log* log) : ini_(ini), log_(log) {}
    RollbackInformation(const RollbackInformation&) = delete;
    RollbackInformation& operator=(const RollbackInformation&) = delete;

    // Appends the recorded entries to `list` (an entry that cannot be read
    // is skipped). False only when the ini file has no name.
    bool readRollbackFiles(FileRecordList& list);
    // Replaces the record by the changed files of `list` whose components
    // are not excluded, with the MD5 of each saved copy at `rollbackFolder`
    // (ending with "/") + relative URL + name; Added files get no MD5.
    // `excludedComponents` holds names separated by "," or ";". False when
    // the ini file has no name, an MD5 cannot be computed (the record stays
    // as it was) or the record cannot be written.
    bool save(const FileRecordList& list, const STRING& rollbackFolder,
              const STRING& excludedComponents);
    // Forgets everything recorded; the file on disk becomes empty.
    void remove();

    // ---- inner steps ----
    // n in decimal, "(", the file name, ")".
    static std::string entryIdentifier(size_t n, const std::string& fileName);
    bool readEntry(const std::string& section, FileRecord& record);
    bool writeEntry(size_t n, const std::string& identifier, const FileRecord& record);
    // Clears the ini file and writes the entries.
    bool saveEntries(const FileRecordList& entries);
    // True when either list is empty or no component of the record is
    // excluded (names compared without case).
    static bool componentsAllowed(const std::vector<std::string>& excluded,
                                  const std::vector<std::string>& components);

private:
    // Writes the ini file now, into its folder made again when missing.
    bool write();

    IniFile& ini_;
    Log* log_;
};

}  // namespace VRUPD
