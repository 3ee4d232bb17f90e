/*
 * Turns errno values into display text and into the updater's result codes, where an error without
 * a case of its own becomes the general file operation failure.
 */
#include "support/error_text.h"

#include <cerrno>
#include <cstring>

namespace VRUPD {

std::string lastErrorText(int error) {
    return std::string(std::strerror(error)) + "(" + std::to_string(error) + ")";
}

UpdateResult errnoToResult(int error) {
    switch (error) {
        case ENOENT:
            return UPD_NO_SUCH_FILE;
        case EPERM:
        case EACCES:
        case EROFS:
            return UPD_NOT_ENOUGH_PERMISSIONS;
        default:
            return UPD_FILE_OPERATION_FAILURE;
    }
}

}  // namespace VRUPD
