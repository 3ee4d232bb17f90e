// Net::InetAddress: an IPv4 endpoint (address and port) of the socket
// classes, or `empty`: no address, in which case operations pass none to the
// system.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace Net {

struct InetAddress {
    sockaddr_in addr{};
    bool empty = true;

    // An empty address.
    InetAddress() { addr.sin_family = AF_INET; }
    // From a dotted IPv4 address and a port; throws Net::Error (EINVAL) when
    // the text is not a dotted IPv4 address.
    InetAddress(const std::string& dotted, std::uint16_t port);
    explicit InetAddress(const sockaddr_in& a) : addr(a), empty(false) {}

    // The dotted address and the port in host order (0.0.0.0 and 0 when empty).
    std::string host() const;
    std::uint16_t port() const { return ntohs(addr.sin_port); }
    // "host : port", as error texts write it.
    std::string text() const { return host() + " : " + std::to_string(port()); }

    // What to pass to the system: null and 0 when empty.
    const sockaddr* sockaddr_ptr() const {
        return empty ? nullptr : reinterpret_cast<const sockaddr*>(&addr);
    }
    socklen_t length() const { return empty ? 0 : sizeof addr; }
};

}  // namespace Net
