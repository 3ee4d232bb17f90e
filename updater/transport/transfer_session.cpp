#include "transport/transfer_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "engine/callback_interface.h"
#include "transport/ftp_transfer.h"
#include "transport/net_facility.h"
#include "transport/net_transfer.h"
#include "transport/path.h"
#include "transport/updater_socket.h"

namespace VRUPD {

namespace {

// Where a session without a journal publishes: nowhere.
class NoJournal : public JournalInterface {
public:
    void publishMessage(const int&, const STRING&, const STRING&) override {}
};

NoJournal noJournal;

}  // namespace

SourceAddress::SourceAddress() = default;
SourceAddress::~SourceAddress() = default;

STRING SourceAddress::toString() const {
    return STRING("protocol ") + protocolToString(protocol) + ", host " + host + ", IP address " +
           dottedAddress(address) + ", relative path on source " + path + ", port " +
           std::to_string(port);
}

void SourceAddress::reset() {
    protocol = PROTOCOL_NOT_DEFINED;
    url = STRING();
    host = STRING();
    path = STRING();
    identity = STRING();
    address = 0;
    port = 0;
    controlSocket.reset();
    dataSocket.reset();
}

TransferSession::TransferSession(CallbackInterface* callbacks, JournalInterface* journal, Log* log)
    : callbacks_(callbacks),
      journal_(journal ? journal : &noJournal),
      log_(log),
      file_(STRING(), STRING("/"), kFileTypeBase, false, 0) {}

TransferSession::~TransferSession() {
    closeFtpSession();
    closeTargetFile();
    source_.reset();
}

void TransferSession::setCredentials(const STRING& userName, const STRING& password) {
    credentials_ = Credentials(userName.str(), password.str());
}

bool TransferSession::setSource(const Url& url, bool activeMode) {
    const int protocol = protocolOfUrl(url, !activeMode);
    if (protocol == PROTOCOL_FILE) {
        source_.protocol = PROTOCOL_FILE;
        source_.path = url.text;
        return true;
    }
    if (url.host.empty()) {
        if (log_) log_->print("Failed to resolve empty address '%s'", shownUrl(url.text).c_str());
        source_.url = STRING();
        return false;
    }
    if (source_.url == url.text) {
        source_.protocol = activeMode ? PROTOCOL_ACTIVE_FTP : PROTOCOL_PASSIVE_FTP;
        return true;
    }
    source_.protocol = protocol;
    if (!source_.host.empty()) closeFtpSession();
    source_.url = url.text;
    source_.port = url.port;
    std::string path = url.path;
    normalizePathString(path);
    source_.path = path;
    source_.host = url.host;
    if (!HostNameCache::resolve(url.host, hostNames_, source_.address, *journal_, log_)) {
        if (log_) log_->print("Unable to resolve address '%s'", url.host.c_str());
        source_.url = STRING();
        return false;
    }
    if (log_) log_->print("URL is set to: %s", source_.toString().c_str());
    return true;
}

void TransferSession::setFile(const FileRecord& record) {
    closeTargetFile();
    file_ = record;
}

UpdateResult TransferSession::getFile() {
    if (source_.protocol == PROTOCOL_ACTIVE_FTP || source_.protocol == PROTOCOL_PASSIVE_FTP) {
        netFTP transport(*this);
        const UpdateResult r = transport.getFile();
        // Only a missing file leaves the session where the next file can
        // use it: after any other failure (a file that could not be written
        // too) the transfer's replies are still unread.
        if (r != UPD_SUCCESS && r != UPD_FILE_NOT_ON_SOURCE) {
            transport.closeDataConnection();
            transport.quit();
        }
        return r;
    }
    netSMB transport(*this);
    return transport.getFile();
}

void TransferSession::closeFtpSession() {
    if (source_.protocol != PROTOCOL_ACTIVE_FTP && source_.protocol != PROTOCOL_PASSIVE_FTP) return;
    netFTP(*this).quit();
    closeTargetFile();
    source_.dataSocket.reset();
    source_.controlSocket.reset();
}

void TransferSession::closeTargetFile() {
    file_.fileName = STRING();
    file_.relativeUrl = STRING();
    file_.size = -1;
    if (target_) {
        fclose(target_);
        target_ = nullptr;
    }
}

bool TransferSession::openTarget(const STRING& path, bool truncate, int& error) {
    if (target_) {
        fclose(target_);
        target_ = nullptr;
    }
    int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (truncate ? O_CREAT | O_TRUNC : 0);
    int descriptor = ::open(path.c_str(), flags, 0644);
    if (descriptor == -1) {
        error = errno;
        return false;
    }
    target_ = fdopen(descriptor, truncate ? "wb" : "r+b");
    if (!target_) {
        error = errno;
        ::close(descriptor);
        return false;
    }
    return true;
}

FacilitySet::FacilitySet(TransferSession& session, Log* log) : session_(session), log_(log) {}

FacilitySet::~FacilitySet() = default;

bool TransferSession::aborted() const {
    return callbacks_ && callbacks_->updateAborted();
}

void TransferSession::bytesTransferred(uint32_t count) {
    if (callbacks_) callbacks_->bytesTransferred(count);
}

int FacilitySet::facilityOfUrl(const STRING& url) {
    if (url.empty()) return 0;
    auto beginsWith = [&](const char* prefix) {
        const std::string& text = url.str();
        size_t n = std::char_traits<char>::length(prefix);
        return text.size() >= n && STRING(text.substr(0, n)).equalsNoCase(prefix);
    };
    if (beginsWith("http:")) return 1;
    if (beginsWith("ftp:")) return 2;
    if (beginsWith("cc:")) return 4;
    return 3;
}

bool FacilitySet::activate(int number, bool useProxy) {
    const int effective = (useProxy && number == 2) ? 1 : number;
    if (effective != 1) {
        if (log_) log_->print("Failed to activate facility, unexpected source type %d", effective);
        return false;
    }
    if (!facilities_[0]) facilities_[0] = std::make_unique<CNetFacilityHTTP>(session_);
    active_ = 1;
    return true;
}

CNetFacility* FacilitySet::facility(int number) const {
    return number >= 1 && number <= 4 ? facilities_[number - 1].get() : nullptr;
}

UpdateResult FacilitySet::getRemoteFile(const UpdateSource& source, const FileRecord& file,
                                        const STRING& identity, AuthorizationMethodList& methods,
                                        HostAddress& proxy, const Credentials& proxyCredentials,
                                        Signature6Checker* checker) {
    const int number =
        (source.type == ControlCenterSource || source.type == ControlCenterMasterSource)
            ? 4
            : facilityOfUrl(source.url);
    if (!activate(number, source.useProxy)) {
        if (log_) log_->print("Failed to get file, unable activate facility");
        return UPD_DOWNLOAD_ERROR;
    }
    CNetFacility& active = *facility(active_);
    active.setAuthorizationMethods(methods);
    int method = kNoAuthorization;

    const Url url(source.url.str());
    HTTPTarget target(checker);
    target.facilityNumber = number;
    target.host = url.host;
    // A URL without a port names the scheme's default one.
    target.port = url.port != 0 ? url.port : (number == kFtpFacility ? 21 : 80);
    target.path = url.path;
    target.identity = identity.empty() ? STRING("Updater") + "1.3.100" : identity;

    if (source.useProxy) {
        if (!HostNameCache::resolve(proxy.host, session_.hostNames(), proxy.address,
                                    session_.journal(), log_))
            return UPD_PROXY_DNS_FAILED;
        if (!methods.empty()) {
            AuthorizationMethod current;
            if (!methods.current(current)) {
                if (log_) log_->print("Failed to get file, no more authorization methods");
                return UPD_PROXY_AUTHORIZATION_FAILED;
            }
            method = current.type;
        }
    } else if (!HostNameCache::resolve(target.host.str(), session_.hostNames(), target.address,
                                       session_.journal(), log_)) {
        return UPD_SOURCE_DNS_FAILED;
    }
    return active.getFile(target, source.useProxy, proxy, proxyCredentials, method, file);
}

}  // namespace VRUPD
