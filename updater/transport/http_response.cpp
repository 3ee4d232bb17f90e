/*
 * Turns the raw header text of an answer into the few values the download logic decides on.
 * HTTPResponseHeader::parse takes the text apart with nextHeaderLine, lower-cases the part before
 * the colon, and gives the first line to parseStatusLine and the rest to parseField. The results
 * of these two are dropped, so a line they refuse leaves the earlier value standing instead of
 * failing the parse. containsFtpNotFound stands apart and scans raw bytes.
 */
#include "transport/http_response.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

bool beginsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && STRING(text.substr(0, n)).equalsNoCase(prefix);
}

// The value of a Connection-like field: the text after the colon and the
// character that follows it. -1 when it is neither "close" nor "keep-alive".
int closeFlagOf(const std::string& line, size_t colon) {
    const std::string value = line.size() > colon + 2 ? line.substr(colon + 2) : std::string();
    if (STRING(value).equalsNoCase("close")) return 1;
    if (STRING(value).equalsNoCase("keep-alive")) return 0;
    return -1;
}

}  // namespace

// Both close flags start at 1, so an answer without the field counts as closing; keep-alive has to
// be stated.
void HTTPResponseHeader::reset() {
    status = 0;
    connectionClose = 1;
    proxyConnectionClose = 1;
    contentLength = -1;
    contentLengthInvalid = false;
    offeredMethods.clear();
}

bool HTTPResponseHeader::parse(const char* text) {
    if (!text) return false;
    reset();
    const char* position = text;
    std::string line;
    if (!nextHeaderLine(position, line)) return false;
    lowerCaseFieldName(line);
    parseStatusLine(line);
    // Skipping blanks first makes the end test reliable: at a NUL the loop ends, otherwise
    // nextHeaderLine consumes at least one character, so the loop moves on.
    for (;;) {
        while (*position == '\r' || *position == '\n' || *position == ' ') ++position;
        if (*position == 0) break;
        if (!nextHeaderLine(position, line)) return false;
        lowerCaseFieldName(line);
        parseField(line);
    }
    return true;
}

bool HTTPResponseHeader::parseStatusLine(const std::string& line) {
    if (!beginsWithNoCase(line, "http/")) return false;
    size_t at = line.find_first_of(" \t");
    if (at == std::string::npos) return false;
    at = line.find_first_not_of(" \t", at);
    if (at == std::string::npos || line.size() - at < 3) return false;
    for (size_t i = at; i < at + 3; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) return false;
    // In "HTTP/1.0 200 OK" the digits stand at 9 to 11 and the blank at 12 ends them; "HTTP/1.0
    // 2000" is refused here, not cut to 200.
    if (line.size() > at + 3 && line[at + 3] != ' ' && line[at + 3] != '\t') return false;
    status = std::stoi(line.substr(at, 3));
    return true;
}

bool HTTPResponseHeader::parseField(const std::string& line) {
    if (line.rfind("connection:", 0) == 0 || line.rfind("proxy-connection:", 0) == 0) {
        const size_t colon = line.find(':');
        if (line.size() == colon + 1) return true;
        const int flag = closeFlagOf(line, colon);
        if (flag == -1) return false;
        (line[0] == 'c' ? connectionClose : proxyConnectionClose) = flag;
        return true;
    }
    if (line.rfind("content-length:", 0) == 0) {
        size_t at = line.find_first_not_of(" \t", std::strlen("content-length:"));
        if (at == std::string::npos) return false;
        size_t end = line.find_last_not_of(" \t") + 1;
        const std::string digits = line.substr(at, end - at);
        long long value = 0;
        bool ok = !digits.empty();
        for (char c : digits) {
            if (!std::isdigit(static_cast<unsigned char>(c))) {
                ok = false;
                break;
            }
            // Testing after each digit keeps the value at INT_MAX or less before the next
            // multiplication, so long long cannot overflow however many digits come: 2147483647
            // passes, 2147483648 ends the loop.
            value = value * 10 + (c - '0');
            if (value > INT_MAX) {
                ok = false;
                break;
            }
        }
        if (!ok) {
            contentLengthInvalid = true;
            return false;
        }
        contentLength = int(value);
        return true;
    }
    if (line.rfind("proxy-authenticate:", 0) == 0) {
        size_t at = line.find_first_not_of(" \t", std::strlen("proxy-authenticate:"));
        if (at == std::string::npos) return false;
        // Only the field name was lower-cased, so the offer keeps its spelling; repeated fields
        // add up.
        offeredMethods.push_back(STRING(line.substr(at)));
        return true;
    }
    return true;
}

bool nextHeaderLine(const char*& position, std::string& line) {
    line.clear();
    const char* start = position;
    while (*start == '\r' || *start == '\n' || *start == ' ') ++start;
    const char* end = start;
    while (*end != 0 && *end != '\r' && *end != '\n') ++end;
    if (size_t(end - start) > kHeaderLineMax) return false;
    line.assign(start, end);
    position = end;
    return true;
}

void lowerCase(std::string& text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
}

void lowerCaseFieldName(std::string& line) {
    const size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    lowerCase(name);
    line.replace(0, name.size(), name);
}

bool containsFtpNotFound(const char* bytes, size_t count) {
    if (!bytes || count <= 2) return false;
    // The comparison reads up to byte i + 4, which must lie below count. Adding to i instead of
    // subtracting from count avoids an unsigned wrap for a count of 3.
    for (size_t i = 0; i + 4 < count; ++i) {
        if ((bytes[i] == '\n' || bytes[i] == '>') && std::memcmp(bytes + i + 1, "550 ", 4) == 0)
            return true;
    }
    return false;
}
