// The settings and application synchronizers against a scripted broker:
// exactly what they send and in which order, answers the real broker cannot
// give (fields missing or of another type, times of 0, silence), and the
// application state under concurrent actions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent_host.h"
#include "body_notifier.h"
#include "connector_imp.h"
#include "fake_broker.h"
#include "mw_proxy.h"
#include "qivtest/temp_dir.h"
#include "text_conv.h"
#include "vrtest.h"

namespace {

using agenttest::error_of;
using agenttest::FakeBroker;
using agenttest::FakeConnection;

// Builds both the arrays the fake broker answers with and those the tests compare against. An
// empty list gives an empty array, so the field is still present.
ipc::Value strings(std::vector<std::string> items) {
    ipc::Value::Array a;
    for (auto& s : items) a.push_back(ipc::Value(s));
    return ipc::Value(std::move(a));
}

// The broker's answer to "root-monitor-get". `groups` is a bit mask that the synchronizer splits
// into five flags: Archives, SelfExtArchives and MailPlain share the bits of 0x15, Packed and
// MailBases those of 0x0A. The bases set is passed as text so that a test can also give a name the
// synchronizer does not know.
ipc::Value monitor_settings(int groups, const std::string& bases) {
    return ipc::Value(ipc::Value::Struct{{"exclude_dirs", strings({"/a", "/b"})},
                                         {"exclude_mask", strings({})},
                                         {"include_dirs", strings({"/"})},
                                         {"groups", ipc::Value(groups)},
                                         {"avbases_set", ipc::Value(bases)},
                                         {"cure", ipc::Value(true)},
                                         {"heuristic", ipc::Value(false)},
                                         {"vcache", ipc::Value(true)},
                                         {"file_cache_size", ipc::Value(1)},
                                         {"kernel_cache_size", ipc::Value(2)},
                                         {"check_files_limit", ipc::Value(3)},
                                         {"hash_type", ipc::Value("md5")}});
}

// The broker's answer to "get-statistics". The counters are long long and numbered in list order,
// so each differs: "upd_signatures" is 1, "scan_checked" 8, and "mon_permanent" 15, which being
// non-zero makes a settings read start the monitor. Without `withFullDate` the field
// "scan_full_date" is absent, not zero.
ipc::Value statistics(bool withFullDate) {
    ipc::Value::Struct s;
    long long n = 1;
    for (const char* f :
         {"upd_signatures", "upd_last_size", "mon_checked", "mon_viruses", "mon_nocure",
          "mon_cured", "mon_errors", "scan_checked", "scan_cured", "scan_nocure", "scan_removed",
          "scan_viruses", "scan_susp", "scan_errors", "mon_permanent"})
        s[f] = ipc::Value(n++);
    // Dates go out as long and in seconds; the tests expect them back in milliseconds.
    for (const char* f : {"upd_signatures_date", "upd_date", "upd_next_time", "mon_lastrun"})
        s[f] = ipc::Value(1700000000L);
    s["mon_last_obj"] = ipc::Value("/m");
    s["scan_last_obj"] = ipc::Value("/s");
    if (withFullDate) s["scan_full_date"] = ipc::Value(0L);
    return ipc::Value(std::move(s));
}

// Runs the synchronizers in-process against a fake broker that logs each request and answers from
// a table. The broker's handler and the test body share the table and the log, so both take
// `mutex`; a test changes an answer between two calls simply by calling answer() again.
class SyncFakeTest : public ::testing::Test {
protected:
    // The files form a chain: the environment variable names app.setup, its DEFAULTCONFIG names
    // main.conf, and that gives the socket the fake broker listens on. It must all stand before
    // the synchronizers are initialised. The time-out is short because each hushed request has to
    // wait it out.
    void SetUp() override {
        ::setenv("QIV_APPSETUP_PATH", dir.file("app.setup").c_str(), 1);
        qivtest::write_text(dir.file("app.setup"),
                            "[1046]\nDEFAULTCONFIG=" + dir.file("main.conf") + "\n");
        qivtest::write_text(
            dir.file("main.conf"),
            "[network]\nMiddlewareAddress=" + dir.file("fake.sock") + "\nMiddlewareTimeout=2\n");
        // Defaults for every test, in place before the broker can be asked. A request with no
        // entry in `answers` still gets an answer, one without values or error.
        answer("get-statistics", {statistics(true)});
        answer("root-monitor-get", {monitor_settings(0x15, "redundant")});
        broker =
            std::make_unique<FakeBroker>(dir.file("fake.sock"), [this](FakeConnection& c, int) {
                while (auto m = c.next(60000)) {
                    std::unique_lock<std::mutex> lock(mutex);
                    // Logged before the check for silence, so a hushed request still shows up in
                    // requests() and last().
                    sent.push_back(*m);
                    if (silent.count(m->name)) continue;
                    ipc::Response a = FakeConnection::answer(m->name);
                    auto it = answers.find(m->name);
                    if (it != answers.end()) a = it->second;
                    a.name = m->name;
                    // The answer is already a private copy, so the send needs no lock, and a slow
                    // one cannot hold up a test that wants the log.
                    lock.unlock();
                    if (!c.send(a)) return;
                }
            });
        ASSERT_TRUE(broker->ok());
        settings.Initialize(nullptr);
        // The sink is how the application's running state reaches `tasks`; the test of concurrent
        // actions reads it there through app_running().
        app.Initialize(nullptr, tasks.sink());
    }
    void TearDown() override {
        // The notifier is detached first, then the proxy stopped while its broker still runs. The
        // proxy is reached through static calls and is not a member here, so without the stop it
        // could carry one test's connection and remembered settings into the next.
        app.OnStartIntegration(nullptr);
        MWProxy::stop();
        broker->stop();
        ::unsetenv("QIV_APPSETUP_PATH");
    }
    // Sets the answer for all later requests of this name, replacing the earlier one. A non-empty
    // `error` makes it a refusal. It does not undo hush(), because the broker looks at `silent`
    // first.
    void answer(const std::string& name, std::vector<ipc::Value> values,
                const std::string& error = "") {
        std::lock_guard<std::mutex> lock(mutex);
        ipc::Response a = FakeConnection::answer(name, std::move(values));
        a.error = error;
        answers[name] = a;
    }
    // Leaves requests of this name unanswered.
    void hush(const std::string& name) {
        // Lasts until the end of the test, as nothing removes a name from the set.
        std::lock_guard<std::mutex> lock(mutex);
        silent.insert(name);
    }
    // The names of the requests sent since the last call (but the proxy's
    // greeting on each connection).
    std::vector<std::string> requests() {
        // Reading also consumes: `seen` moves to the end of the log, so a bare call just drops
        // what came before the step under test.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (std::size_t i = seen; i < sent.size(); ++i)
            if (sent[i].name != "ods-list") out.push_back(sent[i].name);
        seen = sent.size();
        return out;
    }
    // Searches the whole log from its end, including what requests() has already returned. If the
    // name was never sent the result has no values, and the callers' values.at(0) throws instead
    // of reading past the end.
    ipc::Response last(const std::string& name) {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->name == name) return *it;
        return {};
    }
    // The pointer starts as null, so a read that yields nothing gives an empty result, which the
    // tests check before use. Attach hands the reference to the smart pointer, which releases it.
    VRSTD::CAutoPtr<VRPAR::Params> get_section() {
        VRPAR::Params* p = nullptr;
        settings.GetSection(L"monitor", nullptr, &p);
        VRSTD::CAutoPtr<VRPAR::Params> out;
        out.Attach(p);
        return out;
    }
    // Errors pass through to the caller, where error_of turns them into a code. The cast is needed
    // because PutSection takes a non-const Params.
    void put_section(const VRPAR::Params* data) {
        VRPAR::Params* rest = nullptr;
        settings.PutSection(L"monitor", const_cast<VRPAR::Params*>(data), &rest);
        if (rest) rest->Release();
    }

    qivtest::TempDir dir{"connsync"};
    // Guards `answers`, `silent`, `sent` and `seen`.
    std::mutex mutex;
    std::map<std::string, ipc::Response> answers;
    std::set<std::string> silent;  // requests left unanswered
    std::vector<ipc::Response> sent;
    // Index in `sent` of the first request that requests() has not yet returned.
    std::size_t seen = 0;
    std::unique_ptr<FakeBroker> broker;
    CONNTSTDLL::SettingsSynchronizerImpl settings;
    // Declared before `app`, which is given its sink, so that `app` is destroyed first.
    CONNTSTDLL::TasksSynchronizerImp tasks;
    CONNTSTDLL::AppSynchronizerImp app;
};

TEST_F(SyncFakeTest, SettingsSentInOrder) {
    // Read: statistics, settings, then start or stop to match.
    auto s = get_section();
    ASSERT_TRUE(s);
    EXPECT_EQ(requests(), (std::vector<std::string>{"get-statistics", "root-monitor-get",
                                                    "root-monitor-start"}));
    struct Flag {
        const wchar_t* name;
        bool set;
    };
    // 0x15 is 16 + 4 + 1: three of the five flags are on, and the two belonging to 8 and 2 are
    // off.
    for (const Flag f :
         {Flag{L"Archives", true}, Flag{L"Packed", false}, Flag{L"SelfExtArchives", true},
          Flag{L"MailBases", false}, Flag{L"MailPlain", true}})
        EXPECT_EQ(VRPAR::GetBoolValue(VRPAR::GetValue(s.get(), f.name)), f.set) << f.name;
    EXPECT_EQ(VRPAR::GetStringValue(VRPAR::GetValue(s.get(), L"ExcludeDirs")), L"/a:/b");
    // Written back as read: 0x15 and "redundant", the hash type read.
    put_section(s.get());
    // No "root-monitor-get" comes before the write, since the read above already supplied the hash
    // type, which is not asked for again.
    EXPECT_EQ(requests(), (std::vector<std::string>{"root-monitor-set", "set-statistics-opt"}));
    const ipc::Value set = last("root-monitor-set").values.at(0);
    EXPECT_EQ(static_cast<int>(set["groups"]), 0x15);
    EXPECT_EQ(set["avbases_set"].as_string(), "redundant");
    EXPECT_EQ(set["hash_type"].as_string(), "md5");
    EXPECT_EQ(set["exclude_dirs"], strings({"/a", "/b"}));
    EXPECT_EQ(static_cast<bool>(set["active"]), true);
    const auto opt = last("set-statistics-opt");
    EXPECT_EQ(opt.values.at(0).as_string(), "mon_permanent");
    // The flag is written as 0 or 1, so the 15 that was read goes back as 1.
    EXPECT_EQ(static_cast<long long>(opt.values.at(1)), 1LL);

    // Bases sets read and written.
    struct Bases {
        const char* read;
        long asRead;
        long written;
        const char* sent;
    };
    // Any set but "standard" reads as 1. On writing, 0 gives "standard", and 1 gives "redundant"
    // if that was the set last read, otherwise "extended". So "redundant" survives an unchanged
    // round trip, while 5 turns it into "extended" and an unknown "paranoid" written back as 1
    // also becomes "extended".
    const Bases cases[] = {{"standard", 0, 0, "standard"},  {"standard", 0, 1, "extended"},
                           {"extended", 1, 5, "extended"},  {"redundant", 1, 1, "redundant"},
                           {"redundant", 1, 5, "extended"}, {"redundant", 1, 0, "standard"},
                           {"paranoid", 1, 1, "extended"}};
    for (const Bases& k : cases) {
        SCOPED_TRACE(std::string(k.read) + " " + std::to_string(k.written));
        answer("root-monitor-get", {monitor_settings(0, k.read)});
        auto read = get_section();
        ASSERT_TRUE(read);
        EXPECT_EQ(VRPAR::GetLongValue(VRPAR::GetValue(read.get(), L"UseAVbasesSet")), k.asRead);
        read->AddValue(L"UseAVbasesSet", VRPAR::Value(VRPAR::Value::Data(k.written)));
        put_section(read.get());
        EXPECT_EQ(last("root-monitor-set").values.at(0)["avbases_set"].as_string(), k.sent);
    }

    // A refusal: 1186, and "mon_permanent" is not sent.
    requests();
    // The log was emptied just above, so the check below sees this one write alone.
    answer("root-monitor-set", {}, "invalid avbases_set (standard|extended|redundant)");
    EXPECT_EQ(error_of([&] { put_section(s.get()); }), 1186);
    EXPECT_EQ(requests(), (std::vector<std::string>{"root-monitor-set"}));

    // "mon_permanent" 0: the read stops the monitor.
    ipc::Value stopped = statistics(true);
    // The value comes first and the key second; this replaces the 15 from statistics().
    stopped.insert(ipc::Value(0LL), "mon_permanent");
    answer("get-statistics", {stopped});
    // The temporary returned by get_section() lives to the end of the full expression, so the raw
    // pointer taken from it stays valid for the comparison.
    EXPECT_EQ(VRPAR::GetBoolValue(VRPAR::GetValue(get_section().get(), L"MonitorEnabled")), false);
    EXPECT_EQ(requests().back(), "root-monitor-stop");
}

TEST_F(SyncFakeTest, WriteBeforeAnyReadAsksForTheHashType) {
    VRPAR::Params* p = nullptr;
    // Built by hand, so the proxy has read no settings yet. The three sizes come as int, long and
    // long long, and the write must go through with all of these types.
    const VRPAR::param_entry_t e[] = {{L"MonitorEnabled", false},
                                      {L"ExcludeDirs", std::wstring()},
                                      {L"ExcludeMask", std::wstring()},
                                      {L"IncludeDirs", std::wstring(L"/")},
                                      {L"SelfExtArchives", false},
                                      {L"MailBases", true},
                                      {L"MailPlain", false},
                                      {L"Packed", true},
                                      {L"Archives", false},
                                      {L"Cure", false},
                                      {L"Heuristic", true},
                                      {L"Vcache", false},
                                      {L"FileCacheSize", 1},
                                      {L"KernelCacheSize", 2L},
                                      {L"CheckFilesLimit", 3LL},
                                      {L"UseAVbasesSet", 1L}};
    VRPAR::CreateParamsBody(e, std::size(e), &p);
    put_section(p);
    EXPECT_EQ(requests(), (std::vector<std::string>{"root-monitor-get", "root-monitor-set",
                                                    "set-statistics-opt"}));
    const ipc::Value set = last("root-monitor-set").values.at(0);
    EXPECT_EQ(set["hash_type"].as_string(), "md5");
    // The 1 becomes "redundant" because the settings fetched just before the write named that set.
    EXPECT_EQ(set["avbases_set"].as_string(), "redundant");
    // Packed and MailBases alone are on: 8 + 2, exactly the bits that 0x15 leaves out.
    EXPECT_EQ(static_cast<int>(set["groups"]), 0x0A);
    EXPECT_EQ(static_cast<long long>(last("set-statistics-opt").values.at(1)), 0LL);
    // The next write knows it already.
    put_section(p);
    EXPECT_EQ(requests(), (std::vector<std::string>{"root-monitor-set", "set-statistics-opt"}));
    // Silence is a failed exchange: 1186 once the time-out passes.
    hush("root-monitor-set");
    EXPECT_EQ(error_of([&] { put_section(p); }), 1186);
    p->Release();
}

TEST_F(SyncFakeTest, AnswersTheRealBrokerCannotGive) {
    // A non-null dummy shows that the call itself sets the result to null. It must never be
    // dereferenced or released.
    VRPAR::Params* p = reinterpret_cast<VRPAR::Params*>(0x1);
    // Without "scan_full_date", or with a field of another type: no
    // statistics and no error.
    answer("get-statistics", {statistics(false)});
    app.GetAppStatistics(nullptr, &p);
    EXPECT_EQ(p, nullptr);
    ipc::Value odd = statistics(true);
    // The type is what is wrong here, not the number: an int where statistics() sends long long.
    odd.insert(ipc::Value(5), "scan_checked");
    answer("get-statistics", {odd});
    app.GetAppStatistics(nullptr, &p);
    EXPECT_EQ(p, nullptr);
    answer("get-statistics", {}, "no statistics");
    app.GetAppStatistics(nullptr, &p);
    EXPECT_EQ(p, nullptr);
    answer("get-statistics", {statistics(true)});
    app.GetAppStatistics(nullptr, &p);
    ASSERT_NE(p, nullptr);
    // The nested Params are borrowed from `p`: they are not released here, and the count of live
    // ones at the end must still be 0.
    const auto* rtp = VRPAR::GetParamsValue(VRPAR::GetValue(p, L"RtpStat"));
    EXPECT_EQ(VRPAR::GetTimeValue(VRPAR::GetValue(rtp, L"LastScanDate")).ms, 1700000000000LL);
    EXPECT_EQ(VRPAR::GetStringValue(VRPAR::GetValue(rtp, L"LastDangerousObject")), L"/m");
    const auto* ods = VRPAR::GetParamsValue(VRPAR::GetValue(p, L"OnDemandStat"));
    // A scan date of 0 stays 0, unlike the updater's times below, where 0 becomes -1.
    EXPECT_EQ(VRPAR::GetTimeValue(VRPAR::GetValue(ods, L"LastFullScanDate")).ms, 0);
    p->Release();

    // Times of 0 become -1; the updater's administration task is linked.
    const ipc::Value ext(ipc::Value::Struct{{"cc_id", ipc::Value(wstring2binary(L"upd-7"))}});
    // The task id travels as raw wide characters: "upd-7" is 5 characters of 4 bytes, 20 bytes in
    // all.
    answer("updater-get", {ipc::Value(ipc::Value::Struct{{"lastupdate", ipc::Value(0L)},
                                                         {"basestime", ipc::Value(0L)},
                                                         {"signatures_extended", ipc::Value(42)},
                                                         {"ext", ext}})});
    app.GetApplicationProperties(&p);
    ASSERT_NE(p, nullptr);
    const auto* info = VRPAR::GetParamsValue(VRPAR::GetValue(p, L"VRCONN_UPDATE_INFO_1"));
    for (const wchar_t* t : {L"LastUpdateTime", L"BaseDate", L"BaseInstallDate"})
        EXPECT_EQ(VRPAR::GetTimeValue(VRPAR::GetValue(info, t)).ms, -1) << t;
    EXPECT_EQ(VRPAR::GetLongValue(VRPAR::GetValue(info, L"BaseRecords")), 42);
    // Asking for the properties has a side effect: the proxy remembers the task id found in "ext".
    EXPECT_EQ(MWProxy::get()->upd_info().task_id, L"upd-7");
    p->Release();
    // No fields at all: 1186.
    answer("updater-get", {ipc::Value(ipc::Value::Struct{})});
    p = nullptr;
    EXPECT_EQ(error_of([&] { app.GetApplicationProperties(&p); }), 1186);
    EXPECT_EQ(p, nullptr);

    // "monitor-status": false, then no bool, then silence.
    VRCONN::AppRtpState state = -1;
    int error = -1;
    answer("monitor-status", {ipc::Value(false)});
    app.GetRtpState(state, error);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(error, 0);
    // An int 1 is not taken as true. The call fails, and `state` keeps the -1 set before it.
    answer("monitor-status", {ipc::Value(1)});
    state = -1;
    EXPECT_EQ(error_of([&] { app.GetRtpState(state, error); }), 1186);
    EXPECT_EQ(state, -1);
    hush("monitor-status");
    EXPECT_EQ(error_of([&] { app.GetRtpState(state, error); }), 1186);
    // Counts the Params still alive, so one leaked by any call above, the failing ones included,
    // shows here.
    EXPECT_EQ(vrtest::live_params(), 0);
}

// Two starts after a stop: one succeeds, the other gets 1193; one
// notification of each kind; the tasks synchronizer's flag follows.
TEST_F(SyncFakeTest, ConcurrentActionsChangeTheStateOnce) {
    EXPECT_TRUE(tasks.app_running());
    // The test keeps its own reference until the Release at the end, so the recorder outlives its
    // use by `app`.
    auto* notifier = new agenttest::RecordingNotifier;
    app.OnStartIntegration(notifier);
    for (int round = 0; round < 50; ++round) {
        app.SendAppAction(VRCONN::APP_ACTION_STOP, nullptr);
        EXPECT_FALSE(tasks.app_running());
        std::atomic<int> ok{0}, refused{0};
        std::atomic<bool> go{false};
        // Both threads spin on `go`, so that the two starts come as close together as possible and
        // really compete for the one change of state.
        auto start = [&] {
            while (!go) std::this_thread::yield();
            const long code =
                error_of([&] { app.SendAppAction(VRCONN::APP_ACTION_START, nullptr); });
            if (code == 0) ++ok;
            if (code == 1193) ++refused;
        };
        std::thread a(start), b(start);
        go = true;
        a.join();
        b.join();
        ASSERT_EQ(ok, 1);
        ASSERT_EQ(refused, 1);
        EXPECT_TRUE(tasks.app_running());
    }
    const auto calls = notifier->calls();
    // 50 rounds of four notifications: two for the stop and two for the start that won. The
    // refused start must add none, or the total and the groups of four below would be off.
    ASSERT_EQ(calls.size(), 200u);
    for (std::size_t i = 0; i < calls.size(); i += 4) {
        EXPECT_EQ(std::vector<std::string>(calls.begin() + i, calls.begin() + i + 4),
                  (std::vector<std::string>{"rtp 1 0", "app 0", "rtp 7 0", "app 1"}));
    }
    app.OnStartIntegration(nullptr);
    notifier->Release();
}

}  // namespace
