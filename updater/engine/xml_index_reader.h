// Reading of the index files of update sources: XML documents whose
// elements carry everything in attributes. "UpdateFiles" gives the date,
// "UpdateSettings" variables for the product, "FileDescription" and
// "Registry" one file record each (or one per value of their sub-environment
// variables), "LocLang", "FromAppVersion" and "OS" add to the records of the
// latest of those. Registries and keys carried inline go to the signature 6
// checker. Index files come from update sources: file names and folders that
// could lead outside the product's folders refuse the document, and their
// variable references never reach the process environment.
//
// One reader per document, used from one thread; the record list, checker,
// callbacks and log are borrowed.
#pragma once

#include <stack>
#include <vector>

#include "engine/callback_interface.h"
#include "engine/file_record.h"
#include "engine/log.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"
#include "support/lax.h"
#include "support/signature6.h"

namespace VRUPD {

class XmlIndexReader {
public:
    // `records` receives the records; `indexRelativeUrl` is the folder of the
    // index itself on the source; with `allVariants` (retranslation) every
    // value of a sub-environment variable makes a record.
    XmlIndexReader(FileRecordList& records, Signature6Checker& checker,
                   const STRING& indexRelativeUrl, bool allVariants, CallbackInterface& callbacks,
                   Log* log);

    // Reads the elements of one level and, recursively, their children (at
    // most 20 levels). True when the document was read; records added before
    // a failure stay in the list. Start with the whole document and depth 0.
    bool parseElement(LAX::Xml& xml, int depth);

    const STRING& updateDate() const { return updateDate_; }
    std::vector<UpdateSettingsVariable> updateSettingsVariables() const {
        return updateSettingsVariables_;
    }

private:
    void elementStart(const STRING& name, const LAX::AttributeList& attributes);
    void elementEnd();
    void readUpdateFiles(const LAX::AttributeList& attributes);
    void readUpdateSettings(const LAX::AttributeList& attributes);
    void readFileDescription(const LAX::AttributeList& attributes);
    void readLanguage(const LAX::AttributeList& attributes);
    void readApplicationVersion(const LAX::AttributeList& attributes);
    void readOperatingSystem(const LAX::AttributeList& attributes);
    FileRecordList expandSubEnvironment(const STRING& entries, const FileRecord& record);
    FileRecordList applySubEnvironmentVariable(const STRING& name,
                                               const std::vector<STRING>& values,
                                               const FileRecordList& records);
    FileRecordList substituteVariable(const STRING& name, const std::vector<STRING>& values,
                                      const FileRecord& record);
    // Refuses a local folder that lies outside the folders of the product
    // and of the settings' path variables.
    void checkLocalFolder(const STRING& folder);

    std::stack<STRING> elementStack_;
    STRING currentElement_;
    STRING updateDate_;
    FileRecordList& records_;
    size_t firstRecord_ = 0;
    size_t endRecord_ = 0;
    Signature6Checker& signature6Checker_;
    STRING indexRelativeUrl_;
    int unknownDepth_ = 0;
    std::vector<UpdateSettingsVariable> updateSettingsVariables_;
    bool allVariants_;
    CallbackInterface& callbacks_;
    Log* log_;
    std::vector<STRING> allowedFolders_;  // computed at the first record
    bool allowedFoldersKnown_ = false;
};

// The "UpdateDate" of the index file at `path`, or the empty text when it
// cannot be read or parsed; traces through `log`.
STRING readIndexDate(const STRING& path, CallbackInterface& callbacks, Log* log);

}  // namespace VRUPD
