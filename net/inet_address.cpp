/*
 * Converts dotted IPv4 text and a port to a sockaddr_in in network byte order, and the address
 * back to text.
 */
#include "net/inet_address.h"

#include <arpa/inet.h>

#include <cerrno>

#include "net/error.h"

namespace Net {

InetAddress::InetAddress(const std::string& dotted, std::uint16_t port) {
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    // inet_pton yields 1 only on success, so malformed text throws.
    if (::inet_pton(AF_INET, dotted.c_str(), &addr.sin_addr) != 1) {
        throw Error("Invalid IPv4 address: " + dotted, EINVAL);
    }
    empty = false;
}

std::string InetAddress::host() const {
    char buf[INET_ADDRSTRLEN] = {};
    if (!::inet_ntop(AF_INET, &addr.sin_addr, buf, sizeof buf)) return "0.0.0.0";
    return buf;
}

}  // namespace Net
