// The keys of [monitor.options]: one table, found whatever their case by the
// broker's lookup, bound by the monitor in the INI reader's lower case.
#include "config/monitor_options.h"

#include <string>

#include <gtest/gtest.h>

#include "config/config_ini.h"

namespace {

using namespace QivConfig;

TEST(MonitorOptionsTest, KeysAreFoundWhateverTheirCase) {
    struct Case {
        const char* key;
        int option;
    };
    const Case cases[] = {
        {"ExcludeDirs", ExcludeDirs},
        {"excludedirs", ExcludeDirs},
        {"EXCLUDEDIRS", ExcludeDirs},
        {"UseAVbasesSet", UseAVbasesSet},
        {"useavbasesset", UseAVbasesSet},
        {"Cure", Cure},
        {"Cure ", -1},  // callers trim; a blank is part of the name
        {"Curex", -1},
        {"", -1},
        {"BasesPath", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(find_monitor_option(c.key), c.option) << c.key;
}

TEST(MonitorOptionsTest, EveryKeyIsFoundAndReadUnderTheReadersCaseRule) {
    for (int i = 0; i < kMonitorOptionCount; ++i) {
        const auto option = static_cast<MonitorOption>(i);
        const std::string written = kMonitorOptionKeys[static_cast<std::size_t>(i)];
        EXPECT_EQ(find_monitor_option(written), i) << written;
        EXPECT_EQ(monitor_option_read_key(option), lower_name(written)) << written;
        EXPECT_EQ(find_monitor_option(monitor_option_read_key(option)), i) << written;
    }
}

}  // namespace
