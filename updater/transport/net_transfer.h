// The transports of a transfer session. NetTransfer knows the session and
// builds the remote and local paths of the session's current file; netSMB
// copies the file from a local folder or a mounted share (any source that is
// not FTP) into the target folder with plain file operations, checks its size
// against the file record and resumes a partly copied target. A transport is
// made for one getFile call; destroying it closes the session's target file.
// One thread.
#pragma once

#include "engine/log.h"
#include "engine/update_result.h"
#include "support/STRING.h"

namespace VRUPD {
class TransferSession;
}

class NetTransfer {
public:
    explicit NetTransfer(VRUPD::TransferSession& session);
    virtual ~NetTransfer();
    NetTransfer(const NetTransfer&) = delete;
    NetTransfer& operator=(const NetTransfer&) = delete;

    virtual VRUPD::UpdateResult getFile() = 0;
    virtual void closeTarget();

    // The source's folder path, the file's server folder and its name; one
    // leading "/" is dropped unless `keepLeadingSlash`. Kept in remotePathText.
    const STRING& remotePath(bool keepLeadingSlash);
    // The target folder followed by the file's name. Kept in localPathText.
    const STRING& localPath();

    const STRING& remotePathText() const { return remotePath_; }
    const STRING& localPathText() const { return localPath_; }

protected:
    STRING remotePath_;
    STRING localPath_;
    VRUPD::TransferSession& session_;
    VRUPD::Log* log_;
};

class netSMB : public NetTransfer {
public:
    using NetTransfer::NetTransfer;
    ~netSMB() override;

    // Copies the session's current file; 0, or 3 or 17 for a missing source
    // or one of another size, 19 when cancelled, 2, 3 or 18 for a file
    // operation that failed.
    VRUPD::UpdateResult getFile() override;
};
