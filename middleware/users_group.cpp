#include "middleware/users_group.h"

#include <grp.h>

#include <cerrno>
#include <vector>

#include "middleware/texts.h"

namespace mw {

namespace {
constexpr std::size_t kFirstBuffer = 100;
// A group entry larger than this is taken as a failed lookup.
constexpr std::size_t kLargestBuffer = 1 << 24;
}  // namespace

gid_t getUsersGroupId(gid_t fallback) {
    std::vector<char> buffer(kFirstBuffer);
    for (;;) {
        group entry;
        group* found = nullptr;
        const int rc =
            ::getgrnam_r(text::kUsersGroup, &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < kLargestBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return fallback;
        return found->gr_gid;
    }
}

}  // namespace mw
