// One attempt of a run on the current source: both primary indexes, the
// secondary indexes, the bases and the replacement, for each operation that
// is not finished, in the order each step asks for.
#include "engine/file_list_builder.h"
#include "engine/updater.h"

namespace VRUPD {

namespace {

// One hook for the whole process, shared by all Updater objects and empty until setAttemptHook
// fills it. While it is set, updateFromSource hands it the attempt and does nothing else.
Updater::AttemptHook g_attemptHook;

// These codes settle an operation at index time: it is marked finished with the code as its result
// and skips the later steps. This is not the same as success, since isSuccess rejects 36.
bool isFinalParseResult(UpdateResult code) {
    return code == UPD_ALL_UP_TO_DATE || code == UPD_LOCAL_BASES_NEWER ||
           code == UPD_NOTHING_REQUESTED;
}

// A cancel or connection failure stops the attempt for both operations. Any other failure, such as
// 17, stays with its own operation and the loop goes on.
bool endsAttempt(UpdateResult code) {
    return code == UPD_CANCELED || isConnectionFailure(code);
}

}  // namespace

void Updater::setAttemptHook(AttemptHook hook) {
    g_attemptHook = std::move(hook);
}

// The outcome goes into the result and finished members, which updateFromSources reads to repeat
// the source, move on or stop. Without a hook, the out parameter is set only once
// downloadPrimaryIndex lets the attempt go on, and a repeat of the source depends on it.
void Updater::updateFromSource(bool& primaryIndexDownloaded) {
    if (g_attemptHook) {
        g_attemptHook(*this, primaryIndexDownloaded);
        return;
    }
    callbacks_.setProgressStage(kStageSourceStarted, journal_);
    Signature6Checker checker = Signature6Checker::create(callbacks_.log());
    // Releases the checker on every way out. Locals die in reverse order, so both builders, which
    // are given the checker, are gone before release() runs, and the checker object itself goes
    // last.
    struct Release {
        Signature6Checker& checker;
        ~Release() { checker.release(); }
    } release{checker};
    FileListBuilder retranslation(*this, checker, true);
    FileListBuilder update(*this, checker, false);

    if (!downloadPrimaryIndex(retranslation, update)) return;
    primaryIndexDownloaded = true;
    // On a repeat, retriedVersion_ holds the version that failed before. If the fresh index brings
    // the same one, the results are left alone, so the earlier failure still sends
    // updateFromSources to the next source.
    if (retriedVersion_ == currentVersion_) {
        if (log_)
            log_->print(
                "Index downloaded second time, but the version on the source is the same %s",
                currentVersion_.c_str());
        return;
    }
    // Clears what an earlier pass left, for instance 17, because the index loop below takes only
    // operations whose result is 0. A missing file code stays: with retranslation at 6 and a
    // substituted index for the update, retranslation is skipped and the update goes on.
    auto keepOrReset = [](UpdateResult& result) {
        if (!isFinalParseResult(result) && !isMissingFile(result)) result = 0;
    };
    if (!retranslationFinished_) keepOrReset(retranslationResult_);
    if (!updateFinished_) keepOrReset(updateResult_);

    // Secondary indexes, retranslation first.
    struct Operation {
        const char* name;
        FileListBuilder& builder;
        UpdateResult& result;
        bool& finished;
    };
    Operation retranslationOperation{"retranslation", retranslation, retranslationResult_,
                                     retranslationFinished_};
    Operation updateOperation{"update", update, updateResult_, updateFinished_};
    for (Operation* op : {&retranslationOperation, &updateOperation}) {
        if (op->finished || op->result != 0) continue;
        if (log_)
            log_->print("========= download index for %s operation started =========", op->name);
        op->result = downloadSecondaryIndexes(op->builder, false);
        if (isFinalParseResult(op->result)) op->finished = true;
        if (log_)
            log_->print("========= download index for %s operation, result: %s =========", op->name,
                        updateResultText(op->result).c_str());
        if (endsAttempt(op->result)) return;
    }
    callbacks_.setProgressStage(kStageDownloading, journal_);
    computeExpectedSize(update, retranslation);

    // Bases, update first.
    for (Operation* op : {&updateOperation, &retranslationOperation}) {
        if (op->finished || !isSuccess(op->result)) continue;
        if (log_) log_->print("========= download %s bases operation started =========", op->name);
        op->result = downloadBases(op->builder);
        if (log_)
            log_->print("========= download %s bases result: %s =========", op->name,
                        updateResultText(op->result).c_str());
        if (endsAttempt(op->result)) return;
    }

    // Replacement, retranslation first.
    const bool retranslationDue = !retranslationFinished_ && isSuccess(retranslationResult_);
    // Both conditions are fixed before the first replacement, so the stage is announced once, and
    // only if a replacement follows.
    const bool updateDue = !updateFinished_ && isSuccess(updateResult_);
    if (retranslationDue || updateDue) callbacks_.setProgressStage(kStageReplacing, journal_);
    for (Operation* op : {&retranslationOperation, &updateOperation}) {
        if (op == &retranslationOperation ? !retranslationDue : !updateDue) continue;
        if (log_) log_->print("========= replacing %s bases operation started =========", op->name);
        op->result = replaceFiles(op->builder);
        // Set whatever replaceFiles answered. updateFromSources looks at unfinished operations
        // only, so a failed replacement does not by itself cause a repeat or another source.
        op->finished = true;
        if (log_)
            log_->print("========= replacing %s bases result: %s =========", op->name,
                        updateResultText(op->result).c_str());
    }
}

// Downloads for the update first, but parses for retranslation first. True lets the attempt go on,
// even when one operation already carries a failure or is finished.
bool Updater::downloadPrimaryIndex(FileListBuilder& retranslation, FileListBuilder& update) {
    UpdateResult result = 0;
    // Set inside the blocks below but read after them, so primaryIndexRecord has to return a
    // reference to a record that outlives those blocks.
    const FileRecord* failed = nullptr;
    if (!updateFinished_) {
        const FileRecord& record = primaryIndexRecord(false, false);
        if (log_)
            log_->print(
                "========= Downloading primary index to temporary folder %s for update "
                "operation =========",
                callbacks_.temporaryFileLocation(record).c_str());
        result = downloadFile(record, update);
        failed = &record;
    }
    if (!retranslationFinished_ && result == 0) {
        const FileRecord& record = primaryIndexRecord(false, true);
        if (log_)
            log_->print(
                "========= Downloading primary index to temporary folder %s for "
                "retranslation operation =========",
                callbacks_.temporaryFileLocation(record).c_str());
        result = downloadFile(record, retranslation);
        failed = &record;
    }
    if (log_)
        log_->print("========= Downloading primary index result %s =========",
                    updateResultText(result).c_str());
    if (result == UPD_CANCELED) {
        if (!retranslationFinished_) retranslationResult_ = UPD_CANCELED;
        if (!updateFinished_) updateResult_ = UPD_CANCELED;
        return false;
    }
    if (result != 0) {
        if (!retranslationFinished_) retranslationResult_ = result;
        if (!updateFinished_) updateResult_ = result;
        if (log_)
            log_->print("Primary index not downloaded: %s result = %s",
                        failed ? failed->toString(false).c_str() : "",
                        updateResultText(result).c_str());
        if (!isMissingFile(result)) return false;
        // Only the update can use a substitute index. With the update finished, the attempt goes
        // on with the missing file code, which makes the loops skip retranslation.
        if (updateFinished_) return true;
        if (!substitutePrimaryIndex(update)) {
            if (log_)
                log_->print("Failed to parse substituted index in update temporary folder %s",
                            updateResultText(result).c_str());
            updateResult_ = result;
            return false;
        }
        // The code stored above would make the index loop skip the update, so it is cleared now
        // that a substitute is in place; any other code found here is kept.
        if (isMissingFile(updateResult_)) updateResult_ = 0;
        if (log_)
            log_->print("Substitute update primary index result: %s",
                        updateResultText(updateResult_).c_str());
        return true;
    }
    if (!retranslationFinished_) {
        const UpdateResult parsed = parsePrimaryIndex(retranslation);
        if (isFinalParseResult(parsed)) {
            retranslationResult_ = parsed;
            retranslationFinished_ = true;
        } else if (parsed != 0) {
            if (log_)
                log_->print("Failed to parse primary index in retranslation temporary folder %s",
                            updateResultText(parsed).c_str());
            retranslationResult_ = parsed;
            // A bad retranslation index fails the update too, while a bad update index further
            // down leaves the retranslation result alone.
            if (!updateFinished_) updateResult_ = parsed;
            return false;
        }
    }
    if (!updateFinished_) {
        const UpdateResult parsed = parsePrimaryIndex(update);
        if (isFinalParseResult(parsed)) {
            updateResult_ = parsed;
            updateFinished_ = true;
        } else if (parsed != 0) {
            if (log_)
                log_->print("Failed to parse primary index in update temporary folder %s",
                            updateResultText(parsed).c_str());
            updateResult_ = parsed;
            return false;
        }
    }
    return true;
}

}  // namespace VRUPD
