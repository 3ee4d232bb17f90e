// One HTTP request of the update transports: the address part that the
// facility set fills for each file (HTTPTarget) and the request record that
// the HTTP facility builds from it (CHTTPData): where to connect, what to ask
// for, the resume offset of a partial download and the proxy authorization
// value. The request is HTTP/1.0 with keep-alive lines; through a proxy the
// request line carries the absolute URL ("http" or "ftp"). Values of one
// file's download; one thread; nothing throws.
#pragma once

#include <cstdint>
#include <string>

#include "engine/file_record.h"
#include "engine/log.h"
#include "engine/updater_settings.h"
#include "support/STRING.h"

namespace VRUPD {
class Signature6Checker;
}

// Facility numbers of a request target.
enum HttpFacilityNumber : int {
    kHttpFacility = 1,  // an "http" source
    kFtpFacility = 2,   // an "ftp" source, through a proxy only
};

struct HTTPTarget {
    explicit HTTPTarget(VRUPD::Signature6Checker* checker = nullptr) : checker(checker) {}

    int facilityNumber = 0;
    STRING host;
    uint32_t address = 0;  // network order; filled for direct requests
    int port = 0;          // the source's port, the scheme's default when the URL has none
    STRING path;           // folder path of the source URL
    STRING identity;       // sent as the User-Agent
    VRUPD::Signature6Checker* checker;  // borrowed, may be null
};

class CHTTPData {
public:
    // `log` is borrowed and may be null.
    explicit CHTTPData(VRUPD::Log* log);
    virtual ~CHTTPData();
    CHTTPData(const CHTTPData&) = delete;
    CHTTPData& operator=(const CHTTPData&) = delete;

    // Fills the request for `file`: the address to connect to (the proxy's
    // or the server's), the scheme of a proxy request, host, identity, the
    // proxy authorization value of `type` and `phase`, and the resume offset
    // (the size of a partial download of the file on disk). False, traced,
    // for a facility number other than 1 or 2 through a proxy or an
    // authorization value that cannot be made.
    bool init(const VRUPD::FileRecord& file, const HTTPTarget& target, bool throughProxy,
              const VRUPD::HostAddress& proxy, const VRUPD::Credentials& proxyCredentials, int type,
              int phase);
    // Address and port 0; no authorization value, host, identity or
    // credentials. The scheme, the server path and the file stay.
    void reset();

    // Whether the file's folders and name can go into a request line: no
    // control character (CR, LF, NUL, ...) in the server path, the file's
    // server folder or its name.
    bool pathIsSendable() const;
    // The request text, ended by its empty line. Blanks in the path are sent
    // as "%20". The Host line and the absolute URL of a proxy request name
    // the source's port when it is not the scheme's default.
    STRING buildRequest(bool throughProxy) const;

    // Sets the Proxy-Authorization value for `phase`: none for phases 0, 1
    // and 5, "Basic " and the base64 of "user:password" for phase 2; the
    // NTLM phases 3 and 4 cannot be served on this platform (false).
    bool makeProxyAuthorization(int type, int phase, const STRING& offered);
    // Base64 (standard alphabet, "=" padding) of user name, ":", password.
    static STRING makeBasicCredentials(const std::string& userName, const std::string& password);
    // NTLM messages are not available here: traces so and answers false.
    bool makeNtlmMessage(const VRUPD::Credentials& credentials, const STRING& offered);

    uint32_t address = 0;  // network order
    uint16_t port = 0;
    STRING scheme;  // "http" or "ftp" through a proxy, else empty
    STRING proxyAuthorization;
    VRUPD::FileRecord file;
    uint32_t resumeOffset = 0;
    STRING host;
    uint16_t sourcePort = 0;  // the source's port, named when not the default
    STRING serverPath;
    VRUPD::Credentials proxyCredentials;
    STRING identity;
    VRUPD::Log* log;
};

// The scheme's default port: 21 for "ftp", 80 for anything else.
uint16_t defaultPortOf(const STRING& scheme);
// A request or answer as a trace shows it: CR removed, at most two final
// line feeds cut, and the value of a Proxy-Authorization line after its
// first word replaced by "***".
std::string traceText(const std::string& text);
