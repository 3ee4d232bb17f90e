/*
 * Tries the proofs of completeness in turn and stops at the first that holds.
 */
#include "support/signature_policy.h"

#include "engine/checksums.h"
#include "support/signature5.h"

namespace VRUPD {

bool isBufferComplete(const std::vector<uint8_t>& received, Signature6Checker* checker,
                      const FileRecord& record) {
    if (record.size != -1 && received.size() >= size_t(uint32_t(record.size))) return true;
    if (checkSignature5Buffer(received)) return true;
    bool insideSigned = false;
    STRING ignored;
    // A partial buffer normally fails here, so the silent handle and the discarded text keep that
    // out of the log.
    if (checker && checker->silent().checkBuffer(received, record.fileName, insideSigned, ignored))
        return true;
    // Without a recorded MD5 there is nothing left to compare.
    if (record.md5.empty() || received.empty()) return false;
    uint8_t md5[16];
    calcMD5(received.data(), uint32_t(received.size()), md5);
    return record.md5 == std::vector<uint8_t>(md5, md5 + 16);
}

}  // namespace VRUPD
