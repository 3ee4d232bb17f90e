/*
 * Answers that a source is to be reached directly and traces how it was judged. detect consults
 * isLocalAddress only when local addresses are to bypass the proxy; either outcome gives 1, so the
 * check affects just the trace.
 */
#include "transport/proxy_detector.h"

#include <string>

#include "engine/log.h"
#include "support/host_name_cache.h"
#include "support/url.h"

namespace VRUPD {

bool ProxyDetector::isLocalAddress(const STRING& url, uint32_t address, STRING& reason) const {
    // The reason goes to the trace: the URL's password stays hidden.
    reason = STRING("address ") + dottedAddress(address) + " '" + shownUrl(url);
    if (url.str().find('.') == std::string::npos) {
        reason += "' is considered to be local, because no period symbol '.' is found";
        return true;
    }
    reason +=
        "' is considered to be local, because enumerate local networks is not implemeted for "
        "current platform";
    return false;
}

int ProxyDetector::detect(HostAddress&, const STRING& url, uint32_t address,
                          bool bypassProxyForLocalAddresses) {
    STRING reason;
    if (bypassProxyForLocalAddresses && isLocalAddress(url, address, reason)) {
        // The text is passed as an argument, not as the format, because a URL may hold percent
        // signs.
        if (log_) log_->print("%s", reason.c_str());
        return 1;
    }
    if (log_) {
        log_->print("%s", reason.c_str());
        log_->print("Warning: automatic proxy detection is not implemented");
    }
    return 1;
}

}  // namespace VRUPD
