// CNetFacilityHTTP's reading of one answer and the writing of its body.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "support/error_text.h"
#include "support/local_file.h"
#include "support/signature_policy.h"
#include "transport/net_facility.h"
#include "transport/transfer_session.h"

using namespace VRUPD;

namespace {

// Also bounds the search for the header's end: until the blank line arrives the bytes pile up in
// this buffer, and a full buffer without one ends the answer. After the header each read starts at
// the front again.
constexpr size_t kReceiveBufferSize = 65536;
// Counts the header without its closing blank line: 8191 bytes pass, 8192 are refused.
constexpr size_t kHeaderBufferSize = 8192;

// The target file of one answer, closed on every way out.
struct TargetFile {
    ~TargetFile() { close(); }
    void close() {
        if (file) fclose(file);
        file = nullptr;
    }
    FILE* file = nullptr;
};

// Opens the target never through a link and not inherited by children:
// appending, or emptied.
FILE* openTarget(const STRING& path, bool append) {
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    const int descriptor = ::open(path.c_str(), flags, 0644);
    if (descriptor == -1) return nullptr;
    FILE* file = fdopen(descriptor, append ? "ab" : "wb");
    if (!file) {
        // ::close may overwrite errno, and the callers turn errno into the result they report.
        const int error = errno;
        ::close(descriptor);
        errno = error;
    }
    return file;
}

}  // namespace

// Opens the target with the first part and leaves it open in the caller's `target`, also after a
// failed write, so closing it stays with the caller. Each failure is published to the journal
// before it is returned.
UpdateResult CNetFacilityHTTP::saveBodyPart(const char* bytes, size_t count, uint32_t resumeOffset,
                                            FILE*& target, const FileRecord& file,
                                            JournalInterface& journal) {
    const STRING path = file.localPath + file.fileName;
    if (!bytes || count == 0) {
        if (log_)
            log_->print("Failed to save data to file, invalid parameter, for file '%s'",
                        path.c_str());
        journal.publishMessage(UPD_FILE_OPERATION_FAILURE, path, STRING());
        return UPD_FILE_OPERATION_FAILURE;
    }
    if (!target) {
        // The offset matters only for the first part. A fresh file starts at 0 and is emptied; by
        // the second part the caller has raised the offset to, say, 1000, but the target is
        // already open.
        target = openTarget(path, resumeOffset != 0);
        if (!target) {
            const int error = errno;
            if (log_)
                log_->print("Failed to save data, unable to open file '%s', last error '%s'",
                            path.c_str(), lastErrorText(error).c_str());
            journal.publishMessage(errnoToResult(error), path, STRING());
            return errnoToResult(error);
        }
    }
    // Cleared so that a short write which sets no errno is reported as EIO and not as some older
    // error.
    errno = 0;
    if (fwrite(bytes, 1, count, target) != count) {
        const int error = errno ? errno : EIO;
        if (log_)
            log_->print("Failed to save data, unable to write to file '%s', last error '%s'",
                        path.c_str(), lastErrorText(error).c_str());
        journal.publishMessage(errnoToResult(error), path, STRING());
        return errnoToResult(error);
    }
    return UPD_SUCCESS;
}

// Stands in for a missing Content-Length, with the cheapest test first. `body` must hold the file
// from byte 0, a resumed part included, as the expected size is that of the whole file. A size of
// -1 switches the size test off; other negative values are read as unsigned, so -2 stands for
// 4294967294.
bool CNetFacilityHTTP::bodyCompleteWithoutLength(const std::vector<uint8_t>& body,
                                                 Signature6Checker* checker,
                                                 const FileRecord& file) const {
    // The expected size costs nothing to compare.
    if (file.size != -1 && body.size() >= size_t(uint32_t(file.size))) return true;
    // While more bytes wait on the socket the body is not complete yet for
    // any check worth its hashing: the next read takes them first. So the
    // body is hashed once per pause of the peer, not after every read.
    pollfd entry{socket_.descriptor(), POLLIN, 0};
    // With a timeout of 0 this never waits. A closed peer or a poll error also gives a nonzero
    // result and is left to the next receive.
    if (::poll(&entry, 1, 0) != 0) return false;
    return isBufferComplete(body, checker, file);
}

// Reads header and body in one loop, which ends at the announced length, when the completeness
// test holds or when the peer closes. UPD_SUCCESS means that an answer was read, whatever its
// status: a 404 returns it too, so the caller has to look at header.status.
UpdateResult CNetFacilityHTTP::readResponse(CHTTPData& request, HTTPResponseHeader& header,
                                            bool throughProxy, Signature6Checker* checker) {
    const STRING path = request.file.localPath + request.file.fileName;
    // The whole file as far as it came, for the completeness test of a body
    // without a length.
    std::vector<uint8_t> body;
    // With 500 bytes on disk and an expected size of 800, the completeness test must hold after
    // 300 new bytes, so the old part is loaded in front of them.
    if (request.resumeOffset != 0) {
        const UpdateResult r = LocalFile(path, log_).read(body);
        if (!isSuccess(r) || body.size() != request.resumeOffset) {
            if (log_)
                log_->print(
                    "Unable to read local HTTP file part for regetting feature '%s', regetting "
                    "position is %d, result '%s'",
                    path.c_str(), int(request.resumeOffset), updateResultText(r).c_str());
            session_.journal().publishMessage(r, path, STRING());
            return r;
        }
    }

    TargetFile target;
    std::vector<char> buffer(kReceiveBufferSize);
    size_t inBuffer = 0;
    bool headerComplete = false;
    bool bodyExpected = false;
    int64_t total = 0;
    for (;;) {
        UpdateResult r = UPD_SUCCESS;
        const int got = socket_.receive(buffer.data() + inBuffer, int(buffer.size() - inBuffer), r);
        if (r != UPD_SUCCESS) {
            // A body without a length ends where the peer closes.
            if (headerComplete && bodyExpected && r == UPD_CONNECTION_CLOSED &&
                header.contentLength < 0)
                break;
            target.close();
            if (!headerComplete) return r;
            // Another answer's body is not kept: it ends here. The peer has
            // closed the connection, or left it where nobody knows the
            // next answer's start.
            header.connectionClose = header.proxyConnectionClose = 1;
            // What was written stays on disk after a failure, and CHTTPData::init takes the file's
            // size as the next offset. For other statuses the header is all that counts, so a
            // broken-off body is no failure.
            return bodyExpected ? r : UPD_SUCCESS;
        }
        inBuffer += size_t(got);

        const char* part = buffer.data();
        size_t partSize = inBuffer;
        if (!headerComplete) {
            // Searches from the front each time, so an end mark split between two reads is found,
            // and by length, since the buffer has no closing zero.
            const char* end =
                static_cast<const char*>(memmem(buffer.data(), inBuffer, "\r\n\r\n", 4));
            if (!end) {
                if (inBuffer < buffer.size()) continue;
                if (log_)
                    log_->print(
                        "Failed to get response, internal error. Bytes in buffer %d, local buffer "
                        "size %d",
                        int(inBuffer), int(buffer.size()));
                return UPD_LOGIC_ERROR;
            }
            const size_t length = size_t(end - buffer.data());
            headerComplete = true;
            if (length >= kHeaderBufferSize) {
                if (log_)
                    log_->print(
                        "Failed to get response, internal error. HTTP header lenght %d, buffer "
                        "size %d",
                        int(length), int(kHeaderBufferSize));
                return UPD_LOGIC_ERROR;
            }
            const std::string text(buffer.data(), length);
            if (log_) log_->print("HTTP response received:\n%s", traceText(text).c_str());
            if (!header.parse(text.c_str())) {
                if (log_)
                    log_->print(
                        "Failed to get response, internal error. failed to load HTTP header");
                return UPD_LOGIC_ERROR;
            }
            if (header.contentLengthInvalid) {
                if (log_) log_->print("Failed to get response, invalid HTTP content length");
                header.connectionClose = header.proxyConnectionClose = 1;
                return UPD_DOWNLOAD_ERROR;
            }
            // Bodies of other statuses are read and counted but not written, which brings a kept
            // connection to the start of the next answer.
            bodyExpected = header.status == 200 || header.status == 206;
            part = end + 4;
            // With 1000 bytes received and a header of 200, the body starts at 204 and 796 bytes
            // of it are here.
            partSize = inBuffer - length - 4;
            // A proxy can wrap an FTP server's refusal in a page with status 200. The test runs
            // before the target is opened, so a page recognised here neither empties nor joins the
            // local file.
            if (header.status == 200 && throughProxy && request.scheme == "ftp" &&
                containsFtpNotFound(part, partSize)) {
                if (log_) log_->print("FTP code 550 detected: file is not found");
                header.status = 404;
                bodyExpected = false;
            }
            if (header.status == 200 && request.resumeOffset != 0) {
                // The server sends the whole file, not the rest: it replaces
                // the part on disk.
                if (log_)
                    log_->print("Range of '%s' not served, the file is received from its start",
                                path.c_str());
                // Offset, `body` and file start over together: the offset counts from 0, the
                // completeness test no longer sees the old part, and the file is emptied at once,
                // even if no body byte follows.
                request.resumeOffset = 0;
                body.clear();
                target.file = openTarget(path, false);
                if (!target.file) {
                    const UpdateResult e = errnoToResult(errno);
                    if (log_)
                        log_->print(
                            "Failed to save data, unable to open file '%s', last error '%s'",
                            path.c_str(), lastErrorText(errno).c_str());
                    session_.journal().publishMessage(e, path, STRING());
                    return e;
                }
            }
        }
        // What follows the announced length is no part of this answer, and
        // the connection cannot carry another one.
        if (header.contentLength >= 0 && total + int64_t(partSize) > header.contentLength) {
            partSize = size_t(header.contentLength - total);
            header.connectionClose = header.proxyConnectionClose = 1;
        }
        total += int64_t(partSize);
        if (bodyExpected && partSize != 0) {
            const UpdateResult s = saveBodyPart(part, partSize, request.resumeOffset, target.file,
                                                request.file, session_.journal());
            if (!isSuccess(s)) {
                target.close();
                if (log_)
                    log_->print("Failed to write data obtained from HTTP Server to file '%s'",
                                request.file.fileName.c_str());
                return s;
            }
            request.resumeOffset += uint32_t(partSize);
            // Only the completeness test reads `body`, so the new bytes of an answer with a length
            // are not also held in memory.
            if (header.contentLength < 0) body.insert(body.end(), part, part + partSize);
            session_.bytesTransferred(uint32_t(partSize));
        }
        inBuffer = 0;
        // Tested in the pass that brought the header too: a length of 0 ends here, where another
        // receive would wait for bytes that never come.
        if (header.contentLength >= 0) {
            if (total >= header.contentLength) break;
        } else if (bodyExpected && bodyCompleteWithoutLength(body, checker, request.file)) {
            break;
        }
    }
    // fwrite may have left bytes in the stream's buffer, so a full disk can show up only here, and
    // close() reports nothing. On a failure the destructor closes the file.
    if (target.file && fflush(target.file) != 0) {
        const int error = errno;
        if (log_)
            log_->print("Failed to save data, unable to write to file '%s', last error '%s'",
                        path.c_str(), lastErrorText(error).c_str());
        session_.journal().publishMessage(errnoToResult(error), path, STRING());
        return errnoToResult(error);
    }
    target.close();
    if (header.contentLength < 0 && bodyExpected) {
        // Ended by the peer's close (or early by the file's checks): the
        // connection is not used again.
        header.connectionClose = header.proxyConnectionClose = 1;
    }
    if (log_)
        log_->print("HTTP message successfully received, content length = %d",
                    header.contentLength);
    return UPD_SUCCESS;
}
