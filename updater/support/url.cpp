/*
 * Cuts a URL from left to right into scheme, credentials and host with port, then splits what
 * remains at its last slash into folder and file name. Each cut moves the start position on, so
 * the order of the steps matters. The masking of a password finds the scheme and the credentials
 * with the same helpers as the constructor, so both agree on where the credentials end.
 */
#include "support/url.h"

#include <strings.h>

#include "transport/path.h"

namespace VRUPD {

namespace {

// Where the authority of `text` ends when it starts at `from`: the first "/",
// or, only when there is none, the first "\"; npos when neither follows.
size_t authorityEnd(const std::string& text, size_t from) {
    size_t end = text.find('/', from);
    if (end == std::string::npos) end = text.find('\\', from);
    return end;
}

// Position of the "@" that ends the credentials of the authority starting at
// `from`, or npos.
size_t credentialsEnd(const std::string& text, size_t from) {
    size_t end = authorityEnd(text, from);
    std::string authority = text.substr(from, end == std::string::npos ? end : end - from);
    size_t at = authority.rfind('@');
    return at == std::string::npos ? at : from + at;
}

// The port text: its leading decimal digits; 0 without digits or past 65535.
uint16_t parsePort(const std::string& text) {
    uint32_t value = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + uint32_t(text[i] - '0');
        // Checked after each digit, so the value stays below 655360 and cannot wrap, however many
        // digits follow.
        if (value > 65535) return 0;
    }
    return i == 0 ? 0 : uint16_t(value);
}

// Index just past "://", or 0 without one, so the result serves directly as the start of the
// authority.
size_t schemeEnd(const std::string& text) {
    size_t pos = text.find("://");
    return pos == std::string::npos ? 0 : pos + 3;
}

}  // namespace

Url::Url(const std::string& url) : text(url) {
    if (text.empty()) return;
    size_t start = schemeEnd(text);
    if (start) scheme = text.substr(0, start - 3);
    if (start >= text.size()) return;

    size_t at = credentialsEnd(text, start);
    if (at != std::string::npos) {
        std::string credentials = text.substr(start, at - start);
        size_t colon = credentials.find(':');
        if (colon == std::string::npos) {
            userName = credentials;
        } else {
            userName = credentials.substr(0, colon);
            password = credentials.substr(colon + 1);
        }
        start = at + 1;
        if (start >= text.size()) return;
    }

    size_t separator = authorityEnd(text, start);
    std::string hostPart =
        text.substr(start, separator == std::string::npos ? separator : separator - start);
    size_t colon = hostPart.find(':');
    if (colon != std::string::npos) {
        port = parsePort(hostPart.substr(colon + 1));
        host = hostPart.substr(0, colon);
    } else {
        host = hostPart;
    }
    if (separator == std::string::npos) return;
    std::string rest = text.substr(separator + 1);
    if (rest.empty()) return;

    size_t last = rest.rfind('/');
    if (last == std::string::npos) last = rest.rfind('\\');
    if (last == std::string::npos) {
        fileName = rest;
        return;
    }
    // A last slash at index 0, as in "h//f", means no folder name, so the path keeps its default
    // "/".
    if (last > 0) {
        STRING folder = STRING("/") + rest.substr(0, last);
        normalizePath(folder);
        path = folder.toString();
    }
    fileName = rest.substr(last + 1);
}

int protocolOfUrl(const Url& url, bool passive) {
    if (url.scheme.size() <= 2) return PROTOCOL_FILE;
    // Compares three characters only, so a scheme such as "ftps" counts as FTP too.
    if (strncasecmp(url.scheme.c_str(), "ftp", 3) == 0)
        return passive ? PROTOCOL_PASSIVE_FTP : PROTOCOL_ACTIVE_FTP;
    return PROTOCOL_FILE;
}

bool isNetworkUrl(int type, const STRING& url) {
    if (type == 2 && withoutRootSlash(url).empty()) return true;
    return strncasecmp(url.c_str(), "http://", 7) == 0 ||
           strncasecmp(url.c_str(), "ftp://", 6) == 0;
}

STRING withoutRootSlash(const STRING& path) {
    if (path == "/" || path == "\\") return STRING();
    return path;
}

STRING shownUrl(const STRING& url) {
    const std::string& text = url.str();
    size_t start = schemeEnd(text);
    size_t at = credentialsEnd(text, start);
    if (at == std::string::npos) return url;
    size_t colon = text.find(':', start);
    if (colon == std::string::npos || colon > at) return url;
    return STRING(text.substr(0, colon + 1) + "***" + text.substr(at));
}

}  // namespace VRUPD
