// The download of one file of an operation's list. Until the download chain
// lands, a test's own download takes its place; without one the download
// fails as a logic error.
#include "engine/file_list_builder.h"
#include "engine/updater.h"

namespace VRUPD {

namespace {

Updater::DownloadHook g_downloadHook;

}  // namespace

void Updater::setDownloadHook(DownloadHook hook) {
    g_downloadHook = std::move(hook);
}

UpdateResult Updater::downloadFile(const FileRecord& record, FileListBuilder& builder) {
    if (g_downloadHook) return g_downloadHook(*this, record, builder);
    if (log_) log_->print("downloadFile is not built yet");
    return UPD_LOGIC_ERROR;
}

}  // namespace VRUPD
