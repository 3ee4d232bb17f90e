// The transfer session of an update run and its facility set. The engine owns
// one of each for a run and fetches every remote file through them: the
// session for sources reached by FTP or as a local or mounted folder (it
// keeps the current source with its FTP connections, the credentials, the
// client identity, the target folder, the file being transferred, the open
// target file, the resolved host names and the network time-out, and picks
// the transport for each file), the facility set for sources reached over
// HTTP, directly or through a proxy.
//
// Nothing here throws: operations answer an update result code or a bool and
// explain failures in trace lines of the session's log (none without a log).
// One thread; one transfer at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>

#include "engine/file_record.h"
#include "engine/journal_interface.h"
#include "engine/log.h"
#include "engine/update_result.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"
#include "support/host_name_cache.h"
#include "support/url.h"
#include "transport/authorization_method.h"
#include "transport/update_source.h"

class UpdaterSocket;
class CNetFacility;

namespace VRUPD {

class CallbackInterface;
class Signature6Checker;

// The current source of a session.
struct SourceAddress {
    SourceAddress();
    ~SourceAddress();
    SourceAddress(const SourceAddress&) = delete;
    SourceAddress& operator=(const SourceAddress&) = delete;

    // "protocol <text>, host <host>, IP address <dotted>, relative path on
    // source <path>, port <port>". The host is shown as it was set.
    STRING toString() const;
    // Protocol 0, empty texts, address and port 0, both sockets closed.
    void reset();

    int protocol = PROTOCOL_NOT_DEFINED;
    STRING url;  // the full URL text last set
    STRING host;
    uint32_t address = 0;  // network byte order
    STRING path;           // folder path on the source, ends with "/"
    uint16_t port = 0;     // 0: the protocol's default
    STRING identity;
    std::unique_ptr<UpdaterSocket> controlSocket;  // FTP control connection
    std::unique_ptr<UpdaterSocket> dataSocket;     // FTP data connection
};

class TransferSession {
public:
    // The three interfaces are borrowed; `callbacks` and `log` may be null.
    TransferSession(CallbackInterface* callbacks, JournalInterface* journal, Log* log);
    ~TransferSession();
    TransferSession(const TransferSession&) = delete;
    TransferSession& operator=(const TransferSession&) = delete;

    // Network time-out in seconds (default 30).
    void setTimeout(int seconds) { timeout_ = seconds; }
    int timeout() const { return timeout_; }
    void setCredentials(const STRING& userName, const STRING& password);
    void setIdentity(const STRING& identity) { source_.identity = identity; }
    void setTargetFolder(const STRING& folder) { targetFolder_ = folder; }
    // Makes `url` the current source (resolving its host for FTP); false when
    // it cannot be used. `activeMode` chooses active FTP.
    bool setSource(const Url& url, bool activeMode);
    // Closes the target file; the session's file becomes a copy of `record`.
    void setFile(const FileRecord& record);
    // Transfers the current file into the target folder.
    UpdateResult getFile();
    // Ends an open FTP session; the credentials are kept.
    void closeFtpSession();
    // Empties the file's name and server folder, sets its size to -1, and
    // flushes and closes the target file.
    void closeTargetFile();

    // For the transports.
    CallbackInterface* callbacks() const { return callbacks_; }
    JournalInterface& journal() { return *journal_; }
    Log* log() const { return log_; }
    SourceAddress& source() { return source_; }
    const SourceAddress& source() const { return source_; }
    FileRecord& file() { return file_; }
    const FileRecord& file() const { return file_; }
    const STRING& targetFolder() const { return targetFolder_; }
    const Credentials& credentials() const { return credentials_; }
    HostNameCache& hostNames() { return hostNames_; }
    // The callbacks' cancel question; false without callbacks.
    bool aborted() const;
    // Adds received bytes to the callbacks' progress.
    void bytesTransferred(uint32_t count);
    // The open target file, or null.
    FILE* target() const { return target_; }
    // Opens `path` as the target file (closing an open one), never through a
    // symbolic link and not inherited by child processes: emptied or created
    // (0644) when `truncate`, else opened for update as it is. False with the
    // system error in `error`.
    bool openTarget(const STRING& path, bool truncate, int& error);

private:
    CallbackInterface* callbacks_;
    JournalInterface* journal_;
    Log* log_;
    SourceAddress source_;
    Credentials credentials_;
    FileRecord file_;
    STRING targetFolder_;
    HostNameCache hostNames_;
    FILE* target_ = nullptr;
    int timeout_ = 30;
};

// The engine's HTTP transfers, directly or through a proxy (an FTP source
// through a proxy goes this way too): four facility slots, of which only
// slot 1, the HTTP facility, is ever filled, created on first use and kept
// with its connection until the set goes.
class FacilitySet {
public:
    FacilitySet(TransferSession& session, Log* log);
    ~FacilitySet();
    FacilitySet(const FacilitySet&) = delete;
    FacilitySet& operator=(const FacilitySet&) = delete;

    // 0 for an empty text; 1 "http:", 2 "ftp:", 4 "cc:" (without case); 3
    // for any other text.
    static int facilityOfUrl(const STRING& url);
    // Makes the facility of `number` active (an FTP source through a proxy
    // goes through HTTP), creating it on first use; false when no facility
    // serves it.
    bool activate(int number, bool useProxy);
    int activeFacility() const { return active_; }
    // The facility of slot `number` (1 to 4), or null.
    CNetFacility* facility(int number) const;
    // Downloads one file of `source` into the record's local path through
    // the facility its URL asks for. 28 when no facility serves the source
    // (administration servers, other schemes, FTP without a proxy), 42 or 33
    // for a proxy or source name that does not resolve, 32 when the
    // authorization methods are used up, else the facility's result.
    UpdateResult getRemoteFile(const UpdateSource& source, const FileRecord& file,
                               const STRING& identity, AuthorizationMethodList& methods,
                               HostAddress& proxy, const Credentials& proxyCredentials,
                               Signature6Checker* checker);

private:
    TransferSession& session_;
    Log* log_;
    std::unique_ptr<CNetFacility> facilities_[4];
    int active_ = 0;
};

}  // namespace VRUPD
