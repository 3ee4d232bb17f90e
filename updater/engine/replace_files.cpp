// The end of an operation on a source: the downloaded files checked by the
// application and committed, and the operation's lists saved.
#include "engine/file_list_builder.h"
#include "engine/updater.h"

namespace VRUPD {

UpdateResult Updater::replaceFiles(FileListBuilder& builder) {
    (void)builder;
    // The file transaction comes with the rollback information.
    if (log_) log_->print("replaceFiles is not built yet");
    return UPD_LOGIC_ERROR;
}

void Updater::saveLists(FileListBuilder& builder) {
    (void)builder;
}

}  // namespace VRUPD
