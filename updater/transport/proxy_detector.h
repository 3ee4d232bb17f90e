// Proxy detection per update source. When the settings ask for automatic
// proxy settings, the engine asks the detector whether the current source is
// reached directly. Automatic detection is not provided on this platform: the
// detector always answers "direct", after telling in the trace whether the
// source counts as local. One thread.
#pragma once

#include <cstdint>

#include "support/STRING.h"

namespace VRUPD {

class CallbackInterface;
class JournalInterface;
class Log;
struct HostAddress;

class ProxyDetector {
public:
    // None of the three is owned; any may be null. Only the log is used.
    ProxyDetector(CallbackInterface* callbacks, JournalInterface* journal, Log* log)
        : callbacks_(callbacks), journal_(journal), log_(log) {}

    // 0 with a detected proxy in `proxy`; any other value means a direct
    // connection. This detector answers 1 and leaves `proxy` alone. `address`
    // is the source host's IPv4 address (network byte order).
    int detect(HostAddress& proxy, const STRING& url, uint32_t address,
               bool bypassProxyForLocalAddresses);
    // Whether the source counts as local: true only for a URL without any
    // "."; `reason` receives the explanation in every case.
    bool isLocalAddress(const STRING& url, uint32_t address, STRING& reason) const;

private:
    CallbackInterface* callbacks_;
    JournalInterface* journal_;
    Log* log_;
};

}  // namespace VRUPD
