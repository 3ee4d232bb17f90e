/*
 * Copies a file by descriptor reads and stdio writes, carrying on where a shorter target left off.
 * getFile first has the base class build both paths, then settles the size against the file
 * record, opens the source, and only then touches the target. The session owns the target stream,
 * the abort flag and the progress count, while the transport owns just the source descriptor.
 * Error returns leave the target open in the session, and the transport's destructor closes it.
 */
#include "transport/net_transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "support/error_text.h"
#include "support/local_file.h"
#include "support/url.h"
#include "transport/transfer_session.h"

using namespace VRUPD;

// The log pointer is fetched once here and may be null, so each trace below tests it first.
NetTransfer::NetTransfer(TransferSession& session) : session_(session), log_(session.log()) {}

NetTransfer::~NetTransfer() {
    // This covers the returns of getFile that leave in the middle of a copy with the target still
    // open.
    session_.closeTargetFile();
}

void NetTransfer::closeTarget() {
    session_.closeTargetFile();
}

const STRING& NetTransfer::remotePath(bool keepLeadingSlash) {
    STRING path = withoutRootSlash(session_.source().path) +
                  withoutRootSlash(session_.file().relativeUrl) + session_.file().fileName;
    // Only one slash goes: "//a/b" becomes "/a/b". The empty test must come first, because the
    // first character is read after it.
    if (!keepLeadingSlash && !path.empty() && path.str()[0] == '/')
        path = STRING(path.str().substr(1));
    // The result lives in the member because a reference is returned; the next call overwrites
    // what an earlier caller still refers to.
    remotePath_ = path;
    return remotePath_;
}

const STRING& NetTransfer::localPath() {
    localPath_ = withoutRootSlash(session_.targetFolder()) + session_.file().fileName;
    return localPath_;
}

netSMB::~netSMB() = default;

namespace {

// Also the most that is copied between two looks at the abort flag.
constexpr size_t kBlock = 102400;

// The source file, closed on every return.
struct SourceFile {
    ~SourceFile() {
        // Descriptor 0 is a valid one, so -1 marks "not opened".
        if (descriptor != -1) ::close(descriptor);
    }
    int descriptor = -1;
};

}  // namespace

UpdateResult netSMB::getFile() {
    // Both names refer to members of this object, so neither path may be rebuilt while the copy
    // runs.
    const STRING& remote = remotePath(true);
    const STRING& local = localPath();
    FileRecord& file = session_.file();

    const int64_t sourceSize = LocalFile(remote, nullptr).size();
    // A recorded size of -1 means none is known yet: the size found is stored and nothing is
    // compared.
    if (file.size == -1) {
        file.size = int32_t(sourceSize);
    } else if (file.size != sourceSize) {
        // Size 0 where the record expects another size is reported as a missing file, not as a
        // wrong one.
        if (sourceSize == 0) return UPD_NO_SUCH_FILE;
        if (log_)
            log_->print("File presents on source but its size %d differs from expected %d for '%s'",
                        int(sourceSize), int(file.size), remote.c_str());
        return UPD_INVALID_SIGNATURE;
    }

    SourceFile source;
    source.descriptor = ::open(remote.c_str(), O_RDONLY | O_CLOEXEC);
    if (source.descriptor == -1) {
        // errno is saved at once, since the calls made for the trace may change it.
        int error = errno;
        if (log_)
            log_->print("Get file error: failed to open source file '%s', last error '%s'",
                        remote.c_str(), lastErrorText(error).c_str());
        return errnoToResult(error);
    }

    // A target longer than the source is no earlier part of it: copy anew.
    int64_t localSize = LocalFile(local, nullptr).size();
    if (localSize > sourceSize) localSize = 0;
    // Resuming goes by length alone. With a source of 250000 bytes and a target of 102400, reading
    // starts at 102400 and takes 102400 and then 45200 bytes. With equal lengths the first read
    // returns 0 and the copy succeeds without writing.
    if (localSize != 0 && lseek(source.descriptor, localSize, SEEK_SET) == -1) {
        int error = errno;
        if (log_)
            log_->print(
                "Get file error: seek to %d position error on source file '%s', last error '%s'",
                int(localSize), remote.c_str(), lastErrorText(error).c_str());
        session_.journal().publishMessage(errnoToResult(error), remote, STRING());
        return errnoToResult(error);
    }

    session_.closeTargetFile();
    int error = 0;
    // The second argument is true only when the copy starts from nothing; a target to be resumed
    // must keep its bytes.
    if (!session_.openTarget(local, localSize == 0, error)) {
        if (log_) {
            if (localSize == 0)
                log_->print("Get file error: failed to open target file '%s', last error '%s'",
                            local.c_str(), lastErrorText(error).c_str());
            else
                log_->print(
                    "Get file error: failed to open in target file '%s' in 'r+bc' mode, last error "
                    "'%s'",
                    local.c_str(), lastErrorText(error).c_str());
        }
        session_.journal().publishMessage(errnoToResult(error), local, STRING());
        return errnoToResult(error);
    }
    FILE* target = session_.target();
    // The target has to stand at the same offset as the source, or the new bytes would land over
    // the old ones.
    if (localSize != 0 && fseeko(target, localSize, SEEK_SET) != 0) {
        error = errno;
        if (log_)
            log_->print("Get file error: seek on %u position error on file '%s', last error '%s'",
                        unsigned(localSize), local.c_str(), lastErrorText(error).c_str());
        session_.journal().publishMessage(errnoToResult(error), local, STRING());
        return errnoToResult(error);
    }

    std::vector<char> buffer(kBlock);
    for (;;) {
        // Cancelling leaves the blocks already written in the target, so a later call can resume
        // behind them.
        if (session_.aborted()) return UPD_CANCELED;
        ssize_t got = ::read(source.descriptor, buffer.data(), buffer.size());
        // A read interrupted by a signal is no failure; going round again also looks at the abort
        // flag once more.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            if (log_)
                log_->print("Read operation error on file '%s', last error '%s'", remote.c_str(),
                            lastErrorText(error).c_str());
            session_.journal().publishMessage(errnoToResult(error), remote, STRING());
            return errnoToResult(error);
        }
        if (got == 0) break;
        // A short write need not set errno. Clearing it keeps a stale value from being reported,
        // and EIO stands in when none was set.
        errno = 0;
        // Flushing each block brings a write error out here, before the block is counted as
        // transferred.
        if (fwrite(buffer.data(), 1, size_t(got), target) != size_t(got) || fflush(target) != 0) {
            error = errno ? errno : EIO;
            if (log_)
                log_->print("Write operation error on file '%s', last error '%s'", local.c_str(),
                            lastErrorText(error).c_str());
            session_.journal().publishMessage(errnoToResult(error), local, STRING());
            return errnoToResult(error);
        }
        session_.bytesTransferred(uint32_t(got));
    }
    session_.closeTargetFile();
    return UPD_SUCCESS;
}
