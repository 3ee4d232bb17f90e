/*
 * Runs one file's download as a loop of request and answer over a connection that may outlive the
 * file. getFile prepares the request record; requestLoop then connects, sends, reads, and lets
 * negotiateProxyAuthorization look at the answer before resultOfStatus turns its status into a
 * result. The authorization type and phase, the last offers and the open connection are state
 * shared by these steps. resetPhase derives the phase from the type, so the type has to be set
 * first. setAuthorizationMethods belongs before getFile, because a proxy's first challenge is
 * answered from that list.
 */
#include "transport/net_facility.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/host_name_cache.h"
#include "transport/transfer_session.h"

using namespace VRUPD;

namespace {

// The loop counts from 1 and tests before connecting, so the tenth request is still sent and an
// eleventh turn ends with UPD_LOGIC_ERROR.
constexpr int kMaxRequests = 10;

}  // namespace

CNetFacility::~CNetFacility() = default;

void CNetFacility::setAuthorizationMethods(const AuthorizationMethodList&) {}

// The session is held by reference and the destructor may still trace through its log, so the
// session has to outlive the facility.
CNetFacilityHTTP::CNetFacilityHTTP(TransferSession& session)
    : CNetFacility(session.log()), socket_(session), session_(session) {}

CNetFacilityHTTP::~CNetFacilityHTTP() {
    closeConnection();
}

void CNetFacilityHTTP::setAuthorizationMethods(const AuthorizationMethodList& methods) {
    methods_ = methods;
}

UpdateResult CNetFacilityHTTP::getFile(const HTTPTarget& target, bool throughProxy,
                                       const HostAddress& proxy,
                                       const Credentials& proxyCredentials, int authorizationType,
                                       const FileRecord& file) {
    // The caller's type is taken over only while the facility's own is undefined; otherwise the
    // type and phase left by earlier files stay in force.
    if (authorizationType_ == kAuthorizationNotDefined) {
        if (authorizationType > kNtlmAuthorizationWithCredentials) {
            if (log_)
                log_->print("Failed to get file, un-expected HTTP authorization type '%s'",
                            authorizationTypeToString(authorizationType).c_str());
            return UPD_LOGIC_ERROR;
        }
        authorizationType_ = authorizationType;
        resetPhase();
    }
    if (log_)
        log_->print("HTTP get file: authorization type: %s (phase: %s)",
                    authorizationTypeToString(authorizationType_).c_str(),
                    authorizationPhaseToString(authorizationPhase_).c_str());
    CHTTPData request(log_);
    if (!request.init(file, target, throughProxy, proxy, proxyCredentials, authorizationType_,
                      authorizationPhase_)) {
        if (log_) log_->print("Failed to get file, failed to prepare data for HTTP header");
        return UPD_LOGIC_ERROR;
    }
    // pathIsSendable and buildRequest both use the server path, so it has to be in the request
    // before the check.
    request.serverPath = target.path;
    // Names and folders from an index never break the request line.
    if (!request.pathIsSendable()) {
        // The trace gets a copy with "?" for each control character, so a line feed in the name
        // cannot split the trace line. The unsigned cast keeps bytes from 0x80 up from counting as
        // negative and being replaced.
        std::string shown = request.file.fileName.str();
        for (char& c : shown)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        if (log_)
            log_->print("Failed to get file, control character in the path of file '%s'",
                        shown.c_str());
        return UPD_DOWNLOAD_ERROR;
    }
    const UpdateResult result = requestLoop(request, throughProxy, target.checker);
    // A refused type must not stick: the next file starts again without authorization and
    // negotiates from the proxy's new challenge.
    if (result == UPD_PROXY_AUTHORIZATION_FAILED) {
        authorizationType_ = kNoAuthorization;
        authorizationPhase_ = 0;
    }
    return result;
}

UpdateResult CNetFacilityHTTP::requestLoop(CHTTPData& request, bool throughProxy,
                                           Signature6Checker* checker) {
    bool done = false;
    UpdateResult last = UPD_SUCCESS;
    for (int attempt = 1;; ++attempt) {
        if (attempt > kMaxRequests) {
            if (log_)
                log_->print("Failed to get file from HTTP Server, guard against cycling signaled");
            return UPD_LOGIC_ERROR;
        }
        UpdateResult r = connect(request, throughProxy);
        if (r != UPD_SUCCESS) {
            if (log_)
                log_->print("Failed to setup connection to HTTP Server, result '%s'",
                            updateResultText(r).c_str());
            return r;
        }
        // Built anew on each turn, because the negotiation of the previous answer may have put
        // another authorization value into the request.
        const STRING text = request.buildRequest(throughProxy);
        r = sendRequest(text);
        if (r != UPD_SUCCESS) {
            if (log_)
                log_->print("Failed to send HTTP request, error %s", updateResultText(r).c_str());
            // What the peer got of the request is unknown: the connection
            // cannot carry another one.
            closeConnection();
            resetPhase();
            return r;
        }
        HTTPResponseHeader header;
        const UpdateResult v = readResponse(request, header, throughProxy, checker);
        // A close seen while reading counts even when the header promised keep-alive.
        const bool close = isConnectionToClose(throughProxy, header) || v == UPD_CONNECTION_CLOSED;
        // An answer that could not be read to its end leaves the connection
        // in an unknown place; only the peer's close (29) lets the status
        // decide.
        if (v != UPD_SUCCESS && v != UPD_CONNECTION_CLOSED) {
            if (log_)
                log_->print("Response has not been received from server, result %s",
                            updateResultText(v).c_str());
            closeConnection();
            resetPhase();
            return v;
        }
        const bool negotiated = negotiateProxyAuthorization(header, request, throughProxy);
        if (!negotiated) {
            last = UPD_PROXY_AUTHORIZATION_FAILED;
        } else {
            last = resultOfStatus(header.status, v);
            if (last == UPD_SUCCESS) {
                done = true;
            } else if (last != UPD_PROXY_AUTHORIZATION_FAILED) {
                if (log_)
                    log_->print("Analyze proxy authorization request failed, error '%s'",
                                updateResultText(last).c_str());
                // A 404 ends up here too and gives up the connection whatever its keep-alive line
                // said; the next file opens a new one.
                closeConnection();
                resetPhase();
                return last;
            }
        }
        if (close) {
            closeConnection();
            // Only a finished file resets the phase. An unfinished turn keeps the phase that the
            // negotiation has just set, which belongs to the value the next request carries.
            if (done) resetPhase();
        }
        // Only a proxy's challenge that was answered asks again; a server
        // reached directly that wants an authorization gets none.
        if (!done && negotiated && throughProxy && methods_.hasCurrent()) continue;
        return last;
    }
}

UpdateResult CNetFacilityHTTP::connect(const CHTTPData& request, bool throughProxy) {
    if (connected_) {
        // The peer is probed last, so the socket is polled only when the kept connection leads to
        // the right place.
        if (request.port == lastPort_ && request.address == lastAddress_ && !peerHasLeft())
            return UPD_SUCCESS;
        closeConnection();
        resetPhase();
    }
    if (!socket_.create()) {
        if (log_) log_->print("Failed to connect to HTTP source, unable to create socket");
        return UPD_DOWNLOAD_ERROR;
    }
    const UpdateResult r = socket_.connect(request.address, request.port, throughProxy);
    if (r != UPD_SUCCESS) {
        // The socket is closed directly because connected_ is still false, and closeConnection
        // would return without doing anything.
        socket_.close();
        return r;
    }
    if (log_) log_->print("Connected successfully to '%s'", dottedAddress(request.address).c_str());
    lastAddress_ = request.address;
    lastPort_ = request.port;
    connected_ = true;
    return UPD_SUCCESS;
}

// A poll without waiting tells whether anything is pending; silence means the connection is
// usable. For a connection the peer closed while idle, poll reports 1 and recv gives 0, so the
// answer is true and connect opens a new one. MSG_PEEK leaves the byte in place.
bool CNetFacilityHTTP::peerHasLeft() const {
    pollfd entry{socket_.descriptor(), POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte;
    // The peer's end (0), a failure, or bytes nobody asked for: no place
    // for a next answer.
    const ssize_t n = ::recv(socket_.descriptor(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return !(n < 0 && (errno == EAGAIN || errno == EINTR));
}

// Calling it twice does no harm: negotiateProxyAuthorization may have closed the connection before
// requestLoop does. The phase is left alone, so callers that need it reset do so themselves.
void CNetFacilityHTTP::closeConnection() {
    if (!connected_) return;
    if (log_) log_->print("Connection to HTTP server is closed by updater");
    socket_.close();
    lastAddress_ = 0;
    lastPort_ = 0;
    connected_ = false;
}

UpdateResult CNetFacilityHTTP::sendRequest(const STRING& text) {
    if (!connected_) {
        if (log_)
            log_->print("Internale error, unable to send HTTP request, because no connection");
        return UPD_DOWNLOAD_ERROR;
    }
    if (text.empty()) {
        if (log_) log_->print("Internale error, unable to send HTTP request, invalid parameter");
        return UPD_DOWNLOAD_ERROR;
    }
    // traceText masks the proxy authorization value; printing the text itself would put the
    // encoded password into the log.
    if (log_) log_->print("Sending HTTP request\n%s", traceText(text.str()).c_str());
    return socket_.send(text.c_str(), text.size());
}

// Through a proxy only Proxy-Connection counts: an answer with just "Connection: keep-alive"
// leaves that flag at 1 and the connection is closed.
bool CNetFacilityHTTP::isConnectionToClose(bool throughProxy, const HTTPResponseHeader& header) {
    return (throughProxy ? header.proxyConnectionClose : header.connectionClose) == 1;
}

// The status outranks a broken reading where it has a meaning of its own: a 404 cut off by the
// peer is still UPD_FILE_NOT_ON_SOURCE. A 500 cut off the same way gives UPD_CONNECTION_CLOSED,
// and one read whole gives UPD_DOWNLOAD_ERROR.
UpdateResult CNetFacilityHTTP::resultOfStatus(int status, UpdateResult reading) {
    switch (status) {
        case 200:
        case 206:
            // A body that broke off is no file.
            return reading;
        case 401:
        case 407:
            return UPD_PROXY_AUTHORIZATION_FAILED;
        case 404:
            return UPD_FILE_NOT_ON_SOURCE;
        case 503:
            return UPD_CONNECTION_NOT_ESTABLISHED;
        default:
            if (reading != UPD_SUCCESS) return reading;
            if (log_)
                log_->print(
                    "Unexpected HTTP resonse code '%d'. Processing this code is not implemented",
                    status);
            return UPD_DOWNLOAD_ERROR;
    }
}

// Sets the first phase of the current type. The numbers must agree with
// CHTTPData::makeProxyAuthorization, which sends no value for 0 and 1, the Basic value for 2, and
// treats 3 as NTLM.
void CNetFacilityHTTP::resetPhase() {
    switch (authorizationType_) {
        case kNoAuthorization:
            authorizationPhase_ = 1;
            break;
        case kBasicAuthorization:
            authorizationPhase_ = 2;
            break;
        case kNtlmAuthorization:
        case kNtlmAuthorizationWithCredentials:
            authorizationPhase_ = 3;
            break;
        default:
            authorizationPhase_ = 0;
    }
}

// Steps the phase after an answer that is not handled as a challenge. Phase 2 stays, so Basic goes
// on sending its value with later requests; phase 3 gives false, since NTLM expects a challenge
// there.
bool CNetFacilityHTTP::advancePhase(bool throughProxy) {
    if (!throughProxy) return true;
    switch (authorizationPhase_) {
        case 0:
            authorizationPhase_ = 1;
            return true;
        case 1:
        case 2:
        case 5:
            return true;
        case 4:
            authorizationPhase_ = 5;
            return true;
        default:
            return false;
    }
}

// Compares only as many characters as the name has, so "Basic realm=x" matches "Basic", while a
// shorter offer such as "Bas" differs in length and fails. The index is 0 on failure too, so go by
// the return value before using it.
bool CNetFacilityHTTP::findOfferedMethod(const STRING& name, const std::vector<STRING>& offered,
                                         size_t& index) {
    index = 0;
    if (name.empty()) return false;
    for (size_t i = 0; i < offered.size(); ++i) {
        const size_t n = std::min(name.size(), offered[i].size());
        if (STRING(offered[i].str().substr(0, n)).equalsNoCase(name)) {
            index = i;
            return true;
        }
    }
    return false;
}

// In phase 2 the Basic value has already been sent, so another 407 matches neither Basic branch
// and gives false: the same value is not repeated and the caller moves to the next method. The
// phase changes before the value is made and stays changed if that fails.
bool CNetFacilityHTTP::answerChallenge(const HTTPResponseHeader& header, CHTTPData& request) {
    size_t index = 0;
    switch (authorizationType_) {
        case kBasicAuthorization:
            if (authorizationPhase_ == 0 &&
                findOfferedMethod("Basic", header.offeredMethods, index)) {
                authorizationPhase_ = 2;
            } else if (authorizationPhase_ == 3 &&
                       findOfferedMethod("NTLM", header.offeredMethods, index)) {
                authorizationPhase_ = 4;
            } else {
                return false;
            }
            return request.makeProxyAuthorization(authorizationType_, authorizationPhase_,
                                                  header.offeredMethods[index]);
        case kNtlmAuthorization:
        case kNtlmAuthorizationWithCredentials:
            if (authorizationPhase_ != 3 ||
                !findOfferedMethod("NTLM", header.offeredMethods, index))
                return false;
            authorizationPhase_ = 4;
            return request.makeProxyAuthorization(authorizationType_, authorizationPhase_,
                                                  header.offeredMethods[index]);
        default:
            return false;
    }
}

bool CNetFacilityHTTP::negotiateProxyAuthorization(HTTPResponseHeader& header, CHTTPData& request,
                                                   bool throughProxy) {
    // After a 407, a 401 or 403 to the follow-up request is taken as a refusal of the value sent.
    // Rewriting the header matters to requestLoop, which maps the changed status: 407 then 403
    // ends as an authorization failure, not as UPD_DOWNLOAD_ERROR.
    if (header.status == 401 || header.status == 403) {
        if (offeredMethods_.empty()) return advancePhase(throughProxy);
        if (log_)
            log_->print(
                "Authorization refused code obtained. Previously received authorization methods "
                "are going to be used");
        header.status = 407;
        header.offeredMethods = offeredMethods_;
    }
    if (header.status != 407) {
        offeredMethods_.clear();
        return advancePhase(throughProxy);
    }
    offeredMethods_ = header.offeredMethods;
    if (log_)
        log_->print("Authorization type '%s', phase '%s'",
                    authorizationTypeToString(authorizationType_).c_str(),
                    authorizationPhaseToString(authorizationPhase_).c_str());
    // The user name alone decides; a password without one does not count.
    const bool credentialsKnown = !request.proxyCredentials.userName().empty();
    AuthorizationMethod method;
    switch (authorizationType_) {
        case kNoAuthorization: {
            // The retry starts on a new connection. As connected_ is now false, connect does not
            // reset the phase chosen below.
            closeConnection();
            std::string known = "Authorization methods known by proxy server:";
            for (size_t i = 0; i < header.offeredMethods.size(); ++i)
                known += "\n\t" + std::to_string(i) + ": " + header.offeredMethods[i].str();
            if (log_) log_->print("%s", known.c_str());
            methods_.keepOffered(header.offeredMethods);
            if (methods_.empty()) {
                if (log_)
                    log_->print(
                        "Authorization failed, because authorization is disabled by updater "
                        "configuration");
                return false;
            }
            methods_.reset(credentialsKnown);
            // This challenge answered a request without authorization: sending
            // another one without it would only be refused again.
            if (methods_.current(method) && method.type == kNoAuthorization)
                methods_.next(credentialsKnown);
            if (!methods_.current(method)) {
                if (log_) log_->print("All authorization types failed");
                return false;
            }
            authorizationType_ = method.type;
            if (log_)
                log_->print("Trying authorize on proxy using '%s'",
                            authorizationTypeToString(authorizationType_).c_str());
            // Needs the new type from above: for Basic it gives phase 2, and the value made from
            // it goes out with requestLoop's next turn.
            resetPhase();
            return request.makeProxyAuthorization(authorizationType_, authorizationPhase_,
                                                  STRING());
        }
        case kBasicAuthorization:
        case kNtlmAuthorization:
        case kNtlmAuthorizationWithCredentials:
            // When the current type has no further step, the next method takes over with its own
            // first phase. With none left, the false makes requestLoop return
            // UPD_PROXY_AUTHORIZATION_FAILED, and getFile drops back to no authorization.
            if (answerChallenge(header, request)) return true;
            methods_.next(credentialsKnown);
            if (!methods_.current(method)) return false;
            authorizationType_ = method.type;
            resetPhase();
            return request.makeProxyAuthorization(authorizationType_, authorizationPhase_,
                                                  STRING());
        default:
            resetPhase();
            return request.makeProxyAuthorization(authorizationType_, authorizationPhase_,
                                                  STRING());
    }
}
