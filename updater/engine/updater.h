// VRUPD::Updater: the engine object of one updater run. The program creates
// one over its callbacks, journal and log, asks it for one run and destroys
// it. The object keeps what lives for the run: the two operations (update of
// the product's files, retranslation into the folder that serves other
// hosts) with their results, the source list and the transfer session that
// reaches the sources, the local file lists and the downloads already tried
// on the current source. One thread; nothing here throws on ordinary
// failures: every step answers an UpdateResult.
#ifndef QIV_UPDATER_ENGINE_UPDATER_H
#define QIV_UPDATER_ENGINE_UPDATER_H

#include <functional>
#include <map>
#include <vector>

#include "engine/callback_interface.h"
#include "engine/file_record.h"
#include "engine/journal_interface.h"
#include "engine/log.h"
#include "engine/update_result.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"
#include "transport/proxy_detector.h"
#include "transport/transfer_session.h"
#include "transport/update_source.h"

namespace VRUPD {

class Signature6Checker;
class FileListBuilder;

// The connection failures (the loop moves to the next source) and the data
// failures (the same source is tried once more per bases version).
bool isConnectionFailure(UpdateResult code);
bool isDataFailure(UpdateResult code);
// The file is not on the source (2, 3, 6).
bool isMissingFile(UpdateResult code);

// A proxy user name "name@domain" becomes "domain\name"; "name@" becomes
// "name"; a name without "@" or starting with it stays as it is.
STRING normaliseProxyUserName(const STRING& userName);

class Updater {
public:
    // The three are borrowed; `log` may be null.
    Updater(CallbackInterface& callbacks, JournalInterface& journal, Log* log);
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Runs the requested operations; the run's result code. Once per object.
    UpdateResult doUpdate();
    // Puts back what the last update replaced (rollback_run.cpp); the run's
    // result code. Once per object, instead of doUpdate.
    UpdateResult doRollback();

    // ---- steps of a run ----
    // Start of a run: 0, or the code that ends it.
    UpdateResult prepare();
    void logBuildInformation();
    void normaliseSettings();
    void setNetworkTimeout(int seconds);
    // The loop over the sources.
    void updateFromSources();
    // One attempt on the current source.
    void updateFromSource(bool& primaryIndexDownloaded);
    // Fills `files` from the operation's local indexes (also after a
    // damaged file or an abort during the checks; empty when an index
    // cannot be read); true when every listed local file is intact.
    bool enumerateLocalFiles(FileRecordList& files, bool retranslation);
    void reportFolderCreationFailure(const STRING& path, const STRING& description);
    // Steps of a rollback: the run, and the check of the saved copies that
    // fills `transaction` from `reserved`.
    UpdateResult rollback();
    UpdateResult checkRollbackFolder(const FileRecordList& reserved, FileRecordList& transaction);

    // ---- sources ----
    bool buildSourceList(UpdateSourceList& entries, UpdateSourceList& list);
    bool collectSiteUrls(std::vector<STRING>& out);
    void selectSource();
    void publishDownloadResult(UpdateResult code, const STRING& text);
    // The facility path of one transfer with the proxy set-up and the
    // proxy credentials loop.
    UpdateResult transferThroughFacility(const FileRecord& record, const STRING& path,
                                         const STRING& target, const UpdateSource& source,
                                         Signature6Checker* checker);

    // ---- primary index and update need (primary_index.cpp) ----
    // The operation's primary index record, built on first use; with
    // `reload` Unchanged when the downloaded copy equals the installed one.
    FileRecord& primaryIndexRecord(bool reload, bool retranslation);
    // Reads the downloaded primary index into the builder and adds the
    // index itself; the read's failure, else checkBasesDate's answer.
    UpdateResult parsePrimaryIndex(FileListBuilder& builder);
    // Takes the application's substituted indexes in place of the primary
    // index; false when there are none or one fails.
    bool substitutePrimaryIndex(FileListBuilder& builder);
    // 0 (download), 10 (same date) or 20 (the local bases are newer).
    UpdateResult checkBasesDate(FileListBuilder& builder);
    void readCurrentVersion(FileListBuilder& builder);
    // Expected bytes of both operations' downloads, for the progress.
    void computeExpectedSize(FileListBuilder& update, FileListBuilder& retranslation);
    // Secondary indexes of the list read into it; `localMode` reads the
    // local copies only. 0 when a record is changed, 10 when none is.
    UpdateResult downloadSecondaryIndexes(FileListBuilder& builder, bool localMode);
    // True when the operation may go on without the missing `record`.
    bool allowMissingFile(FileListBuilder& builder, FileRecord record);
    // One file of the builder's operation into its temporary location,
    // once per file and source attempt.
    UpdateResult downloadFile(const FileRecord& record, FileListBuilder& builder);
    // The download chain of one file (download_chain.cpp): inlined content,
    // a valid local copy, the index difference set, difference files, the
    // packed file, the whole file. A stop result (abort, source or proxy
    // unreachable) ends it after publishing the source failure.
    UpdateResult fetchFile(const FileRecord& record, FileListBuilder& builder);
    // The forms of the chain, each into `tmp` (the record's temporary
    // location) from the local copy at `local`: the ".dif" set of an index;
    // difference files named after the MD5 of each version they apply to,
    // at most 64 and each name once ("ForDiff/" keeps them); the ".vrz"
    // file of an index. 0 when the result checks; 27 when the form cannot be
    // used; 17 when a packed file fetched twice does not check.
    UpdateResult downloadIndexDifference(const STRING& local, const FileRecord& record,
                                         const STRING& tmp, Signature6Checker& checker);
    UpdateResult downloadDifferences(const STRING& local, const FileRecord& record,
                                     const STRING& tmp, Signature6Checker& checker);
    UpdateResult downloadPacked(const FileRecord& record, const STRING& tmp,
                                Signature6Checker& checker);
    // True when a valid copy already lies in the temporary location or in
    // the other operation's folder (then copied): no download needed.
    bool reuseLocalFile(const FileRecord& record, Signature6Checker& checker, bool retranslation);
    // The whole file into `targetFolder` ("/" at the end), resuming a
    // partial file, then checked.
    UpdateResult downloadCheckedFile(const FileRecord& record, const STRING& targetFolder,
                                     Signature6Checker& checker);
    // Whether the file at `path` may stay for a resumed download;
    // `complete` when it already is the wanted file.
    bool checkPartialFile(const STRING& path, const FileRecord& record, bool& complete);
    // One transfer from the current source with the layout fall-backs.
    UpdateResult transferFile(const FileRecord& record, const STRING& targetFolder,
                              Signature6Checker* checker);
    // The session path of one transfer (FTP, local or mounted folder).
    UpdateResult copyThroughSession(const FileRecord& record, const STRING& path,
                                    const STRING& targetFolder, const UpdateSource& source);
    // The primary indexes of the attempt downloaded and parsed; false ends
    // the attempt.
    bool downloadPrimaryIndex(FileListBuilder& retranslation, FileListBuilder& update);
    // Whether the downloaded copy of an index is read rather than the
    // local one.
    bool useDownloadedIndex(const FileRecord& record, const STRING& downloadedFolder,
                            const STRING& localFolder, Signature6Checker& checker,
                            bool retranslation);
    // Every changed file of the list that is not an index.
    UpdateResult downloadBases(FileListBuilder& builder);
    // The application's check, the file transaction, the index's settings
    // variables and the saved lists of one operation.
    UpdateResult replaceFiles(FileListBuilder& builder);
    void saveLists(FileListBuilder& builder);

    // Tests put their own download in place of downloadFile (process-wide;
    // empty restores the built-in download).
    using DownloadHook = std::function<UpdateResult(Updater&, const FileRecord&, FileListBuilder&)>;
    static void setDownloadHook(DownloadHook hook);

    // Tests put their own attempt in place of updateFromSource (the
    // process-wide hook; empty restores the built-in attempt).
    using AttemptHook = std::function<void(Updater&, bool&)>;
    static void setAttemptHook(AttemptHook hook);

    // ---- state, read by the steps and the tests ----
    UpdateResult retranslationResult() const { return retranslationResult_; }
    UpdateResult updateResult() const { return updateResult_; }
    bool retranslationFinished() const { return retranslationFinished_; }
    bool updateFinished() const { return updateFinished_; }
    bool proxyUsable() const { return proxyUsable_; }
    const HostAddress& proxyAddress() const { return proxyAddress_; }
    UpdateSourceList& sources() { return sources_; }
    TransferSession& session() { return session_; }
    std::map<STRING, UpdateResult>& downloadAttempts() { return downloadAttempts_; }
    void setResults(UpdateResult update, UpdateResult retranslation) {
        updateResult_ = update;
        retranslationResult_ = retranslation;
    }
    void setFinished(bool update, bool retranslation) {
        updateFinished_ = update;
        retranslationFinished_ = retranslation;
    }
    void setCurrentVersion(const STRING& version) { currentVersion_ = version; }
    const STRING& currentVersion() const { return currentVersion_; }
    CallbackInterface& callbacks() { return callbacks_; }
    JournalInterface& journal() { return journal_; }
    Log* log() const { return log_; }
    bool& localConsistent(bool retranslation) {
        return retranslation ? retranslationLocalConsistent_ : updateLocalConsistent_;
    }
    FileRecordList& localFiles(bool retranslation) {
        return retranslation ? retranslationLocalFiles_ : updateLocalFiles_;
    }

private:
    UpdaterSettings& settings() { return callbacks_.updaterSettings(); }
    void message(int code, const STRING& first = STRING(), const STRING& second = STRING()) {
        journal_.publishMessage(code, first, second);
    }
    // Both finished flags from what the settings request.
    void computeFinished();

    JournalInterface& journal_;
    CallbackInterface& callbacks_;
    Log* log_;
    bool retranslationLocalConsistent_ = false;
    bool updateLocalConsistent_ = false;
    FileRecordList retranslationLocalFiles_;
    FileRecordList updateLocalFiles_;
    std::map<STRING, UpdateResult> downloadAttempts_;
    TransferSession session_;
    FacilitySet facilities_;
    UpdateSourceList sources_;
    FileRecord retranslationPrimaryIndex_;
    FileRecord updatePrimaryIndex_;
    bool proxyUsable_ = true;
    UpdateResult retranslationResult_ = 0;
    UpdateResult updateResult_ = 0;
    bool retranslationFinished_ = false;
    bool updateFinished_ = false;
    STRING retriedVersion_;
    STRING currentVersion_;
    ProxyDetector proxyDetector_;
    HostAddress proxyAddress_;
    // Retranslation folder that could not be created: the operation stays
    // finished with its result for the whole run.
    bool retranslationFolderFailed_ = false;
};

}  // namespace VRUPD

#endif
