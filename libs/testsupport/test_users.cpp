/*
 * Makes sure the accounts the tests run under exist: the group vrusers, its members mw1 and mw2,
 * and mwx outside the group. An exclusive lock on a file spans the lookups and the creation, so
 * test programs started together do not race to add the same account.
 */
#include "qivtest/test_users.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace qivtest {

// Needs root and returns false at once without it.
bool ensure_test_users() {
    if (::geteuid() != 0) return false;
    struct stat st {};
    const std::string folder =
        ::stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode) ? "/run/lock" : "/var/lock";
    const int lock =
        ::open((folder + "/qiv-mw-test-users.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    auto quiet = [](const std::string& cmd) {
        return ::system((cmd + " >/dev/null 2>&1").c_str());
    };
    if (::getgrnam("vrusers") == nullptr) quiet("groupadd --system vrusers");
    for (const char* user : {"mw1", "mw2"}) {
        if (::getpwnam(user) == nullptr) {
            quiet(std::string("useradd --system --no-create-home --shell /usr/sbin/nologin "
                              "-G vrusers ") +
                  user);
        }
    }
    if (::getpwnam("mwx") == nullptr) {
        quiet("useradd --system --no-create-home --shell /usr/sbin/nologin mwx");
    }
    if (lock >= 0) {
        ::flock(lock, LOCK_UN);
        ::close(lock);
    }
    // The commands' exit codes are ignored; looking the names up again decides the result.
    return ::getgrnam("vrusers") && ::getpwnam("mw1") && ::getpwnam("mw2") && ::getpwnam("mwx");
}

}  // namespace qivtest
