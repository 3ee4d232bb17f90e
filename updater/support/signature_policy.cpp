#include "support/signature_policy.h"

#include "engine/checksums.h"
#include "engine/update_result.h"
#include "support/local_file.h"
#include "support/signature5.h"

namespace VRUPD {

namespace {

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
        if (!insideSigned) return true;
        if (record.isIndex() && keyReloadMode != 0) return true;
        note = record.isIndex() ? "inside signature is not allowed for current operation"
                                : "inside signature for non-index files is error";
        return false;
    }
    if (keyReloadMode == 0) return false;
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
    if (!record.md5.empty()) {
        std::vector<uint8_t> md5;
        if (calcFileMD5(path, md5) && md5 == record.md5) return true;
    }
    bool insideSigned = false;
    return checker.checkFile(path, insideSigned, note);
}

bool isBufferComplete(const std::vector<uint8_t>& received, Signature6Checker* checker,
                      const FileRecord& record) {
    if (record.size != -1 && received.size() >= size_t(uint32_t(record.size))) return true;
    if (checkSignature5Buffer(received)) return true;
    bool insideSigned = false;
    STRING ignored;
    if (checker && checker->silent().checkBuffer(received, record.fileName, insideSigned, ignored))
        return true;
    if (record.md5.empty() || received.empty()) return false;
    uint8_t md5[16];
    calcMD5(received.data(), uint32_t(received.size()), md5);
    return record.md5 == std::vector<uint8_t>(md5, md5 + 16);
}

}  // namespace VRUPD
