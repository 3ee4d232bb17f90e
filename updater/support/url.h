// Update source URLs: the split of a URL text into its parts, the transfer
// protocol a URL asks for, whether a source is a network source, and the
// form of a URL that may be shown (traces, journal texts, events) with its
// password hidden. Pure functions, safe from any thread.
#ifndef QIV_UPDATER_SUPPORT_URL_H
#define QIV_UPDATER_SUPPORT_URL_H

#include <cstdint>
#include <string>

#include "support/STRING.h"

namespace VRUPD {

// Transfer protocols of a source.
enum SourceProtocol : int {
    PROTOCOL_NOT_DEFINED = 0,
    PROTOCOL_ACTIVE_FTP = 1,
    PROTOCOL_PASSIVE_FTP = 2,
    PROTOCOL_FILE = 3,
};

// A URL text split into its parts:
//   [scheme "://"] [userName [":" password] "@"] host [":" port] ["/" path] fileName
// The credentials come only from the authority (the text before the first
// "/" after the scheme, or before the first "\" when there is no "/"), split
// at its last "@", so a password may hold "@" and a path holding "@" never
// changes the host. A port that is not a number or does not fit 16 bits is 0,
// which the transports refuse.
struct Url {
    explicit Url(const std::string& text);

    std::string text;
    std::string scheme;
    std::string userName;
    std::string password;
    std::string host;
    uint16_t port = 0;
    std::string path = "/";  // starts and ends with "/"
    std::string fileName;
};

// PROTOCOL_FILE when the scheme has at most 2 characters (also none);
// PROTOCOL_PASSIVE_FTP or PROTOCOL_ACTIVE_FTP when it begins with "ftp" in any
// case (passive by the flag); PROTOCOL_FILE otherwise ("http" goes through
// the transports' own facility).
int protocolOfUrl(const Url& url, bool passive);

// True for the maker's servers (type 2) with an empty URL (after
// withoutRootSlash), else when the URL begins with "http://" or "ftp://" in
// any case.
bool isNetworkUrl(int type, const STRING& url);

// The empty text for exactly "/" or "\"; any other path unchanged.
STRING withoutRootSlash(const STRING& path);

// The URL text with its password (the text after the first ":" of the
// credentials) replaced by "***"; every other byte as it was. Traces,
// journal texts and events that show a source URL use this form.
STRING shownUrl(const STRING& url);

}  // namespace VRUPD

#endif
