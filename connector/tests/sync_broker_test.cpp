// The settings and application synchronizers through the test agent and the
// real broker: the section "monitor" read from and written to the main
// configuration file, the monitor started and stopped by the stand-in init
// script, the application state and protection state, and statistics and
// properties that equal what the broker tells mwctl.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <thread>

#include "sync_env.h"

namespace {

using agenttest::error_of;
using synctest::described;
using synctest::params_of;

// The section as the broker's start-up settings give it.
const std::vector<std::string> kStartSection = {
    "MonitorEnabled=b:1", "ExcludeDirs=s:/x:/y",  "ExcludeMask=s:*.tmp",
    "IncludeDirs=s:/",    "SelfExtArchives=b:1",  "MailBases=b:0",
    "MailPlain=b:1",      "Packed=b:0",           "Archives=b:1",
    "Cure=b:0",           "Heuristic=b:1",        "Vcache=b:1",
    "FileCacheSize=l:11", "KernelCacheSize=l:22", "CheckFilesLimit=l:33",
    "UseAVbasesSet=l:1"};

// A whole section; `change` edits the entries by name.
VRSTD::CAutoPtr<VRPAR::Params> section(
    const std::function<void(std::vector<VRPAR::param_entry_t>&)>& change = {}) {
    // The 16 entries in the order in which a read returns them. Types count as well as names: the
    // limits are long, and text in their place is refused. The empty parts in "/home::/srv:" are
    // deliberate input; the file must end up with "/home:/srv".
    std::vector<VRPAR::param_entry_t> e = {{L"MonitorEnabled", true},
                                           {L"ExcludeDirs", std::wstring(L"/a:/b")},
                                           {L"ExcludeMask", std::wstring()},
                                           {L"IncludeDirs", std::wstring(L"/home::/srv:")},
                                           {L"SelfExtArchives", true},
                                           {L"MailBases", false},
                                           {L"MailPlain", true},
                                           {L"Packed", false},
                                           {L"Archives", true},
                                           {L"Cure", true},
                                           {L"Heuristic", false},
                                           {L"Vcache", false},
                                           {L"FileCacheSize", 100L},
                                           {L"KernelCacheSize", 200L},
                                           {L"CheckFilesLimit", 300L},
                                           {L"UseAVbasesSet", 1L}};
    // Runs before the tree is built, so `change` may add, remove or retype entries freely.
    if (change) change(e);
    return params_of(e);
}
// Names are compared by content, not by pointer. A name that is not in the list changes nothing
// and reports nothing, so a misspelt one leaves the section as it was.
void set(std::vector<VRPAR::param_entry_t>& e, const wchar_t* name, VRPAR::Value::Data v) {
    for (auto& x : e)
        if (std::wstring(x.name) == name) x.value = std::move(v);
}

// Each test gets its own broker environment and agent. The two helpers for sections turn trees
// into "name=type:value" strings and release them, so tests compare plain vectors; errors of the
// synchronizer pass through them to error_of.
class SyncBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip leaves SetUp at once, but TearDown still runs, with env null and the agent not
        // started.
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root (the broker, test users)";
        env = std::make_unique<synctest::SyncBroker>();
        // Traces and assertion reports are kept outside the fixture; without this, a test that
        // counts them would see those of the test before it.
        vrtest::clear_records();
    }
    void TearDown() override {
        // The agent ends before the environment whose broker and socket it uses is destroyed.
        agent.finish();
        env.reset();
    }
    std::vector<std::string> get_section(const wchar_t* name = L"monitor") {
        // A marker that is not null: a GetSection that returned without setting its output could
        // not pass for "no section".
        VRPAR::Params* got = reinterpret_cast<VRPAR::Params*>(0x1);
        agent.settings->GetSection(name, nullptr, &got);
        auto hold = synctest::owned(got);
        return described(got);
    }
    // Writes the section; the unsupported values it returns.
    std::vector<std::string> put_section(const VRSTD::CAutoPtr<VRPAR::Params>& data,
                                         const wchar_t* name = L"monitor") {
        VRPAR::Params* rest = nullptr;
        agent.settings->PutSection(name, data.get(), &rest);
        // Holds the tree until described() has copied it into strings. If PutSection throws, this
        // line is not reached and rest is still null.
        auto hold = synctest::owned(rest);
        return described(rest);
    }
    // Waits until the file's [monitor.options] has `key` = `value`.
    bool file_holds(const std::string& key, const std::string& value) {
        // Polls, since the file may change after PutSection has returned. A missing key reads as
        // an empty string here, so waiting for an empty value would also succeed when the key is
        // absent.
        return mwtest::eventually(
            [&] { return synctest::monitor_section(env->config())[key] == value; }, 10);
    }
    // Asks the broker as the user mw1 and not through the agent, so it checks the agent's writes
    // independently.
    std::string mon_permanent() { return env->ask_as_mw1("get-statistics")["mon_permanent"]; }
    // Waits until the init script's log holds `text`.
    bool logged(const std::string& text) {
        // The log is searched as a whole, so a text left by an earlier action matches too; remove
        // the log first where that matters.
        return mwtest::eventually([&] { return env->initd_log().find(text) != std::string::npos; },
                                  10);
    }

    std::unique_ptr<synctest::SyncBroker> env;
    // Declared after env, so it is also destroyed before it.
    synctest::Agent agent;
};

TEST_F(SyncBrokerTest, SettingsSectionThroughTheBroker) {
    ASSERT_TRUE(env->b.env.start());
    ASSERT_TRUE(agent.start());

    // Written before any read: the broker's own hash type goes back.
    EXPECT_EQ(put_section(section([](auto& e) {
                  // Not one of the section's 16 names: it has to come back as unsupported and must
                  // not reach the file, which the comparison of the whole section below would
                  // show.
                  e.push_back({L"Extra", std::wstring(L"kept")});
              })),
              (std::vector<std::string>{"Extra=s:kept"}));
    // Waits for one value that differs from the start-up settings; once it is there, the file is
    // read and compared in one go.
    ASSERT_TRUE(file_holds("IncludeDirs", "/home:/srv"));
    auto file = synctest::monitor_section(env->config());
    // MonitorEnabled is missing on purpose: it is no key of this section of the file but shows up
    // as "mon_permanent". HashType is the reverse, a key of the file that the agent's section does
    // not have and that a write must not lose.
    const std::map<std::string, std::string> written = {{"ExcludeDirs", "/a:/b"},
                                                        {"ExcludeMask", ""},
                                                        {"IncludeDirs", "/home:/srv"},
                                                        {"Packed", "no"},
                                                        {"Archives", "yes"},
                                                        {"SelfExtArchives", "yes"},
                                                        {"MailBases", "no"},
                                                        {"MailPlain", "yes"},
                                                        {"Heuristic", "no"},
                                                        {"Cure", "yes"},
                                                        {"Vcache", "no"},
                                                        {"FileCacheSize", "100"},
                                                        {"KernelCacheSize", "200"},
                                                        {"CheckFilesLimit", "300"},
                                                        {"HashType", "crc32"},
                                                        {"UseAVbasesSet", "redundant"}};
    EXPECT_EQ(file, written) << "0x15 written back; \"redundant\" kept for 1";
    EXPECT_EQ(mon_permanent(), "1L");

    // The bases set: what is written, then what is read.
    struct Bases {
        // What PutSection is given, the word the file must then hold, and the entry that the next
        // read must return; 5 is written as "extended" and so reads back as 1.
        long written;
        const char* file;
        const char* read;
    };
    // The order matters. The file goes from "redundant" to "extended", "standard" and "extended",
    // so each wait needs a real change. The last row also shows that 1 gives "extended" once
    // "redundant" is no longer there to be kept.
    const Bases bases[] = {{5, "extended", "UseAVbasesSet=l:1"},
                           {0, "standard", "UseAVbasesSet=l:0"},
                           {1, "extended", "UseAVbasesSet=l:1"}};
    for (const Bases& k : bases) {
        SCOPED_TRACE(k.written);
        // An empty result means that none of the 16 entries was returned as unsupported.
        EXPECT_TRUE(
            put_section(section([&](auto& e) { set(e, L"UseAVbasesSet", k.written); })).empty());
        ASSERT_TRUE(file_holds("UseAVbasesSet", k.file));
        const auto got = get_section();
        ASSERT_EQ(got.size(), 16u);
        // UseAVbasesSet is the last entry of the section, so back() finds it; the size is checked
        // first.
        EXPECT_EQ(got.back(), k.read);
    }

    // A value the broker refuses: 1186, and neither the file nor
    // "mon_permanent" changes.
    const std::string before = qivtest::read_text(env->config());
    // The carriage return in ExcludeDirs is what the broker refuses. MonitorEnabled is changed in
    // the same write, so a write applied in part would show as "mon_permanent" 0.
    EXPECT_EQ(error_of([&] {
                  put_section(section([](auto& e) {
                      set(e, L"ExcludeDirs", std::wstring(L"/a\r/b"));
                      set(e, L"MonitorEnabled", false);
                  }));
              }),
              1186);
    // There is no event to wait for when nothing should happen, so a late write gets a moment to
    // appear before the file is compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(qivtest::read_text(env->config()), before);
    EXPECT_EQ(mon_permanent(), "1L");

    // Monitor off: "mon_permanent" 0, and every read stops the monitor.
    EXPECT_TRUE(put_section(section([](auto& e) { set(e, L"MonitorEnabled", false); })).empty());
    EXPECT_EQ(mon_permanent(), "0L");
    ::unlink(env->initd("log").c_str());
    // The log was deleted just before, so what it holds from here on was caused by this read and
    // not by the reads above, which were made with the monitor enabled.
    const auto off = get_section();
    ASSERT_EQ(off.size(), 16u);
    EXPECT_EQ(off.front(), "MonitorEnabled=b:0");
    // Waits for the end of the stop first; the search for "start" after it then looks at a
    // finished run of the script.
    EXPECT_TRUE(logged("stop end")) << env->initd_log();
    EXPECT_EQ(env->initd_log().find("start"), std::string::npos);
}

TEST_F(SyncBrokerTest, SettingsReadOtherSectionsAndArguments) {
    ASSERT_TRUE(env->b.env.start());
    ASSERT_TRUE(agent.start());
    VRSTD::CCWSTRARR list;
    agent.settings->GetSectionsList(list);
    ASSERT_EQ(list.count, 1u);
    EXPECT_EQ(std::wstring(list.strings[0]), L"monitor");
    // The list and its strings are the caller's to free, with the count that came with them.
    VRSTD_FreeArrayWSTR(list.count, list.strings);

    // Read as the broker starts: "groups" 0x15, "redundant" as 1; the
    // monitor is meant to run, so the read starts it.
    EXPECT_EQ(get_section(), kStartSection);
    EXPECT_TRUE(logged("start end")) << env->initd_log();

    // Another section: every value comes back, nothing is sent.
    const std::string before = qivtest::read_text(env->config());
    const auto all = section();
    // An unknown name is no error for a write, unlike for the read below: the whole input comes
    // back, in the same order.
    EXPECT_EQ(put_section(all, L"policy"), described(all.get()));
    // Taken before the read of "policy", so the one report expected here comes from PutSection.
    const auto reports = vrtest::assertions();
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 tests for a prefix; what follows " at " is not compared.
    EXPECT_EQ(reports[0].rfind("!\"Unknown section name\" at ", 0), 0u) << reports[0];
    EXPECT_EQ(error_of([&] { get_section(L"policy"); }), 1186);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(qivtest::read_text(env->config()), before);

    // Arguments, and values missing or of another type.
    VRPAR::Params* out = nullptr;
    // These trees and out are captured by reference in the cases and used later in the loop, so
    // they must outlive it.
    auto data = section();
    auto no_cure = section([](auto& e) {
        e.erase(std::remove_if(e.begin(), e.end(),
                               [](const auto& x) { return std::wstring(x.name) == L"Cure"; }),
                e.end());
    });
    // "300" could be converted to a number, but the entry has to be a long already.
    auto text_limit = section([](auto& e) { set(e, L"CheckFilesLimit", std::wstring(L"300")); });
    // argument is the name that the error carries: a parameter of the call, or the entry of the
    // section that is missing or has the wrong type.
    struct Case {
        const char* what;
        std::function<void()> call;
        long code;
        const wchar_t* argument;
    };
    // Each case spoils one thing and leaves the other arguments valid, so the code and name
    // reported can be traced to it.
    const Case cases[] = {
        {"get: null section", [&] { agent.settings->GetSection(nullptr, nullptr, &out); }, 1187,
         L"szwSection"},
        {"get: empty section", [&] { agent.settings->GetSection(L"", nullptr, &out); }, 1187,
         L"szwSection"},
        {"get: null out", [&] { agent.settings->GetSection(L"monitor", nullptr, nullptr); }, 1187,
         L"ppSettings"},
        {"put: null section", [&] { agent.settings->PutSection(nullptr, data.get(), &out); }, 1187,
         L"szwSection"},
        {"put: empty section", [&] { agent.settings->PutSection(L"", data.get(), &out); }, 1187,
         L"szwSection"},
        {"put: null data", [&] { agent.settings->PutSection(L"monitor", nullptr, &out); }, 1187,
         L"pData_"},
        {"put: null out", [&] { agent.settings->PutSection(L"monitor", data.get(), nullptr); },
         1187, L"ppUnsuported"},
        {"put: value missing", [&] { agent.settings->PutSection(L"monitor", no_cure.get(), &out); },
         1187, L"Cure"},
        {"put: value of another type",
         [&] { agent.settings->PutSection(L"monitor", text_limit.get(), &out); }, 1187,
         L"CheckFilesLimit"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::wstring argument;
        EXPECT_EQ(error_of(c.call, &argument), c.code);
        EXPECT_EQ(argument, c.argument);
        // out is shared by the cases and starts as null: a refused call must not leave a tree in
        // it, which would also leak.
        EXPECT_EQ(out, nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // `before` dates from the start of the test, so this covers the refused writes of the table as
    // well as the write to "policy".
    EXPECT_EQ(qivtest::read_text(env->config()), before);
    // There is no result to compare; the call only has to return, as an exception that left it
    // would fail the test.
    agent.settings->DeleteSection(L"monitor");

    // Broker down: no section and no error; a write is 1186.
    env->b.env.signal(SIGKILL);
    // Waits until the process is gone, so that the next questions cannot still be answered by it.
    env->b.env.wait();
    EXPECT_TRUE(get_section().empty());
    EXPECT_EQ(error_of([&] { put_section(section()); }), 1186);
}

TEST_F(SyncBrokerTest, ApplicationStateAndProtection) {
    env->with_monitor();
    ASSERT_TRUE(env->b.env.start());
    ASSERT_TRUE(agent.start());
    VRCONN::AppState state = -1;
    VRSTD::precise_time_t when;
    // Taken before the question: the time returned must belong to the answer and not to the start
    // of the agent.
    const auto now = VRSTD::precise_time_t::Now();
    agent.app->GetAppStatus(state, nullptr, when);
    EXPECT_EQ(state, 1);
    EXPECT_GE(when.ms, now.ms);
    // The application starts in state 1, so a start is refused as 1193, like the second stop
    // further down.
    EXPECT_EQ(error_of([&] { agent.app->SendAppAction(VRCONN::APP_ACTION_START, nullptr); }), 1193);
    // Without a notifier the state still changes.
    agent.app->SendAppAction(VRCONN::APP_ACTION_STOP, nullptr);
    agent.app->GetAppStatus(state, nullptr, when);
    EXPECT_EQ(state, 0);
    // Back to state 1 before the notifier exists, so its record begins with the stop below.
    agent.app->SendAppAction(VRCONN::APP_ACTION_START, nullptr);

    // The test keeps the reference made by new until after StopIntegration, so it can read the
    // calls whatever the connector does with its own.
    auto* notifier = new agenttest::RecordingNotifier;
    agent.connector->StartIntegration(notifier);
    std::wstring argument;
    EXPECT_EQ(error_of([&] { agent.app->SendAppAction(VRCONN::AppAction(2), nullptr); }, &argument),
              1187);
    EXPECT_EQ(argument, L"nAction");
    agent.app->SendAppAction(VRCONN::APP_ACTION_STOP, nullptr);
    EXPECT_EQ(error_of([&] { agent.app->SendAppAction(VRCONN::APP_ACTION_STOP, nullptr); }), 1193);
    agent.app->SendAppAction(VRCONN::APP_ACTION_START, nullptr);
    // The exact list: two lines for the stop and two for the start. The invalid action and the
    // repeated stop must have sent nothing.
    EXPECT_EQ(notifier->calls(),
              (std::vector<std::string>{"rtp 1 0", "app 0", "rtp 7 0", "app 1"}));

    // The protection state follows the monitor, not the application state.
    VRCONN::AppRtpState rtp = -1;
    int error = -1;
    // The start was announced as "rtp 7 0", yet the question gives 1, because the monitor itself
    // is not running yet.
    agent.app->GetRtpState(rtp, error);
    EXPECT_EQ(rtp, 1);
    EXPECT_EQ(error, 0);
    const auto s = get_section();  // "mon_permanent" 1: starts the monitor
    ASSERT_EQ(s.size(), 16u);
    // The monitor needs time to come up. rtp and error are set by each poll, so the check of error
    // below concerns the poll that saw 4.
    ASSERT_TRUE(mwtest::eventually([&] {
        agent.app->GetRtpState(rtp, error);
        return rtp == 4;
    }));
    EXPECT_EQ(error, 0);

    // The firewall-hook face traces its line and shares the connector's count.
    VRCONN::AppFirewallHook* hook = nullptr;
    // A successful query hands out a reference, which hook->Release() gives back.
    ASSERT_TRUE(agent.connector->QueryInterface("VRCONN::AppFirewallHook",
                                                reinterpret_cast<void**>(&hook)));
    hook->SetPortsToOpenList(nullptr);
    const auto traces = vrtest::traces();
    // The trace is compared as a whole, so its spelling and the final newline must match exactly.
    EXPECT_NE(std::find(traces.begin(), traces.end(),
                        L"1 CONNTSTDLL AppSynchronizerImp::SetPortsToOpenLis\n"),
              traces.end());
    hook->Release();

    // StopIntegration comes before the test's own Release, so the connector is done with the
    // notifier when the last reference goes.
    agent.connector->StopIntegration();
    notifier->Release();
    // The broker goes: every question of the application is 1186.
    env->b.env.signal(SIGKILL);
    env->b.env.wait();
    VRPAR::Params* p = nullptr;
    EXPECT_EQ(error_of([&] { agent.app->GetRtpState(rtp, error); }), 1186);
    EXPECT_EQ(error_of([&] { agent.app->GetAppStatistics(nullptr, &p); }), 1186);
    EXPECT_EQ(error_of([&] { agent.app->GetApplicationProperties(&p); }), 1186);
    // Questions that fail leave the output null, so there is nothing to release.
    EXPECT_EQ(p, nullptr);
    // The broker is still down, yet the error is 1187 and not 1186: the null output is found
    // before the broker is asked.
    EXPECT_EQ(error_of([&] { agent.app->GetAppStatistics(nullptr, nullptr); }, &argument), 1187);
    EXPECT_EQ(argument, L"ppStatistics");
    EXPECT_EQ(error_of([&] { agent.app->GetApplicationProperties(nullptr); }, &argument), 1187);
    EXPECT_EQ(argument, L"ppData");
}

// Times printed by mwctl (ctime) and the connector's time values.
std::string printed_time(long long ms) {
    // Whole seconds, as ctime prints them: 1700000000999 ms becomes 1700000000.
    const std::time_t t = static_cast<std::time_t>(ms / 1000);
    char buf[64];
    std::string s = ::ctime_r(&t, buf);
    // ctime_r ends its text with a newline, which the value printed by mwctl does not have here.
    return s.substr(0, s.find_last_not_of(" \n") + 1);
}

TEST_F(SyncBrokerTest, StatisticsAndPropertiesAreTheBrokers) {
    // Two files, one of them the EICAR test file: this gives the 2 scanned and 1 infected objects
    // expected further down.
    for (const char* f : {"eicar.com", "clean.txt"}) env->b.demo_file(f, "mw1");
    ASSERT_TRUE(env->b.env.start());
    // A scan by qivscanner, then monitor results from mw-loadscan.
    {
        auto mw1 = env->b.console("mw1");
        ASSERT_TRUE(mw1);
        ASSERT_GE(mwtest::add_task(*mw1, mwtest::scan_params(env->b.files)), 0);
        // The counts are complete only when the scan has ended, so this wait must come before any
        // comparison.
        mwtest::events_until(*mw1, "scanner_completed");
    }
    auto env_vars = env->b.env.env();
    // Seven results, which must appear below as mon_checked "7L" and as a CuredObjectsCount of 7.
    env_vars["QIV_LOADSCAN_FILES"] = "7";
    env_vars["QIV_LOADSCAN_RES"] = "2";
    const auto load =
        mwtest::run_program({MW_LOADSCAN_PATH, "--monitor", "0", "-W", env->b.env.socket()},
                            env_vars, env->b.env.dir.file("loadscan"));
    ASSERT_EQ(load.code, 0) << load.err;
    std::map<std::string, std::string> stats;
    // Both conditions must hold in the same answer. stats keeps that answer, and the agent's
    // values are compared with it later, so nothing may add to the counts in between.
    ASSERT_TRUE(mwtest::eventually([&] {
        stats = env->ask_as("", "get-statistics");
        return stats["mon_checked"] == "7L" && stats["mon_lastrun"] == printed_time(0);
    }));
    // The agent is root's console: it gets the last paths, which a user's
    // answer leaves empty.
    const auto users = env->ask_as_mw1("get-statistics");
    EXPECT_EQ(users.at("scan_last_obj"), "\"\"");
    EXPECT_EQ(users.at("mon_last_obj"), "\"\"");

    ASSERT_TRUE(agent.start());
    VRPAR::Params* got = nullptr;
    agent.app->GetAppStatistics(nullptr, &got);
    auto hold = synctest::owned(got);
    ASSERT_NE(got, nullptr);
    // "=p" stands for a nested tree; the contents are compared one by one below.
    EXPECT_EQ(described(got),
              (std::vector<std::string>{"UpdaterStat=p", "RtpStat=p", "OnDemandStat=p"}));
    // Every entry, in order, against the broker's field as mwctl prints it.
    const std::vector<std::pair<const wchar_t*, std::vector<const char*>>> table = {
        {L"UpdaterStat",
         {"upd_signatures_date", "upd_date", "upd_next_time", "upd_signatures", "upd_last_size"}},
        {L"RtpStat",
         {"mon_checked", "mon_viruses", "mon_nocure", "mon_cured", "mon_errors", "mon_lastrun",
          "mon_last_obj"}},
        {L"OnDemandStat",
         {"scan_checked", "scan_cured", "scan_nocure", "scan_removed", "scan_viruses", "scan_susp",
          "scan_errors", "scan_last_obj", "scan_full_date"}},
    };
    // Entry i of a container is paired with field i of its row, by position and not by name, so a
    // change of order on either side must be made on both.
    for (const auto& [container, fields] : table) {
        const VRPAR::Params* c = VRPAR::GetParamsValue(VRPAR::GetValue(got, container));
        ASSERT_NE(c, nullptr);
        const auto entries = described(c);
        ASSERT_EQ(entries.size(), fields.size());
        for (std::size_t i = 0; i < fields.size(); ++i) {
            SCOPED_TRACE(fields[i]);
            // Cuts at the first '=', so a path that contains one stays whole:
            // "CuredObjectsCount=L:7" gives "L:7".
            const std::string value = entries[i].substr(entries[i].find('=') + 1);
            // A field that the broker did not send becomes an empty string, which none of the
            // forms below can equal.
            const std::string printed = stats[fields[i]];
            if (value.rfind("t:", 0) == 0) {
                // Milliseconds on the agent's side, ctime text on the other.
                EXPECT_EQ(printed_time(std::stoll(value.substr(2))), printed);
            } else if (value.rfind("L:", 0) == 0) {
                // The type letter changes sides: "L:7" is printed as "7L".
                EXPECT_EQ(value.substr(2) + "L", printed);
            } else {
                // All else is taken as text, which mwctl prints in quotes; an empty path is
                // therefore two quote characters.
                EXPECT_EQ("\"" + value.substr(2) + "\"", printed);
            }
        }
    }
    const auto* rtp = VRPAR::GetParamsValue(VRPAR::GetValue(got, L"RtpStat"));
    // Fixed numbers as well, since the table alone would also pass if both sides were wrong in the
    // same way, for example all zero.
    EXPECT_EQ(described(rtp)[3], "CuredObjectsCount=L:7");
    const auto* ods = VRPAR::GetParamsValue(VRPAR::GetValue(got, L"OnDemandStat"));
    EXPECT_EQ(described(ods)[0], "AllScanObjectsCount=L:2");
    EXPECT_EQ(described(ods)[4], "InfectedObjectsFound=L:1");

    // Properties from "updater-get".
    const auto upd = env->ask_as_mw1("updater-get");
    VRPAR::Params* props = nullptr;
    agent.app->GetApplicationProperties(&props);
    auto hold_props = synctest::owned(props);
    ASSERT_NE(props, nullptr);
    EXPECT_EQ(described(props),
              (std::vector<std::string>{"VRCONN_UPDATE_INFO_1=p", "VRCONN_COMPONENTS_INFO_1=-"}));
    const auto info =
        described(VRPAR::GetParamsValue(VRPAR::GetValue(props, L"VRCONN_UPDATE_INFO_1")));
    ASSERT_EQ(info.size(), 6u);
    // Takes the number after the first colon: "LastUpdateTime=t:5" gives 5.
    auto time_of = [&](const std::string& e) { return std::stoll(e.substr(e.find(':') + 1)); };
    auto broker_time = [&](const std::string& field) {
        // Entry 3 holds the time of the bases, entry 0 that of the last update. A time of -1
        // stands for none, for which the broker prints time 0.
        const long long ms = time_of(info[field == "basestime" ? 3 : 0]);
        return ms == -1 ? printed_time(0) : printed_time(ms);
    };
    EXPECT_EQ(info[0].substr(0, 17), "LastUpdateTime=t:");
    EXPECT_EQ(broker_time("lastupdate"), upd.at("lastupdate"));
    EXPECT_EQ(info[1], "DisplayName=s:Velmor Qiv for Linux Servers");
    EXPECT_EQ(info[2], "ProdVersion=s:5.7.17.1");
    EXPECT_EQ(broker_time("basestime"), upd.at("basestime"));
    // Entries 0 and 4 have different names but must carry the same type and value, so the
    // comparison starts at the colon.
    EXPECT_EQ(info[4].substr(info[4].find(':')), info[0].substr(info[0].find(':')));
    EXPECT_EQ(info[5], "BaseRecords=l:" + upd.at("signatures_extended"));
    EXPECT_EQ(vrtest::live_errors(), 0);
}

}  // namespace

namespace {

// An on-demand scan of `path`, as the administration system stores it.
struct OdsTask {
    VRSCH::Task schedule;  // none: started on demand
    VRSTD::CAutoPtr<VRPAR::Params> params, info;
    explicit OdsTask(const std::wstring& path) {
        std::vector<VRPAR::param_entry_t> s = {{L"ScanPath", path},
                                               {L"Recursion", true},
                                               {L"Cure", false},
                                               {L"Heuristic", true},
                                               {L"Vcache", false},
                                               {L"localfs", false},
                                               {L"UseAVbasesSet", 0},
                                               {L"Remove_If_CureFail", false},
                                               {L"FollowSymlinks", false},
                                               {L"FullScan", false},
                                               {L"ExcludeDirs", std::wstring()},
                                               {L"ExcludeMask", std::wstring()}};
        for (const wchar_t* g :
             {L"Archives", L"Packed", L"SelfExtArchives", L"MailBases", L"MailPlain"})
            s.push_back({g, true});
        // Two levels: the settings are one nested tree under a single entry, not entries of params
        // itself.
        params = params_of({{L"VRIN_TASK_SETTINGS", params_of(s)}});
        info = params_of(
            {{L"DisplayName", std::wstring(L"Whole order")}, {L"vrprts-TaskMaxRunningTime", 0}});
    }
};

bool has_call(agenttest::RecordingNotifier* n, const std::string& call) {
    return mwtest::eventually(
        [&] {
            // Kept in a local so that begin and end belong to the same vector. The search covers
            // the whole record, so an equal earlier call counts too.
            const auto calls = n->calls();
            return std::find(calls.begin(), calls.end(), call) != calls.end();
        },
        60);
}

// The agent's whole order, twice in one process with an unload between:
// nothing of the plug-in (threads, descriptors, SDK objects) is left.
TEST_F(SyncBrokerTest, WholeOrderTwiceInOneProcess) {
    env->b.demo_file("eicar.com");
    env->b.demo_file("clean.txt");
    ASSERT_TRUE(env->b.env.start());
    // One round first, so what the libraries and the runtime start once is
    // counted alike.
    {
        synctest::Agent warm;
        ASSERT_TRUE(warm.start());
    }
    // The broker runs and one agent has come and gone, so both numbers describe the state to which
    // each round must return.
    const int fds = agenttest::open_descriptors();
    const int threads = agenttest::thread_count();
    // Widens character by character, which is right for ASCII paths.
    const OdsTask task(std::wstring(env->b.files.begin(), env->b.files.end()));
    // Taken after task is built: its trees live through both rounds and belong to the baseline.
    const long params = vrtest::live_params();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const std::wstring id = L"order-" + std::to_wstring(round);
        const std::string narrow_id = "order-" + std::to_string(round);
        {
            // The inner scope ends before the counts are compared, so the agent and the locals of
            // the round are gone by then.
            synctest::Agent a;
            ASSERT_TRUE(a.start());
            for (const char* iid : {"VRCONN::AppFirewallHook", "VRCONN::AppGuiCalls"}) {
                void* p = nullptr;
                ASSERT_TRUE(a.connector->QueryInterface(iid, &p)) << iid;
                // The pointer comes back as void*, so this cast needs the VRBaseQI part to be at
                // that very address. A reference not released here would keep the connector alive
                // past the round.
                static_cast<VRSTD::VRBaseQI*>(p)->Release();
            }
            auto* notifier = new agenttest::RecordingNotifier;
            a.connector->StartIntegration(notifier);

            // Tasks: stored, run, listed, deleted.
            a.task_settings->PutTask(id.c_str(), L"VRIN_ODS", &task.schedule, task.params.get(),
                                     task.info.get(), nullptr, nullptr);
            a.tasks->SendTaskAction(id.c_str(), 5);
            // The request returns before the scan is over, so the test waits for the notification,
            // "task order-0 4" in the first round. The scan count below depends on it.
            EXPECT_TRUE(has_call(notifier, "task " + narrow_id + " 4"));
            VRSTD::CCWSTRARR ids;
            a.task_settings->GetTasksList(ids);
            // Exactly one in the second round too: the task of the first was deleted and must not
            // come back.
            ASSERT_EQ(ids.count, 1u);
            EXPECT_EQ(std::wstring(ids.strings[0]), id);
            VRSTD_FreeArrayWSTR(ids.count, ids.strings);
            a.task_settings->DeleteTask(id.c_str());

            // Settings read and written back.
            VRPAR::Params* section = nullptr;
            a.settings->GetSection(L"monitor", nullptr, &section);
            ASSERT_NE(section, nullptr);
            VRPAR::Params* rest = nullptr;
            a.settings->PutSection(L"monitor", section, &rest);
            // Nothing unsupported is an empty tree here, not null, and it still has to be
            // released.
            ASSERT_NE(rest, nullptr);
            EXPECT_TRUE(rest->Entries().empty());
            rest->Release();
            section->Release();

            // The application.
            VRPAR::Params* stats = nullptr;
            a.app->GetAppStatistics(nullptr, &stats);
            ASSERT_NE(stats, nullptr);
            const auto* ods = VRPAR::GetParamsValue(VRPAR::GetValue(stats, L"OnDemandStat"));
            // The broker outlives the agent, so its totals add up: two files per round give 2,
            // then 4.
            EXPECT_EQ(VRPAR::GetLongLongValue(VRPAR::GetValue(ods, L"AllScanObjectsCount")),
                      2 * (round + 1));
            stats->Release();
            VRPAR::Params* props = nullptr;
            a.app->GetApplicationProperties(&props);
            ASSERT_NE(props, nullptr);
            props->Release();
            VRCONN::AppRtpState rtp = -1;
            int error = -1;
            a.app->GetRtpState(rtp, error);
            EXPECT_EQ(rtp, 1);
            // A full stop and start, so the application is in state 1 again when the agent goes.
            a.app->SendAppAction(VRCONN::APP_ACTION_STOP, nullptr);
            a.app->SendAppAction(VRCONN::APP_ACTION_START, nullptr);
            EXPECT_TRUE(has_call(notifier, "app 1"));

            a.connector->StopIntegration();
            notifier->Release();
            a.finish();
        }
        // Compared after each round, so a leak shows in the first one, and one that needs a second
        // load in the next.
        EXPECT_EQ(agenttest::thread_count(), threads);
        EXPECT_EQ(agenttest::open_descriptors(), fds);
        EXPECT_EQ(vrtest::live_params(), params);
        EXPECT_EQ(vrtest::live_errors(), 0);
        EXPECT_EQ(vrtest::live_strings(), 0);
    }
}

}  // namespace

namespace {

// agentlink-host: the operations named, each notification as a line.
TEST_F(SyncBrokerTest, CommandLineAgent) {
    ASSERT_TRUE(env->b.env.start());
    const auto r = mwtest::run_program({AGENTLINK_HOST_PATH, "status", "stop", "status", "start",
                                        "rtp", "stats", "stop", "stop", "bogus"},
                                       env->b.env.env(), env->b.env.dir.file("host"));
    // The list holds a refused second stop and an unknown word, so the program ends with 1, though
    // every operation still gets its line.
    EXPECT_EQ(r.code, 1) << r.err;
    std::vector<std::string> said;
    bool stats = false;
    for (const std::string& l : mwtest::lines_of(r.out)) {
        if (l.rfind("stats ", 0) == 0) {
            // Statistics print many lines, so one is looked for, and `stats ||` keeps a match once
            // found. The count is 0 because this broker has scanned nothing.
            stats = stats || l == "stats OnDemandStat.AllScanObjectsCount=0";
        } else if (l.find("CONNTSTDLL::ConnectorImp") == std::string::npos) {
            said.push_back(l);
        }
    }
    EXPECT_TRUE(stats) << r.out;
    // Notifications stand before the "done" of their operation, so they are sent while it runs.
    // "rtp 1 0" after the start is the monitor's own state, not the 7 just announced.
    EXPECT_EQ(said, (std::vector<std::string>{
                        "status 1", "notify rtp 1 0", "notify app 0", "stop done", "status 0",
                        "notify rtp 7 0", "notify app 1", "start done", "rtp 1 0", "notify rtp 1 0",
                        "notify app 0", "stop done", "stop error 1193", "bogus unknown"}));
}

}  // namespace
