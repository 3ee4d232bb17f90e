// The reader of the updater configuration file: a small signed XML document
// in the product folder that says where the primary index lies (its file
// name, its folder on the source and its local folder):
//
//   <UpdaterSettingsSection>
//     <UpdateFileDescription Filename="..." RelativeSrvPath="..." LocalPath="..."/>
//   </UpdaterSettingsSection>
//
// Elements of other names are skipped with everything inside them. The
// signature check and the fallback to a built-in description belong to the
// caller (CallbackInterface::primaryIndexFile). Also the engine's stand-in
// for detecting the host's region. One thread.
#pragma once

#include <stack>

#include "engine/file_record.h"
#include "engine/log.h"
#include "support/STRING.h"
#include "support/lax.h"

namespace VRUPD {

class UpdaterConfigurationReader {
public:
    // `record` (the caller's primary index record) and `log` (may be null)
    // are borrowed.
    UpdaterConfigurationReader(FileRecord& record, Log* log) : record_(record), log_(log) {}

    // Reads the elements at the position of `xml` and below, `depth` levels
    // down (the caller starts at 0 with the whole file). True when the
    // document was accepted: the record's fileName, relativeUrl and
    // localPath then hold what it gave. False, with one trace line, for
    // nesting deeper than 20 levels, a syntax error, an "UpdateFileDescription"
    // outside "UpdaterSettingsSection", or one without attributes or without
    // a file name. Throws nothing.
    bool parseElement(LAX::Xml& xml, int depth);

private:
    void elementStart(const STRING& name, const LAX::AttributeList& attributes);
    void readFileDescription(const STRING& name, const LAX::AttributeList& attributes);
    void elementEnd();

    std::stack<STRING> elementStack_;
    STRING currentElement_;
    int unknownDepth_ = 0;
    FileRecord& record_;
    Log* log_;
};

// "*" (every region): the host's region is not detected on this platform;
// traced when a log is given.
STRING detectRegion(Log* log);

}  // namespace VRUPD
