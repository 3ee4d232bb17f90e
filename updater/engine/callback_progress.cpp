// The progress computation of CallbackInterface: non-virtual members the
// transports call while bytes arrive, kept apart from the defaults of the
// interface (which read the updater configuration and local files) so that
// they build into the updater's base library.
#include <cstdint>
#include <ctime>

#include "engine/callback_interface.h"
#include "engine/update_result.h"

namespace VRUPD {

void CallbackInterface::setProgressStage(int stage, JournalInterface& journal) {
    updateProgress(static_cast<int>(percent_));
    progressStage_ = stage;
    switch (stage) {
        case kStageSourceStarted:
            if (startTime_ == 0) startTime_ = std::time(nullptr);
            break;
        case kStageBuildingList:
            journal.publishMessage(UPD_EVENT_BUILDING_DOWNLOAD_LIST, STRING(), STRING());
            break;
        case kStageReplacing:
            journal.publishMessage(UPD_EVENT_REPLACING_FILES, STRING(), STRING());
            break;
        default:
            break;
    }
}

void CallbackInterface::progressStep() {
    bool granted = false;
    auto take = [&](uint32_t& budget) {
        if (budget == 0) return;
        --budget;
        granted = true;
    };
    switch (progressStage_) {
        case kStageBuildingList:
            ++stepCount_;
            if (stepCount_ % 200 == 0) take(listBudget_);
            break;
        case kStageSourceStarted:
            take(sourceBudget_);
            break;
        case kStageReplacing:
            take(replaceBudget_);
            break;
        default:
            break;
    }
    if (!granted || percent_ > 99) return;
    ++percent_;
    ++stepPoints_;
    updateProgress(static_cast<int>(percent_));
}

void CallbackInterface::bytesTransferred(uint32_t count) {
    receivedBytes_ += count;
    if (progressStage_ != kStageDownloading) return;
    // 64 bits: the byte share may exceed 100 (more bytes than expected) and
    // its product with the budget would overflow 32 bits.
    uint64_t p = 0;
    if (expectedBytes_ != 0)
        p = static_cast<uint64_t>(static_cast<double>(receivedBytes_) * 100.0 /
                                  static_cast<double>(expectedBytes_));
    const uint32_t downloadBudget = 100 - listBudget_ - sourceBudget_ - replaceBudget_;
    p = p * downloadBudget / 100 + stepPoints_;
    if (p == 0) p = 1;
    if (p > 98) p = 99;
    if (p < percent_)
        p = percent_;
    else
        percent_ = static_cast<uint32_t>(p);
    updateProgress(static_cast<int>(p));
}

}  // namespace VRUPD
