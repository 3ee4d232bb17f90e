// Updater runs and runs of the monitor's init script, as MyDispatcher starts
// them (the operations themselves are members of MyDispatcher; see
// my_dispatcher.h). This header holds what can be looked at on its own: the
// text of an updater run's temporary configuration and the check of values
// that go into it.
//
// Single thread (the loop's).
#pragma once

#include <string>

#include "middleware/global_cfg.h"

namespace mw {

// What a run of the updater is told besides the broker's configuration.
struct UpdaterRunOptions {
    std::string proxy;  // empty: no proxy
    bool passiveFtp = false;
    int timeout = 0;  // connection time-out in seconds
    std::string region;
};

// The temporary configuration of an updater run: the common part ([path],
// [network]), [updater.path], [updater.options] and [updater.report].
std::string updaterConfigText(const GlobalCfg& cfg, const UpdaterRunOptions& options);

// Throws ipc::Exception `refusal` when `value` holds a CR, LF or NUL: such a
// value would add lines (keys) to the updater's configuration.
void checkUpdaterValue(const std::string& value, const char* refusal);

}  // namespace mw
