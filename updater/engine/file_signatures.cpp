/*
 * Decides whether a file is accepted for its record by trying signature 5, then the record's MD5,
 * then signature 6. For a downloaded file, a signature 5 or MD5 in the record rules out signature
 * 6, while a local file may still go on to it. Signature 6 state lives in the checker, which
 * readKeys can update from an index-format document before a second attempt.
 */
#include "engine/file_signatures.h"

#include <cstdint>
#include <vector>

#include "engine/checksums.h"
#include "engine/update_result.h"
#include "engine/xml_index_reader.h"
#include "support/lax.h"
#include "support/local_file.h"
#include "support/signature5.h"

namespace VRUPD {

namespace {

// Goes with a true result, so a filled note doesn't by itself mean failure.
const char kInlinedNote[] = "inlined file's signature checked on index file signature check";

}  // namespace

bool checkDownloadedFileSignature(const STRING& path, const FileRecord& record,
                                  Signature6Checker& checker, STRING& note, int keyReloadMode,
                                  CallbackInterface& callbacks, Log* log) {
    note = STRING();
    if (record.isInlined()) {
        note = kInlinedNote;
        return true;
    }
    if (checkSignature5Etalon(path, record.signature5, log)) return true;
    if (!record.md5.empty()) {
        std::vector<uint8_t> md5;
        if (calcFileMD5(path, md5) && md5 == record.md5) return true;
    }
    // Signature 6 is only for records with neither value; when a given one didn't match, the check
    // ends here with an empty note.
    if (!record.signature5.empty() || !record.md5.empty()) return false;

    std::vector<uint8_t> content;
    const UpdateResult r = LocalFile(path, log).read(content);
    if (!isSuccess(r)) {
        note = STRING("signature check error, unable to read file '") + path + "', result " +
               updateResultText(r);
        return false;
    }
    bool insideSigned = false;
    if (checker.checkBuffer(content, path, insideSigned, note)) {
        // A signature reported as inside passes only for an index with a nonzero keyReloadMode;
        // otherwise the check ends without reloading keys.
        if (!insideSigned) return true;
        if (record.isIndex() && keyReloadMode != 0) return true;
        note = record.isIndex() ? "inside signature is not allowed for current operation"
                                : "inside signature for non-index files is error";
        return false;
    }
    if (keyReloadMode == 0) return false;
    // Mode 2 reads keys from this same document and checks the same bytes again. If that fails, or
    // in another nonzero mode, an index can still pass by signature 5.
    if (keyReloadMode == 2) {
        checker.readKeys(content, callbacks);
        if (checker.checkBuffer(content, path, insideSigned, note)) return true;
    }
    return record.isIndex() && checkSignature5File(path);
}

bool checkLocalFileSignature(const STRING& path, const FileRecord& record,
                             Signature6Checker& checker, STRING& note) {
    note = STRING();
    if (record.isInlined()) {
        note = kInlinedNote;
        return true;
    }
    if (checkSignature5File(path)) return true;
    // Unlike in the download check, an MD5 mismatch isn't final: signature 6 still decides.
    if (!record.md5.empty()) {
        std::vector<uint8_t> md5;
        if (calcFileMD5(path, md5) && md5 == record.md5) return true;
    }
    bool insideSigned = false;
    return checker.checkFile(path, insideSigned, note);
}

// Signature6Checker's key reading (support/signature6.h) reads index-format
// XML with the index reader, so it is built with the engine.
void Signature6Checker::readKeys(const std::vector<uint8_t>& document,
                                 CallbackInterface& callbacks) {
    if (document.empty()) {
        if (log_)
            log_->print(
                "Failed to read signature 6 first and second level keys, buffer is "
                "corrupted");
        return;
    }
    // Scratch list for the reader, dropped on return.
    FileRecordList records;
    XmlIndexReader reader(records, *this, STRING(), false, callbacks, log_);
    const char* begin = reinterpret_cast<const char*>(document.data());
    LAX::Xml xml(begin, begin + document.size());
    if (reader.parseElement(xml, 0)) {
        markRegistrySetDirty();
    } else if (log_) {
        log_->print("Failed to read signature 6 first and second level keys, XML parse error");
    }
}

}  // namespace VRUPD
