// A small tmpfs mounted for one test (root only), in a mount namespace of
// the test process's own: the mount is seen by nobody else and goes with
// the process however it ends (killed, crashed), besides the unmount when
// the object is destroyed. Not for product code.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>

namespace updtest {

class SmallTmpfs {
public:
    // Mounts a tmpfs of `size` (a mount option text such as "1m") on a new
    // folder `where`; mounted() tells whether it worked.
    SmallTmpfs(const std::string& where, const std::string& size) : where_(where) {
        static bool privateNamespace =
            ::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        mounted_ = privateNamespace && ::mkdir(where.c_str(), 0755) == 0 &&
                   ::mount("updtest", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                           ("size=" + size + ",mode=0755").c_str()) == 0;
    }
    ~SmallTmpfs() {
        if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs&) = delete;
    SmallTmpfs& operator=(const SmallTmpfs&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string where_;
    bool mounted_ = false;
};

}  // namespace updtest
