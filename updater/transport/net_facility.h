// The transfer facilities of the facility set, and the HTTP one: it
// downloads one file of an update source over HTTP/1.0, straight from the
// server or through an HTTP proxy (an FTP source through a proxy too), on
// one connection kept alive from file to file while the peer allows it. For
// each file it builds a request, connects or reuses the connection, sends
// one GET, reads the answer (writing a 200 or 206 body to the file, resuming
// a partial download with a Range line) and maps the status to a result; at
// most ten requests per file. The facility set creates it on first use and
// keeps it for the run.
//
// A proxy's challenge (407) is answered with the configured methods: Basic
// is carried out, NTLM cannot be on this platform. The authorization type
// and phase last from file to file, so once Basic is accepted every later
// request carries its value from the start.
//
// Nothing throws; results are update result codes, explained in trace lines
// of the session's log. One thread, one file at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "engine/file_record.h"
#include "engine/journal_interface.h"
#include "engine/log.h"
#include "engine/update_result.h"
#include "engine/updater_settings.h"
#include "transport/authorization_method.h"
#include "transport/http_request.h"
#include "transport/http_response.h"
#include "transport/updater_socket.h"

namespace VRUPD {
class TransferSession;
class Signature6Checker;
}  // namespace VRUPD

class CNetFacility {
public:
    explicit CNetFacility(VRUPD::Log* log) : log_(log) {}
    virtual ~CNetFacility();
    CNetFacility(const CNetFacility&) = delete;
    CNetFacility& operator=(const CNetFacility&) = delete;

    // The proxy authorization methods the configuration allows for the next
    // file; the base keeps none.
    virtual void setAuthorizationMethods(const VRUPD::AuthorizationMethodList& methods);
    // Downloads `file` into its local path (localPath + fileName).
    virtual VRUPD::UpdateResult getFile(const HTTPTarget& target, bool throughProxy,
                                        const VRUPD::HostAddress& proxy,
                                        const VRUPD::Credentials& proxyCredentials,
                                        int authorizationType, const VRUPD::FileRecord& file) = 0;

    bool connected() const { return connected_; }

protected:
    bool connected_ = false;
    VRUPD::Log* log_;
};

class CNetFacilityHTTP : public CNetFacility {
public:
    // Over `session` (borrowed): its callbacks, journal, log and time-out.
    explicit CNetFacilityHTTP(VRUPD::TransferSession& session);
    ~CNetFacilityHTTP() override;

    void setAuthorizationMethods(const VRUPD::AuthorizationMethodList& methods) override;
    // 0 when the file arrived whole; 6 for a missing file, 32 when the
    // server or proxy wants an authorization that is not given, 38 (41
    // through a proxy) when no connection can be made, 19 when cancelled,
    // 28, 29 or 30 for an answer that broke off, 2, 3 or 18 when the file
    // cannot be written, 27 for an answer that cannot be read or too many
    // requests.
    VRUPD::UpdateResult getFile(const HTTPTarget& target, bool throughProxy,
                                const VRUPD::HostAddress& proxy,
                                const VRUPD::Credentials& proxyCredentials, int authorizationType,
                                const VRUPD::FileRecord& file) override;

    VRUPD::UpdateResult requestLoop(CHTTPData& request, bool throughProxy,
                                    VRUPD::Signature6Checker* checker);
    // Reuses an open connection to the request's address and port, else
    // opens one.
    VRUPD::UpdateResult connect(const CHTTPData& request, bool throughProxy);
    void closeConnection();
    VRUPD::UpdateResult sendRequest(const STRING& text);
    // Whether the peer ends the connection after this answer (the proxy's
    // flag through a proxy).
    static bool isConnectionToClose(bool throughProxy, const HTTPResponseHeader& header);
    // The file's result for a status and the result of reading the answer.
    VRUPD::UpdateResult resultOfStatus(int status, VRUPD::UpdateResult reading);

    // Reads one answer into `header`; a 200 or 206 body goes to the file (a
    // 200 to a ranged request rewrites it from its start). 0 when the
    // answer was read to its end: its length reached, or, for a body
    // without a length, the peer's close. A body that breaks off gives the
    // failure (28, 29, 30, 19); a header that cannot be read 27; a
    // Content-Length that is no number within range 28.
    VRUPD::UpdateResult readResponse(CHTTPData& request, HTTPResponseHeader& header,
                                     bool throughProxy, VRUPD::Signature6Checker* checker);
    // Appends `count` bytes to the target file of `file`, opening it first
    // when `target` is null (appending when `resumeOffset` is not 0, else
    // emptied). 0, or 2, 3 or 18, traced and published.
    VRUPD::UpdateResult saveBodyPart(const char* bytes, size_t count, uint32_t resumeOffset,
                                     FILE*& target, const VRUPD::FileRecord& file,
                                     VRUPD::JournalInterface& journal);

    // Proxy authorization state (see authorization_method.h).
    void resetPhase();
    bool advancePhase(bool throughProxy);
    // Reacts to one answer: true when its status is to be mapped to a
    // result, false when authorization failed for now.
    bool negotiateProxyAuthorization(HTTPResponseHeader& header, CHTTPData& request,
                                     bool throughProxy);
    // Phase step for a 407 answer by the facility's type: false when the
    // offer has nothing for the phase or no value can be made.
    bool answerChallenge(const HTTPResponseHeader& header, CHTTPData& request);
    // The first offered value that begins with `name` (without case).
    static bool findOfferedMethod(const STRING& name, const std::vector<STRING>& offered,
                                  size_t& index);

    int authorizationType() const { return authorizationType_; }
    int authorizationPhase() const { return authorizationPhase_; }

private:
    // Whether a body without a length is complete before the peer closes
    // the connection, by the file's own checks (its expected size, its
    // signature or digest). The checks that hash the body run only when no
    // further bytes wait on the socket; `checker` may be null.
    bool bodyCompleteWithoutLength(const std::vector<uint8_t>& body,
                                   VRUPD::Signature6Checker* checker,
                                   const VRUPD::FileRecord& file) const;

    // Whether the kept connection can carry no further request: the peer
    // has closed it (an idle server does after a while) or left bytes on it.
    bool peerHasLeft() const;

    uint32_t lastAddress_ = 0;
    int lastPort_ = 0;
    UpdaterSocket socket_;
    int authorizationType_ = VRUPD::kNoAuthorization;
    int authorizationPhase_ = 0;
    std::vector<STRING> offeredMethods_;
    VRUPD::AuthorizationMethodList methods_;
    VRUPD::TransferSession& session_;
};
