// Runs the real renewix in a test's folder (qivtest::UpdaterEnv): the
// install information and configuration of the folder, TMP in it, and no
// proxy variable at all, in either case, unless the test sets one on
// purpose. The configuration's only update source is the empty folder
// mirror/, so no run reaches the network unless a test asks.
#ifndef QIV_UPDATER_PROGRAM_TESTS_RENEWIX_RUN_H
#define QIV_UPDATER_PROGRAM_TESTS_RENEWIX_RUN_H

#include <string>

#include "qivtest/updater_env.h"

namespace renewixtest {

struct RenewixEnv : qivtest::UpdaterEnv {
    RenewixEnv();

    // main.conf's text for the good configuration plus `extra` lines.
    std::string config(const std::string& extra = {}) const { return config_text(extra); }
};

}  // namespace renewixtest

#endif
