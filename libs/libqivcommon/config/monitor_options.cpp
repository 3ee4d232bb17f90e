/*
 * Converts between options and their lower-case keys; the lookup lowers both sides and scans the
 * table, so "PACKED" gives 3.
 */
#include "config/monitor_options.h"

#include "config/config_ini.h"

namespace QivConfig {

std::string monitor_option_read_key(MonitorOption option) {
    // at() throws std::out_of_range for a value outside the table.
    return lower_name(kMonitorOptionKeys.at(static_cast<std::size_t>(option)));
}

int find_monitor_option(std::string_view key) {
    const std::string wanted = lower_name(std::string(key));
    for (int i = 0; i < kMonitorOptionCount; ++i) {
        if (wanted == monitor_option_read_key(static_cast<MonitorOption>(i))) return i;
    }
    return -1;
}

}  // namespace QivConfig
