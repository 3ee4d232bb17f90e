/*
 * Checks signature 5 of a file or a buffer through the sign_check functions, and reads the
 * signature text stored near a file's end. checkSignature5Etalon joins the two: the stored text
 * must equal the expected one, and the file must also pass checkSignature5File.
 */
#include "support/signature5.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "datatree/sign5.h"
#include "support/error_text.h"

namespace VRUPD {

namespace {

// The text starts this far before the end of the file.
constexpr off_t kSignature5TextOffset = 60;

}  // namespace

bool checkSignature5File(const STRING& path) {
    return sign_check_file(path.c_str(), 1, nullptr, 0, 0) == SIGN_OK;
}

bool checkSignature5Buffer(const std::vector<uint8_t>& data) {
    // data() of an empty vector may or may not be null, so null is passed explicitly.
    return sign_check_memory(data.empty() ? nullptr : data.data(), data.size(), nullptr, 1, nullptr,
                             0, 0) == SIGN_OK;
}

bool readSignature5Text(const STRING& path, char* text, Log* log) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (log)
            log->print(
                "Failed to get signature from file '%s', failed to open file, last error '%s'",
                path.c_str(), lastErrorText(errno).c_str());
        return false;
    }
    // In a file of 1000 bytes the text starts at offset 940. A file shorter than 60 bytes makes
    // the seek fail.
    bool ok = ::lseek(fd, -kSignature5TextOffset, SEEK_END) >= 0;
    size_t done = 0;
    while (ok && done < size_t(kSignature5TextSize)) {
        ssize_t n = ::read(fd, text + done, size_t(kSignature5TextSize) - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // End of file sets no errno, so an older value is cleared before it reaches the log.
            if (n == 0) errno = 0;
            ok = false;
            break;
        }
        done += size_t(n);
    }
    int error = errno;
    ::close(fd);
    if (!ok) {
        if (log)
            log->print(
                "Failed to extract signature from file '%s', failed to read file, last error '%s'",
                path.c_str(), lastErrorText(error).c_str());
        return false;
    }
    return true;
}

bool checkSignature5Etalon(const STRING& path, const STRING& etalon, Log* log) {
    // Without this test an empty etalon would match a text that begins with NUL.
    if (etalon.empty()) return false;
    // readSignature5Text adds no terminator; the extra zeroed byte ends the string when the text
    // fills its whole size.
    char text[kSignature5TextSize + 1] = {};
    if (!readSignature5Text(path, text, log)) return false;
    // The text ends at its first NUL; the etalon is compared whole.
    if (etalon != STRING(text)) {
        if (log)
            log->print("Wrong signature 5 for file '%s', actually '%s' expected '%s'", path.c_str(),
                       text, etalon.c_str());
        return false;
    }
    if (!checkSignature5File(path)) {
        if (log)
            log->print(
                "Inside signature 5 check against etalon failed for file '%s', actually '%s' "
                "expected '%s'",
                path.c_str(), text, etalon.c_str());
        return false;
    }
    return true;
}

}  // namespace VRUPD
