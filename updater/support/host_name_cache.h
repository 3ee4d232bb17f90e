// Resolved host names of one transfer session: an ordered list of names
// (unique, compared byte for byte) with their IPv4 addresses, and the
// resolver that fills it. A name resolved through the name service is
// published once as journal event 116; later look-ups are answered from the
// cache. One thread.
#ifndef QIV_UPDATER_SUPPORT_HOST_NAME_CACHE_H
#define QIV_UPDATER_SUPPORT_HOST_NAME_CACHE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/journal_interface.h"
#include "engine/log.h"

namespace VRUPD {

class HostNameCache {
public:
    // Stores `address` (network byte order) under `name`, replacing the
    // address of an entry of that name. False for a null or empty name.
    bool add(const char* name, uint32_t address);
    // The address of `name`; false for a null or empty name or an unknown one.
    bool find(const char* name, uint32_t& address) const;

    // Resolves `name` into `address` (network byte order; 0 on failure): from
    // the cache, as a dotted address, or through the name service, which
    // publishes event 116 with the name and the dotted address. New names
    // join the cache. Traces through `log` when it is not null. False for an
    // empty name or one that cannot be resolved.
    static bool resolve(const std::string& name, HostNameCache& cache, uint32_t& address,
                        JournalInterface& journal, Log* log);

private:
    std::vector<std::pair<std::string, uint32_t>> entries_;
};

// The address (network byte order) in dotted form.
std::string dottedAddress(uint32_t address);

}  // namespace VRUPD

#endif
