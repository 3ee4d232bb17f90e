/*
 * Maps host names to IPv4 addresses and remembers the answers. resolve tries the cache, then reads
 * the name as a numeric address, and only then asks the name service through lookUp; a success by
 * either of the last two is added to the cache. Addresses stay in network byte order throughout,
 * as in_addr holds them.
 */
#include "support/host_name_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "engine/update_result.h"

namespace VRUPD {

bool HostNameCache::add(const char* name, uint32_t address) {
    if (!name || !*name) return false;
    // Names compare byte for byte, case included. A known name gets its address replaced, so it
    // has one entry.
    for (auto& entry : entries_) {
        if (entry.first == name) {
            entry.second = address;
            return true;
        }
    }
    entries_.emplace_back(name, address);
    return true;
}

bool HostNameCache::find(const char* name, uint32_t& address) const {
    if (!name || !*name) return false;
    for (const auto& entry : entries_) {
        if (entry.first == name) {
            address = entry.second;
            return true;
        }
    }
    return false;
}

std::string dottedAddress(uint32_t address) {
    char text[INET_ADDRSTRLEN] = {};
    in_addr in{};
    in.s_addr = address;
    inet_ntop(AF_INET, &in, text, sizeof text);
    return text;
}

namespace {

// The first IPv4 address the name service gives for `name`.
bool lookUp(const std::string& name, uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    bool ok = false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr) {
            address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(found);
    return ok;
}

}  // namespace

bool HostNameCache::resolve(const std::string& name, HostNameCache& cache, uint32_t& address,
                            JournalInterface& journal, Log* log) {
    address = 0;
    if (name.empty()) {
        if (log) log->print("Failed to resolve host name: host name is empty");
        return false;
    }
    if (cache.find(name.c_str(), address)) {
        if (log)
            log->print("Hostname '%s' resolved from cache, address is: %s", name.c_str(),
                       dottedAddress(address).c_str());
        return true;
    }
    address = inet_addr(name.c_str());
    if (address == INADDR_NONE) {
        // Cleared so that the number logged below cannot be left over from an earlier call.
        errno = 0;
        if (!lookUp(name, address)) {
            int error = errno;
            // Replaces the INADDR_NONE left by inet_addr, so a failed call hands back 0.
            address = 0;
            if (log)
                log->print("Failed to resolve host name '%s', last socket error '%d'", name.c_str(),
                           error);
            return false;
        }
        journal.publishMessage(UPD_EVENT_DNS_RESOLVED, STRING(name),
                               STRING(dottedAddress(address)));
    }
    // Failures return before this point and are not remembered, so the next call for that name
    // looks it up again.
    cache.add(name.c_str(), address);
    if (log)
        log->print("Host name %s resolved and added to cache, address is: %s", name.c_str(),
                   dottedAddress(address).c_str());
    return true;
}

}  // namespace VRUPD
