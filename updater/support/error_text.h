// C library errors as the updater shows and reports them. Pure functions.
#ifndef QIV_UPDATER_SUPPORT_ERROR_TEXT_H
#define QIV_UPDATER_SUPPORT_ERROR_TEXT_H

#include <string>

#include "engine/update_result.h"

namespace VRUPD {

// strerror(error) followed by "(" error ")", e.g. "No such file or directory(2)".
std::string lastErrorText(int error);

// ENOENT: 3; EPERM, EACCES, EROFS: 2; any other error: 18.
UpdateResult errnoToResult(int error);

}  // namespace VRUPD

#endif
