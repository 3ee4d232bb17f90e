// Start-up of qivmonitor: the texts of a configuration that cannot be read.
#include <gtest/gtest.h>

#include "monitor/monitor_error.h"
#include "monitor/monitor_startup.h"
#include "qivtest/temp_dir.h"

namespace {

// load_monitor_config takes the reference itself: on success it still points to the configuration,
// and on failure it is null, so a caller must not use it after an error.
TEST(LoadMonitorConfig, ErrorTextsAndAnEmptyReferenceAfterAFailure) {
    qivtest::TempDir dir("monstart");
    struct Case {
        const char* content;  // null: no file
        std::string text;     // empty: read without error
    };
    // The messages show keys in lower case, so NoSuchKey is reported as nosuchkey. For a missing
    // file the text ends right after the colon and the space.
    const Case cases[] = {
        {"[monitor.options]\nCheckFilesLimit=3\n", ""},
        {"[monitor.options]\nNoSuchKey=1\n",
         "Error reading config: unknown parameter nosuchkey in section [monitor.options]"},
        {"[monitor.report]\nReportLevel=high\n",
         "Error reading config: wrong value of parameter reportlevel in section "
         "[monitor.report]"},
        {nullptr, "Error reading config: "},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir.file("case" + std::to_string(++n) + ".conf");
        if (c.content) qivtest::write_text(path, c.content);
        SmartPtr<MonitorConfig> config(new MonitorConfig(path));
        try {
            load_monitor_config(path, config);
            // Reached when nothing was thrown, so a case that expects an error fails here if the
            // load succeeds.
            EXPECT_TRUE(c.text.empty()) << path;
            ASSERT_TRUE(config.get() != nullptr);
            EXPECT_EQ(config->checkfileslimit, 3u);
        } catch (const MonitorError& e) {
            EXPECT_EQ(e.code(), 5);
            EXPECT_EQ(e.what(), c.text) << path;
            EXPECT_TRUE(config.get() == nullptr);
        }
    }
}

// Codes 0 and 5 have sentences of their own. Code 9 gets the raw form, the one that includes the
// error string and ends with a newline.
TEST(LoadMonitorConfig, DetailOfOtherCodes) {
    EXPECT_EQ(config_error_detail(0, "s", "k", ""), "parameter k is not found in section [s]");
    EXPECT_EQ(config_error_detail(5, "s", "k", ""), "section [s] was not found");
    EXPECT_EQ(config_error_detail(9, "s", "k", "why"),
              "err = 9 in section=s key = k err_str=why\n");
}

}  // namespace
