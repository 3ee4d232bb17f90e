// Administration tasks through the real broker and the real scanner: a task
// stored with PutTask and started with SendTaskAction scans a folder holding
// the EICAR file; the agent hears the run's states, completions and events.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "body_notifier.h"
#include "connector_imp.h"
#include "mw_proxy.h"
#include "scan_env.h"
#include "text_conv.h"

namespace {

using agenttest::BodyNotifier;
using agenttest::Note;

VRSTD::CAutoPtr<VRPAR::Params> params_of(std::vector<VRPAR::param_entry_t> entries) {
    VRPAR::Params* p = nullptr;
    VRPAR::CreateParamsBody(entries.data(), entries.size(), &p);
    VRSTD::CAutoPtr<VRPAR::Params> out;
    out.Attach(p);
    return out;
}

VRSTD::CAutoPtr<VRPAR::Params> ods_params(const std::wstring& path, bool full) {
    auto settings = params_of({{L"ScanPath", path},
                               {L"Recursion", true},
                               {L"ExcludeDirs", std::wstring()},
                               {L"ExcludeMask", std::wstring()},
                               {L"Archives", true},
                               {L"Packed", true},
                               {L"SelfExtArchives", true},
                               {L"MailBases", true},
                               {L"MailPlain", true},
                               {L"Heuristic", true},
                               {L"Cure", false},
                               {L"Vcache", false},
                               {L"localfs", false},
                               {L"UseAVbasesSet", 0},
                               {L"Remove_If_CureFail", false},
                               {L"FollowSymlinks", false},
                               {L"FullScan", full}});
    return params_of({{L"VRIN_TASK_SETTINGS", settings}});
}

class MainRoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the broker)";
        broker = std::make_unique<mwtest::ScanBroker>(QIVSCANNER_PATH);
        broker->env.keys["network"]["MiddlewareTimeout"] = "10";
        broker->env.write();
        ASSERT_TRUE(broker->env.start());
        ::setenv("QIV_APPSETUP_PATH", broker->env.dir.file("applications.setup").c_str(), 1);
        proxy = MWProxy::get();
        notifier = new BodyNotifier();
        proxy->set_notifier(notifier);
        settings.Initialize(nullptr);
        tasks.Initialize(nullptr);
    }
    void TearDown() override {
        proxy.reset();
        MWProxy::stop();
        if (notifier) notifier->Release();
        ::unsetenv("QIV_APPSETUP_PATH");
    }
    // Waits for a task state of id.
    std::vector<Note> until_state(const std::wstring& id, long state, int seconds = 60) {
        for (int i = 0; i < seconds * 20; ++i) {
            auto notes = notifier->notes();
            for (const auto& n : notes)
                if (n.kind == "task" && n.what == id && n.number == state) return notes;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "no state " << state;
        return notifier->notes();
    }
    std::unique_ptr<mwtest::ScanBroker> broker;
    std::shared_ptr<MWProxy> proxy;
    BodyNotifier* notifier = nullptr;
    CONNTSTDLL::TaskSettingsSynchronizerImp settings;
    CONNTSTDLL::TasksSynchronizerImp tasks;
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
    {
        VRSTD::CCWSTRARR none;
        settings.GetTasksList(none);
        EXPECT_EQ(none.count, 0u);
        VRSTD_FreeArrayWSTR(none.count, none.strings);
        int percent = 0;
        VRSTD::precise_time_t t;
        long code = 0;
        try {
            tasks.GetTaskCompletion(L"road-1", percent, t);
        } catch (VRERR::Error* e) {
            code = e->GetCode();
            e->Release();
        }
        EXPECT_EQ(code, 1186);
    }
    VRSCH::Task task;  // no schedule: started on demand
    auto info = params_of(
        {{L"DisplayName", std::wstring(L"Road scan")}, {L"vrprts-TaskMaxRunningTime", 0}});
    auto params = ods_params(string2wstring(broker->files), true);
    settings.PutTask(L"road-1", L"VRIN_ODS", &task, params.get(), info.get(), nullptr, nullptr);
    // A second store changes the entry, adds none.
    settings.PutTask(L"road-1", L"VRIN_ODS", &task, params.get(), info.get(), nullptr, nullptr);
    VRSTD::CCWSTRARR ids;
    settings.GetTasksList(ids);
    ASSERT_EQ(ids.count, 1u);
    EXPECT_EQ(std::wstring(ids.strings[0]), L"road-1");
    VRSTD_FreeArrayWSTR(ids.count, ids.strings);

    tasks.SendTaskAction(L"road-1", 5);
    auto notes = until_state(L"road-1", 4);
    std::vector<std::string> seen;
    for (const auto& n : notes) {
        if (n.kind == "task") seen.push_back("task " + std::to_string(n.number));
        if (n.kind == "event") seen.push_back(wstring2string(n.what));
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "task 1");
    EXPECT_EQ(seen.back(), "VRBL_EV_FSCAN_COMPLETED");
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
        ipc::Response r(ipc::Response::RT_REQUEST, "get-statistics", "");
        full = static_cast<long>(proxy->call(r).values.at(0)["scan_full_date"]);
        if (full == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(full, 0);

    // The stored task comes back; then it is deleted.
    wchar_t* type = nullptr;
    VRSCH::Task* back = nullptr;
    VRPAR::Params* p = nullptr;
    VRPAR::Params* i = nullptr;
    settings.GetTask(L"road-1", type, &back, &p, &i);
    EXPECT_EQ(std::wstring(type), L"VRIN_ODS");
    EXPECT_EQ(VRPAR::GetStringValue(VRPAR::GetValue(i, L"DisplayName")), L"Road scan");
    VRSTD_FreeWSTR(type);
    delete back;
    p->Release();
    i->Release();
    settings.DeleteTask(L"road-1");
    settings.GetTasksList(ids);
    EXPECT_EQ(ids.count, 0u);
    VRSTD_FreeArrayWSTR(ids.count, ids.strings);
    // mw1's entries are untouched.
    auto listed = mw1->call("sched-list-ext", {ipc::Value("cc_id")});
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->values.size(), 2u);
    EXPECT_EQ(listed->values[0]["ext"], ipc::Value(forged));
    EXPECT_EQ(listed->values[1]["ext"], ipc::Value(six));
}

}  // namespace
