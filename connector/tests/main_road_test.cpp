// Administration tasks through the real broker and the real scanner: a task
// stored with PutTask and started with SendTaskAction scans a folder holding
// the EICAR file; the agent hears the run's states, completions and events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "scan_env.h"
// After the broker harness.
#include "agent_road.h"

namespace {

using agenttest::AgentRoad;
using agenttest::code_of;
using agenttest::Note;

class MainRoadTest : public ::testing::Test, public AgentRoad {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the broker)";
        broker = std::make_unique<mwtest::ScanBroker>(QIVSCANNER_PATH);
        broker->env.keys["network"]["MiddlewareTimeout"] = "10";
        broker->env.write();
        ASSERT_TRUE(broker->env.start());
        attach(broker->env.dir.file("applications.setup"));
    }
    void TearDown() override { detach(); }
    std::unique_ptr<mwtest::ScanBroker> broker;
};

TEST_F(MainRoadTest, StoredTaskScansAndReportsTheVirus) {
    const std::string eicar = broker->demo_file("eicar.com");
    broker->demo_file("clean.txt");
    // mw1's entries: one forging the task's id, one with a 6-byte id.
    auto mw1 = broker->console("mw1");
    ASSERT_TRUE(mw1);
    const long later = static_cast<long>(std::time(nullptr)) + 86400;
    const ipc::Binary forged = wstring2binary(L"road-1");
    const ipc::Binary six(std::vector<unsigned char>(6, 'x'));
    for (const ipc::Binary& id : {forged, six}) {
        auto a = mw1->call(
            "sched-add",
            {mwtest::strct({{"start", ipc::Value(later)}, {"period", ipc::Value(3600)}}),
             mwtest::strct(
                 {{"type", ipc::Value(0)},
                  {"task", mwtest::params(mwtest::strct({{"cc_id", ipc::Value(id)}}))}})});
        ASSERT_TRUE(a && a->error.empty()) << (a ? a->error : "no answer");
    }
    EXPECT_TRUE(listed().empty());
    int percent = 0;
    VRSTD::precise_time_t t;
    EXPECT_EQ(code_of([&] { tasks.GetTaskCompletion(L"road-1", percent, t); }), 1186);
    auto params = agenttest::ods_params(string2wstring(broker->files), true);
    put(L"road-1", L"VRIN_ODS", params.get(), L"Road scan");
    // A second store changes the entry, adds none.
    put(L"road-1", L"VRIN_ODS", params.get(), L"Road scan");
    EXPECT_EQ(listed(), std::vector<std::wstring>{L"road-1"});

    tasks.SendTaskAction(L"road-1", 5);
    // The full scan's event follows state 4 (in the same handler).
    auto notes = until(0, [](const Note& n) { return n.what == L"VRBL_EV_FSCAN_COMPLETED"; });
    std::vector<std::string> seen;
    for (const auto& n : notes) {
        if (n.kind == "task") seen.push_back("task " + std::to_string(n.number));
        if (n.kind == "event") seen.push_back(wstring2string(n.what));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "task 1");
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2], "task 4");
    EXPECT_NE(std::find(seen.begin(), seen.end(), "ODS_SCAN_PROGRESS"), seen.end());
    bool found = false, completion = false;
    for (const auto& n : notes) {
        if (n.kind == "completion") completion = true;
        if (n.what == L"GNRL_EV_VIRUS_FOUND") {
            found = true;
            EXPECT_EQ(n.at(L"GNRL_EA_DESCRIPTION"),
                      string2wstring("Virus EICAR-Test-File found in file " + eicar));
            EXPECT_EQ(n.at(L"task_display_name"), L"Road scan");
        }
    }
    EXPECT_TRUE(found);
    EXPECT_TRUE(completion);
    // The full scan's date reached the statistics.
    long full = 0;
    for (int k = 0; k < 100 && full == 0; ++k) {
        full = static_cast<long>(call("get-statistics").values.at(0)["scan_full_date"]);
        if (full == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(full, 0);

    // The stored task comes back; then it is deleted.
    EXPECT_EQ(get(L"road-1"),
              std::make_pair(std::wstring(L"VRIN_ODS"), std::wstring(L"Road scan")));
    settings.DeleteTask(L"road-1");
    EXPECT_TRUE(listed().empty());
    // mw1's entries are untouched.
    auto entries = mw1->call("sched-list-ext", {ipc::Value("cc_id")});
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->values.size(), 2u);
    EXPECT_EQ(entries->values[0]["ext"], ipc::Value(forged));
    EXPECT_EQ(entries->values[1]["ext"], ipc::Value(six));
}

}  // namespace
