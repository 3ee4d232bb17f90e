/*
 * Initialises libgcrypt once per process; the version check must precede the other set-up steps,
 * and the finished mark comes last.
 */
#include "support/gcrypt_init.h"

#include <mutex>

#include <gcrypt.h>

namespace VRUPD {

void initGcrypt() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P)) return;
        gcry_check_version(nullptr);
        gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
        gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    });
}

}  // namespace VRUPD
