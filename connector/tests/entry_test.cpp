// The plug-in as the agent sees it: loaded by the test agent, with the real
// broker behind it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <sstream>
#include <thread>

#include "agent_host.h"
#include "broker_env.h"
#include "vrtest.h"

namespace {

using agenttest::AgentHost;
using agenttest::error_of;
using Clock = std::chrono::steady_clock;

// Seconds passed since t0. The steady clock does not move when the wall clock is adjusted, so the
// upper bounds on Deinit and StopIntegration below measure real waiting.
double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// gtest builds a new fixture for each test, so the broker is down until a test calls
// broker.start(); BrokerDownAtCreation relies on that. host is declared after broker and is
// therefore destroyed before it.
class EntryTest : public ::testing::Test {
protected:
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is; unsetting
    // a variable that was not set does no harm. The variable is in place before any test loads the
    // plug-in or starts the broker.
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the broker)";
        ::setenv("QIV_APPSETUP_PATH", broker.dir.file("applications.setup").c_str(), 1);
        // BrokerDownAtCreation expects exactly two failure records, so records left by an earlier
        // test would break it.
        vrtest::clear_records();
    }
    void TearDown() override { ::unsetenv("QIV_APPSETUP_PATH"); }
    // Loads the plug-in, calls VRCONN_Init and creates a connector.
    VRCONN::Connector* start_connector() {
        // Returns null when loading fails or creation gives nothing, and the EXPECT lines do not
        // stop the caller, so callers assert on the pointer. The caller owns one reference and
        // must release it before host.deinit(), which waits for the last one.
        if (!host.load(AGENTLINK_PATH)) return nullptr;
        EXPECT_EQ(host.init(), 1);
        VRERR::Error* error = nullptr;
        VRCONN::Connector* c = host.create(&error);
        EXPECT_EQ(error, nullptr);
        return c;
    }
    mwtest::BrokerEnv broker;
    AgentHost host;
};

// With no connector created there is no reference to wait for, so Deinit has to come back well
// inside the five seconds.
TEST_F(EntryTest, InitAndDeinitWithoutConnector) {
    ASSERT_TRUE(host.load(AGENTLINK_PATH)) << host.error();
    EXPECT_EQ(host.init(), 1);
    const auto t0 = Clock::now();
    EXPECT_EQ(host.deinit(), 0);
    EXPECT_LT(since(t0), 5.0);
}

TEST_F(EntryTest, BrokerDownAtCreation) {
    ASSERT_TRUE(host.load(AGENTLINK_PATH)) << host.error();
    // A made-up address that is compared but not dereferenced. Had c started as null, a failed
    // creation that wrote null would look the same as one that left the output alone.
    VRCONN::Connector* const untouched = reinterpret_cast<VRCONN::Connector*>(0x1234);
    VRCONN::Connector* c = untouched;
    VRERR::Error* error = nullptr;
    std::string out;
    {
        agenttest::StdoutCapture capture;
        host.create_raw(&c, &error);
        out = capture.text();
    }
    EXPECT_EQ(c, untouched);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetCode(), 1183);
    EXPECT_EQ(error->GetModule(), L"VRSTD");
    // The caller owns the error it was handed. Without this Release the live_errors check further
    // down would count one.
    error->Release();
    EXPECT_EQ(out,
              "void CONNTSTDLL::ConnectorImp::Initialize()\nruntime_error: Failed to do "
              "'connect' to " +
                  broker.socket() + "\n");
    const auto failures = vrtest::failures();
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_EQ(failures[0].level, 5);
    EXPECT_EQ(failures[1].level, 1);
    EXPECT_EQ(failures[1].module, L"VRCONN");
    // The half-built connector is gone: Deinit does not wait.
    const auto t0 = Clock::now();
    EXPECT_EQ(host.deinit(), 0);
    EXPECT_LT(since(t0), 5.0);
    EXPECT_EQ(vrtest::live_errors(), 0);
    // Null output pointers are never written through.
    host.create_raw(nullptr, &error);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetCode(), 1187);
    EXPECT_EQ(error->GetArgument(), L"ppConnector");
    error->Release();
    // With both pointers null there is nowhere to store a result or an error, so returning at all
    // is what is checked.
    host.create_raw(nullptr, nullptr);
}

TEST_F(EntryTest, InterfacesOfTheConnector) {
    ASSERT_TRUE(broker.start());
    VRCONN::Connector* c = start_connector();
    ASSERT_NE(c, nullptr);
    struct Case {
        const char* iid;
        bool found;
    };
    // Names are matched exactly, case included: "vrconn::connector" is refused. The settings
    // synchronizer answers to CONNTSTDLL::SettingsSync and not to the name of its interface,
    // VRCONN::SettingsSynchronizer.
    const Case cases[] = {
        {"VRSTD::VRBaseQI", true},
        {"VRCONN::Connector", true},
        {"CONNTSTDLL::SettingsSync", true},
        {"VRCONN::TaskSettingsSynchronizer", true},
        {"VRCONN::TasksSynchronizer", true},
        {"VRCONN::AppSynchronizer", true},
        {"VRCONN::AppFirewallHook", true},
        {"VRCONN::AppGuiCalls", true},
        {"VRCONN::SettingsSynchronizer", false},
        {"vrconn::connector", false},
        {"", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.iid);
        // Starting from a non-null value shows that a refused query writes null itself instead of
        // leaving the caller's pointer as it was.
        void* p = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(c->QueryInterface(k.iid, &p), k.found);
        EXPECT_EQ(p != nullptr, k.found);
        // Each successful query adds a reference, so it is given back here; otherwise the exact
        // counts checked below would be too high.
        if (p) static_cast<VRSTD::VRBaseQI*>(p)->Release();
    }
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(c->QueryInterface(nullptr, &p));
    EXPECT_EQ(p, nullptr);
    std::wstring arg;
    EXPECT_EQ(error_of([&] { c->QueryInterface("VRCONN::Connector", nullptr); }, &arg), 1187);
    EXPECT_EQ(arg, L"ppObject");

    // Synchronizers are the same objects and share the connector's count.
    VRCONN::SettingsSynchronizer* s = nullptr;
    c->CreateSettingsSynchronizer(&s);
    void* q = nullptr;
    c->QueryInterface("CONNTSTDLL::SettingsSync", &q);
    EXPECT_EQ(q, s);
    // Counting from creation: the connector holds 1, CreateSettingsSynchronizer makes it 2,
    // QueryInterface 3 and this AddRef 4. The releases then go through three different pointers
    // and still count down 3, 2, 1, which proves the count is shared.
    EXPECT_EQ(c->AddRef(), 4u);
    EXPECT_EQ(s->Release(), 3u);
    EXPECT_EQ(static_cast<VRSTD::VRBaseQI*>(q)->Release(), 2u);
    EXPECT_EQ(c->Release(), 1u);
    // Cleared first because s still points at the settings synchronizer. It stays null after the
    // policy call, so there is no reference to release.
    s = nullptr;
    c->CreatePolicySynchronizer(&s);
    EXPECT_EQ(s, nullptr);
    VRCONN::TaskSettingsSynchronizer* ts = nullptr;
    VRCONN::TasksSynchronizer* t = nullptr;
    VRCONN::AppSynchronizer* a = nullptr;
    c->CreateTaskSettingsSynchronizer(&ts);
    c->CreateTasksSynchronizer(&t);
    c->CreateAppSynchronizer(&a);
    ASSERT_TRUE(ts && t && a);
    struct Null {
        const char* what;
        std::function<void()> call;
    };
    const Null nulls[] = {
        {"settings", [&] { c->CreateSettingsSynchronizer(nullptr); }},
        {"task settings", [&] { c->CreateTaskSettingsSynchronizer(nullptr); }},
        {"tasks", [&] { c->CreateTasksSynchronizer(nullptr); }},
        {"app", [&] { c->CreateAppSynchronizer(nullptr); }},
    };
    for (const Null& n : nulls) {
        SCOPED_TRACE(n.what);
        // Emptied for each case so that the argument name reported by the previous one cannot
        // satisfy the check.
        arg.clear();
        EXPECT_EQ(error_of(n.call, &arg), 1187);
        EXPECT_EQ(arg, L"ppSynchronizer");
    }
    // An unknown task is a failure; the application runs from the start.
    int percent = 0;
    VRSTD::precise_time_t when;
    EXPECT_EQ(error_of([&] { t->GetTaskCompletion(L"id", percent, when); }), 1186);
    EXPECT_EQ(error_of([&] { a->SendAppAction(VRCONN::APP_ACTION_START, nullptr); }), 1193);
    EXPECT_EQ(error_of([&] { ts->DeleteTask(L"id"); }), 1186);
    // The three refusals above come back as errors; none of them may also be recorded as a failed
    // assertion.
    EXPECT_TRUE(vrtest::assertions().empty());
    ts->Release();
    t->Release();
    a->Release();
    // The count was 4 after the three synchronizers were created: 1 for c and 1 each for ts, t and
    // a. Zero here means nothing kept a hidden reference, and Deinit can return.
    EXPECT_EQ(c->Release(), 0u);
    EXPECT_EQ(host.deinit(), 0);
}

TEST_F(EntryTest, GuiCallTypes) {
    ASSERT_TRUE(broker.start());
    VRCONN::Connector* c = start_connector();
    ASSERT_NE(c, nullptr);
    VRCONN::AppGuiCalls* gui = nullptr;
    ASSERT_TRUE(c->QueryInterface("VRCONN::AppGuiCalls", reinterpret_cast<void**>(&gui)));
    struct Case {
        const wchar_t* type;
        long result, error_code;
    };
    // Refusals come in two shapes. CallType2 completes with result -1 and puts 1194 in the error
    // code, while unknown, empty and null types put 1194 in the result and leave the error code 0.
    const Case cases[] = {
        {L"Velmor Qiv for Linux Servers-CallType1", 0, 0},
        {L"Velmor Qiv for Linux Servers-CallType2", -1, 1194},
        {L"Velmor Qiv for Linux Servers-CallType3", 1194, 0},
        {L"", 1194, 0},
        {nullptr, 1194, 0},
    };
    for (const Case& k : cases) {
        auto* call = new agenttest::RecordingGuiCall;
        gui->StartGuiCall(k.type, L"x", call, nullptr);
        // Read straight after StartGuiCall without waiting, so the call must have been completed,
        // exactly once, by the time StartGuiCall returns.
        const auto done = call->completions();
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0].result, k.result);
        EXPECT_EQ(done[0].reserved, 0);
        EXPECT_EQ(done[0].error_code, k.error_code);
        call->Release();
    }
    std::wstring arg;
    // Without a call object there is nothing to complete, so this misuse is raised as an error
    // naming the argument.
    EXPECT_EQ(error_of([&] { gui->StartGuiCall(L"x", L"x", nullptr, nullptr); }, &arg), 1187);
    EXPECT_EQ(arg, L"call");
    gui->OnGuiConnectionClosed(L"x");
    gui->Release();
    c->Release();
    EXPECT_EQ(vrtest::live_errors(), 0);
    EXPECT_EQ(host.deinit(), 0);
}

// Deinit waits for the last Release, checking every 100 ms.
TEST_F(EntryTest, DeinitWaitsForTheLastRelease) {
    ASSERT_TRUE(broker.start());
    VRCONN::Connector* c = start_connector();
    ASSERT_NE(c, nullptr);
    Clock::time_point released;
    std::thread agent([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(350));
        // Taken before the Release, so a Deinit that really waited cannot return earlier than this
        // moment.
        released = Clock::now();
        c->Release();
    });
    EXPECT_EQ(host.deinit(), 0);
    const auto returned = Clock::now();
    // The join must come before released is read: the other thread writes it, and Deinit returning
    // is not relied on to order the two accesses.
    agent.join();
    EXPECT_GE(returned, released);
    EXPECT_LT(std::chrono::duration<double>(returned - released).count(), 2.0);
}

// Integration: the notifier is held while integration runs; stopping prints
// its line twice, releases it and ends the broker link, even while the
// link is reconnecting.
TEST_F(EntryTest, StartAndStopIntegration) {
    ASSERT_TRUE(broker.start());
    VRCONN::Connector* c = start_connector();
    ASSERT_NE(c, nullptr);
    bool alive = false;
    auto* notifier = new agenttest::RecordingNotifier;
    // The flag follows the notifier's lifetime. It is still true after the test drops its own
    // reference, so the connector holds one, and false after StopIntegration, so that one was
    // given back.
    notifier->watch(&alive);
    c->StartIntegration(notifier);
    notifier->Release();
    EXPECT_TRUE(alive);
    // The broker goes: the link is reconnecting when integration stops.
    broker.signal(SIGKILL);
    broker.wait();
    // Gives the link time to notice that the broker is gone, so that StopIntegration meets it
    // while reconnecting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::string out;
    const auto t0 = Clock::now();
    {
        agenttest::StdoutCapture capture;
        c->StopIntegration();
        out = capture.text();
    }
    EXPECT_LT(since(t0), 5.0);
    const std::string line = "virtual void CONNTSTDLL::ConnectorImp::StopIntegration()\n";
    EXPECT_EQ(out, line + line);
    EXPECT_FALSE(alive);
    // Stopping again builds nothing (the broker is down: building would fail).
    c->StopIntegration();
    // Starting again connects anew; down, that is error 1186.
    auto* second = new agenttest::RecordingNotifier;
    EXPECT_EQ(error_of([&] { c->StartIntegration(second); }), 1186);
    // The notifier from the failed start is used again here, which works because the test still
    // holds its own reference to it.
    ASSERT_TRUE(broker.start());
    c->StartIntegration(second);
    second->Release();
    c->StopIntegration();
    c->Release();
    EXPECT_EQ(host.deinit(), 0);
}

// Load, create, release without stopping, Deinit, unload: nothing of the
// plug-in is left, and a reload works the same.
TEST_F(EntryTest, NothingOutlivesThePlugin) {
    ASSERT_TRUE(broker.start());
    // One full round first, so what the libraries and the runtime start once
    // (a sanitizer's own thread) is counted alike.
    VRCONN::Connector* first = start_connector();
    ASSERT_NE(first, nullptr);
    first->Release();
    EXPECT_EQ(host.deinit(), 0);
    host.unload();
    // Both baselines are taken with the plug-in unloaded, the same state in which each round below
    // compares against them.
    const int fds = agenttest::open_descriptors();
    const int threads = agenttest::thread_count();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        VRCONN::Connector* c = start_connector();
        ASSERT_NE(c, nullptr);
        // A created connector accounts for exactly one more thread. Two rounds are run so that a
        // leftover which grows with each reload would show.
        EXPECT_EQ(agenttest::thread_count(), threads + 1);
        c->Release();
        EXPECT_EQ(host.deinit(), 0);
        host.unload();
        EXPECT_EQ(agenttest::thread_count(), threads);
        EXPECT_EQ(agenttest::open_descriptors(), fds);
    }
}

// nm prints the name as the last field of each line, so the text after the last space is kept.
// Sorting makes the comparison independent of nm's order, and one extra exported symbol is enough
// to fail it.
TEST_F(EntryTest, ExportsOnlyTheEntryPoints) {
    const auto r = mwtest::run_program({"/usr/bin/nm", "-D", "--defined-only", AGENTLINK_PATH}, {},
                                       broker.dir.file("nm"));
    ASSERT_EQ(r.code, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) names.push_back(line.substr(line.rfind(' ') + 1));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"VRCONN_CreateConnector", "VRCONN_Deinit", "VRCONN_Init"}));
}

}  // namespace
