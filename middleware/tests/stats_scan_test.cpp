// The statistics of a run of the real qivscanner over the demo files: every
// file checked and every detection counted from the scanner's own events,
// and nothing from consoles that send the very same events afterwards.
// Needs root for the test users; skipped otherwise.
#include <dirent.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "scan_env.h"

namespace {

using ipc::Value;

const char* const kCounters[] = {"scan_checked", "scan_cured", "scan_nocure", "scan_removed",
                                 "scan_viruses", "scan_susp",  "scan_errors", "mon_checked",
                                 "mon_viruses",  "mon_susp",   "mon_cured",   "mon_nocure"};

Value stats(mwtest::Peer& console) {
    auto a = console.call("get-statistics");
    if (!a || !a->error.empty() || a->values.size() != 1) return {};
    return a->values[0];
}

std::vector<std::string> demo_names() {
    std::vector<std::string> out;
    DIR* d = ::opendir(QIV_DEMO_DIR "/files");
    while (const dirent* e = d ? ::readdir(d) : nullptr) {
        if (e->d_type == DT_REG) out.push_back(e->d_name);
    }
    if (d) ::closedir(d);
    return out;
}

TEST(MwStatsScanTest, RealScanCountsEveryFileAndTheDetectionsConsolesNothing) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::ScanBroker b(QIVSCANNER_PATH);
    const std::vector<std::string> names = demo_names();
    ASSERT_GE(names.size(), 2u);
    for (const std::string& n : names) b.demo_file(n, "mw1");
    ASSERT_TRUE(b.env.start());
    auto mw1 = b.console("mw1");
    ASSERT_TRUE(mw1);
    const Value before = stats(*mw1);
    ASSERT_EQ(before.size(), 23u);
    EXPECT_EQ(before["scan_checked"], Value(0LL));

    const int id = mwtest::add_task(*mw1, mwtest::scan_params(b.files));
    ASSERT_GE(id, 0);
    const std::vector<ipc::Response> events = mwtest::events_until(*mw1, "scanner_completed");
    ASSERT_FALSE(events.empty());
    ASSERT_EQ(events.back().name, "scanner_completed");

    // What the console saw of the run.
    std::set<std::string> done_files;
    std::vector<ipc::Response> counted_events;
    long long detections = 0;
    bool eicar = false;
    for (const ipc::Response& e : events) {
        if (e.name == "scanner_scan_done") {
            done_files.insert(e.values.at(0)["file"].as_string());
            counted_events.push_back(e);
        } else if (e.name == "scanner_progress") {
            counted_events.push_back(e);
            const Value& info = e.values.at(0);
            if (!info.has_key("res") || !(static_cast<int>(info["res"]) & 0x04)) continue;
            ++detections;
            if (info["object"].as_string() == b.files + "/eicar.com") {
                EXPECT_EQ(info["virus"].as_string(), "EICAR-Test-File");
                eicar = true;
            }
        }
    }
    std::set<std::string> expected_files;
    for (const std::string& n : names) expected_files.insert(b.files + "/" + n);
    EXPECT_EQ(done_files, expected_files);
    EXPECT_TRUE(eicar) << "the EICAR file was not reported";

    const Value after = stats(*mw1);
    EXPECT_EQ(after["scan_checked"], Value(static_cast<long long>(names.size())));
    EXPECT_EQ(after["scan_viruses"], Value(detections));
    EXPECT_GE(detections, 1);
    EXPECT_EQ(after["scan_cured"], Value(0LL));  // a run without cure

    // The same events from consoles, the owner's and root's, count nothing.
    auto root = b.console("root");
    ASSERT_TRUE(root);
    // The last object is root's to read.
    EXPECT_EQ(after["scan_last_obj"], Value(""));
    const Value last = stats(*root)["scan_last_obj"];
    EXPECT_EQ(last.as_string().rfind(b.files + "/", 0), 0u) << last.as_string();
    for (mwtest::Peer* console : {mw1.get(), root.get()}) {
        for (const ipc::Response& e : counted_events) {
            ASSERT_TRUE(console->event(e.name, e.values)) << e.name;
        }
    }
    // Each console's answer comes after its own events were handled.
    for (mwtest::Peer* console : {mw1.get(), root.get()}) {
        const Value replayed = stats(*console);
        ASSERT_EQ(replayed.size(), 23u);
        for (const char* name : kCounters) EXPECT_EQ(replayed[name], after[name]) << name;
        EXPECT_EQ(replayed["scan_last_obj"], console == root.get() ? last : Value(""));
    }
}

}  // namespace
