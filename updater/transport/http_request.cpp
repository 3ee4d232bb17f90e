/*
 * Builds the text of an HTTP GET request, sent directly or through a proxy, and prepares header
 * text for the trace. CHTTPData::init takes in one file, its server and the proxy's data, and gets
 * the resume offset from the local file's size. buildRequest turns that state into text without
 * changing it, so init has to come first, and serverPath, which init does not touch, has to be set
 * as well. The Proxy-Authorization value is chosen by phase in makeProxyAuthorization.
 */
#include "transport/http_request.h"

#include <vector>

#include "engine/encoders.h"
#include "engine/updater_settings.h"
#include "support/local_file.h"
#include "transport/path.h"

using namespace VRUPD;

namespace {

// A CR or LF in a path would end the request line and begin a header line. The parameter is
// unsigned because bytes from 0x80 up could otherwise be negative and count as controls.
bool isControl(unsigned char c) {
    return c < 0x20 || c == 0x7f;
}

bool isSendable(const STRING& text) {
    for (unsigned char c : text.str())
        if (isControl(c)) return false;
    return true;
}

// Blanks become "%20"; every other byte is sent as it is.
std::string escapeBlanks(const std::string& text) {
    // A percent sign is left alone, so a name that is already escaped is not escaped twice: "a b"
    // becomes "a%20b", and "a%20b" stays the same.
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

// An empty line is never added; the text's closing empty line moves behind
// the new line.
void appendHeaderLine(std::string& text, const std::string& line) {
    if (line.empty()) return;
    // The text is either empty or a complete header, so its last two characters are the closing
    // empty line: "A\r\n\r\n" plus "B" gives "A\r\nB\r\n\r\n".
    if (!text.empty()) text.erase(text.size() - 2);
    text += line;
    text += "\r\n\r\n";
}

// Port 0 counts as not given. For http, 80 is left out and 8080 written; for ftp, 21 is left out
// and 80 written.
std::string hostAndPort(const STRING& host, uint16_t port, const STRING& scheme) {
    std::string text = host.str();
    if (port != 0 && port != defaultPortOf(scheme)) text += ":" + std::to_string(port);
    return text;
}

}  // namespace

uint16_t defaultPortOf(const STRING& scheme) {
    return scheme.equalsNoCase("ftp") ? 21 : 80;
}

std::string traceText(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\r') out += c;
    for (int i = 0; i < 2 && !out.empty() && out.back() == '\n'; ++i) out.pop_back();
    // The proxy password never shows: only the scheme word of the value.
    static const std::string kName = "Proxy-Authorization:";
    size_t at = 0;
    while ((at = out.find(kName, at)) != std::string::npos) {
        // CRs are gone by now, so a value ends at '\n'. "Basic abc" is shown as "Basic ***", and
        // the search goes on behind the name, so the loop cannot find the same line again.
        size_t value = at + kName.size();
        while (value < out.size() && out[value] == ' ') ++value;
        size_t word = out.find_first_of(" \n", value);
        size_t end = out.find('\n', value);
        if (end == std::string::npos) end = out.size();
        if (word == std::string::npos || word > end) word = end;
        out.replace(word, end - word, word == end ? "" : " ***");
        at = value;
    }
    return out;
}

CHTTPData::CHTTPData(Log* log) : file(STRING(), STRING("/"), kFileTypeBase, false, 0), log(log) {}

CHTTPData::~CHTTPData() {
    reset();
}

// Runs at the start of init, so proxy credentials do not pass from one request to the next.
// scheme, serverPath, sourcePort and resumeOffset are left as they were.
void CHTTPData::reset() {
    address = 0;
    port = 0;
    proxyAuthorization = STRING();
    host = STRING();
    identity = STRING();
    proxyCredentials.clear();
}

bool CHTTPData::init(const FileRecord& record, const HTTPTarget& target, bool throughProxy,
                     const HostAddress& proxy, const Credentials& credentials, int type,
                     int phase) {
    reset();
    file = record;
    if (throughProxy) {
        if (target.facilityNumber == kHttpFacility) {
            scheme = "http";
        } else if (target.facilityNumber == kFtpFacility) {
            scheme = "ftp";
        } else {
            if (log)
                log->print("Failed to initialize HTTP date, invalid server type %d",
                           target.facilityNumber);
            return false;
        }
    }
    host = target.host;
    // The server's own port, for the URL and the Host line; `port` is where to connect. With a
    // server on 8080 behind a proxy on 3128, sourcePort is 8080 and port is 3128.
    sourcePort = uint16_t(target.port);
    identity = target.identity;
    if (throughProxy) {
        proxyCredentials = credentials;
        if (!makeProxyAuthorization(type, phase, STRING())) {
            if (log)
                log->print(
                    "Failed to initialize HTTP date, unable to construct proxy authorization "
                    "phrase");
            return false;
        }
        address = proxy.address;
        port = proxy.port;
    } else {
        address = target.address;
        port = uint16_t(target.port);
    }
    resumeOffset = LocalFile(file.localPath + file.fileName, log).size();
    return true;
}

bool CHTTPData::pathIsSendable() const {
    return isSendable(serverPath) && isSendable(file.relativeUrl) && isSendable(file.fileName);
}

STRING CHTTPData::buildRequest(bool throughProxy) const {
    STRING folder = serverPath + file.relativeUrl;
    normalizePath(folder);
    std::string line = "GET ";
    if (throughProxy) line += scheme.str() + "://" + hostAndPort(host, sourcePort, scheme);
    // An answer to HTTP/1.0 comes without chunked coding, which readResponse relies on: it writes
    // the body bytes as they arrive.
    line += escapeBlanks(folder.str() + file.fileName.str()) + " HTTP/1.0";

    std::string text;
    appendHeaderLine(text, line);
    appendHeaderLine(text, "Host: " + hostAndPort(host, sourcePort, throughProxy ? scheme : ""));
    appendHeaderLine(text, "Pragma: no-cache");
    appendHeaderLine(text, "Cache-Control: no-cache");
    if (throughProxy) appendHeaderLine(text, "Proxy-Connection: keep-alive");
    appendHeaderLine(text, "Connection: keep-alive");
    if (!identity.empty()) appendHeaderLine(text, "User-Agent: " + identity.str());
    if (throughProxy && !proxyAuthorization.empty())
        appendHeaderLine(text, "Proxy-Authorization: " + proxyAuthorization.str());
    // 500 bytes on disk give "bytes=500-". A server may ignore this and answer 200, upon which
    // readResponse starts the file again.
    if (resumeOffset != 0)
        appendHeaderLine(text, "Range: bytes=" + std::to_string(resumeOffset) + "-");
    return text;
}

bool CHTTPData::makeProxyAuthorization(int, int phase, const STRING& offered) {
    switch (phase) {
        case 0:
        case 1:
        case 5:
            // An empty value makes buildRequest leave the header line out.
            proxyAuthorization = STRING();
            return true;
        case 2:
            proxyAuthorization =
                STRING("Basic ") +
                makeBasicCredentials(proxyCredentials.userName(), proxyCredentials.password());
            return true;
        case 3:
            if (!makeNtlmMessage(proxyCredentials, STRING())) {
                if (log) log->print("Failed to construct NTLM request");
                return false;
            }
            return true;
        case 4: {
            if (offered.size() <= 4) {
                if (log)
                    log->print(
                        "Failed to construct NTLM challenge, because server token is not NTLM "
                        "('%s')",
                        offered.c_str());
                return false;
            }
            std::string challenge = offered.str().substr(4);
            // Drops the blanks behind the four-character scheme word: "NTLM  abc" leaves "abc",
            // and nothing but blanks leaves an empty challenge.
            challenge.erase(0, challenge.find_first_not_of(" \t"));
            if (!makeNtlmMessage(proxyCredentials, STRING(challenge))) {
                if (log)
                    log->print("Failed to make NTLM authorization string for user '%s'",
                               proxyCredentials.userName().c_str());
                return false;
            }
            return true;
        }
        default:
            if (log)
                log->print("Failed to construct proxy authorization phase, using phase '%s'",
                           authorizationPhaseToString(phase).c_str());
            return false;
    }
}

STRING CHTTPData::makeBasicCredentials(const std::string& userName, const std::string& password) {
    const std::string plain = userName + ":" + password;
    const std::vector<uint8_t> text =
        base64Encode(reinterpret_cast<const uint8_t*>(plain.data()), uint32_t(plain.size()));
    // No length is passed, so the encoder's result has to end with a zero byte. User "a" with
    // password "b" gives "YTpi".
    return STRING(reinterpret_cast<const char*>(text.data()));
}

// Fails on every call, so phases 3 and 4 never yield a value and a proxied init returns false for
// them.
bool CHTTPData::makeNtlmMessage(const Credentials&, const STRING&) {
    if (log) log->print("NTLM authorization is not implemented under UNIX");
    return false;
}
