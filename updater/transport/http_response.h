// The answer of an HTTP server or proxy as the update transports read it:
// the fields of its header that the HTTP facility needs (status, whether the
// peer closes the connection, the body's length, the proxy's authorization
// offers) and the line helpers of the header parser. The reading itself,
// which also writes the body to the target file, is
// CNetFacilityHTTP::readResponse (net_facility.h). Values; one thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/STRING.h"

class HTTPResponseHeader {
public:
    HTTPResponseHeader() { reset(); }

    // Status 0, both close flags 1, no length, no offers.
    void reset();
    // Fills the header from its text (without the final empty line). False
    // when a line is longer than 4095 characters; a first line that is no
    // status line leaves the status 0, unknown fields are ignored.
    bool parse(const char* text);
    // "HTTP/<version> <3 digits>" (the protocol name without case), read by
    // its tokens; false, status untouched, for anything else.
    bool parseStatusLine(const std::string& line);
    // One field of a line whose name is lower case; false for a field of
    // interest whose value is not understood.
    bool parseField(const std::string& line);

    int status = 0;
    int connectionClose = 1;       // 0 only for "Connection: keep-alive"
    int proxyConnectionClose = 1;  // the same for Proxy-Connection
    int contentLength = -1;        // -1: the answer has none
    // A Content-Length that is not a number of digits within the range of
    // an int: the answer's end cannot be known.
    bool contentLengthInvalid = false;
    std::vector<STRING> offeredMethods;  // Proxy-Authenticate values, in order
};

// The longest header line.
constexpr size_t kHeaderLineMax = 4095;

// Moves `position` past CR, LF and blanks and reads the line up to the next
// NUL, CR or LF into `line`. False (position kept) for a line longer than
// kHeaderLineMax.
bool nextHeaderLine(const char*& position, std::string& line);
// Lower-cases the part before the first colon (the whole line without one).
void lowerCaseFieldName(std::string& line);
void lowerCase(std::string& text);
// A relayed FTP "550 " reply: some line feed or ">" within the first
// `count` bytes followed by "550 ". False for 2 bytes or fewer.
bool containsFtpNotFound(const char* bytes, size_t count);
