/*
 * Makes the folder mirror the configuration's update source; the keys must be set before
 * write_config writes them.
 */
#include "renewix_run.h"

namespace renewixtest {

RenewixEnv::RenewixEnv() : qivtest::UpdaterEnv(RENEWIX_PROGRAM) {
    keys["updater.options"]["UseUpdateServerUrl"] = "yes";
    keys["updater.options"]["UseUpdateServerUrlOnly"] = "yes";
    keys["updater.options"]["UpdateServerUrl"] = dir / "mirror";
    write_config();
}

}  // namespace renewixtest
