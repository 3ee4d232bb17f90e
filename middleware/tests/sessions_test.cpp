// The broker's sessions and on-demand tasks through its real socket: consoles
// of real users (mw1, mw2 in the users' group, mwx outside it), root peers,
// a stand-in monitor (a root peer whose first message is "monitor_connect").
// Needs root for the test users; skipped otherwise.
#include <pwd.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "peer_client.h"
#include "task_values.h"

namespace {

using ipc::Value;
using mwtest::arr;
using mwtest::BrokerEnv;
using mwtest::params;
using mwtest::Peer;
using mwtest::strct;

int uid_of(const char* user) {
    return static_cast<int>(::getpwnam(user)->pw_uid);
}

// Connects as `user` until the broker takes the connection as that user's
// console (an earlier console of the user may still be closing).
std::unique_ptr<Peer> console(BrokerEnv& env, const std::string& user) {
    return mwtest::console_session(env.socket(), user);
}

std::string error_of(const std::optional<ipc::Response>& a) {
    return a ? a->error : "<no answer>";
}

std::vector<int> ints(const std::optional<ipc::Response>& a) {
    std::vector<int> out;
    if (a) {
        for (const Value& v : a->values) out.push_back(v);
    }
    return out;
}

class MwSessionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    }
};

TEST_F(MwSessionsTest, UsersSeeOnlyTheirOwnTasks) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    auto mw1 = console(env, "mw1");
    ASSERT_TRUE(mw1);
    EXPECT_EQ(ints(mw1->call("ods-add", {params()})), std::vector<int>{0});

    Peer second("mw1", env.socket());
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second.closed_by_broker());
    EXPECT_FALSE(Peer("mwx", env.socket()).ok());

    auto mw2 = console(env, "mw2");
    ASSERT_TRUE(mw2);
    EXPECT_EQ(ints(mw2->call("ods-add", {params()})), std::vector<int>{0});
    EXPECT_EQ(ints(mw2->call("ods-add", {params(Value(5))})), std::vector<int>{1});

    EXPECT_EQ(error_of(mw1->call("ods-get", {Value(1)})), "no such task");
    EXPECT_EQ(error_of(mw1->call("root-ods-list")),
              "you have no permissions to execute such request");
    EXPECT_EQ(error_of(mw1->call("root-ods-nothing")), "Unknown method: root-ods-nothing");

    auto root = console(env, "root");
    ASSERT_TRUE(root);
    root->call("ods-add", {params()});
    root->call("ods-add", {params()});
    const int u1 = uid_of("mw1"), u2 = uid_of("mw2");
    const std::optional<ipc::Response> all = root->call("root-ods-list");
    ASSERT_TRUE(all);
    std::vector<std::pair<int, int>> want = {{0, 0}, {0, 1}, {u1, 0}, {u2, 0}, {u2, 1}};
    std::sort(want.begin(), want.end());  // ascending user id, then task id
    ASSERT_EQ(all->values.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(all->values[i],
                  strct({{"uid", Value(want[i].first)}, {"id", Value(want[i].second)}}));
    }
    // The task's scanner (a program that ends at once) is collected: stopped.
    std::optional<ipc::Response> got;
    for (int i = 0; i < 6000; ++i) {
        got = root->call("root-ods-get", {strct({{"id", Value(1)}, {"uid", Value(u2)}})});
        if (!got || !got->error.empty() || got->values.at(0)["status"] == Value(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(got && got->error.empty()) << error_of(got);
    EXPECT_EQ(got->values.at(0)["id"], Value(1));
    EXPECT_EQ(got->values.at(0)["task"], params(Value(5)));
    EXPECT_EQ(got->values.at(0)["status"], Value(5));

    // After the first console closes, a new one of the same user is taken.
    mw1->close();
    auto again = console(env, "mw1");
    ASSERT_TRUE(again);
    EXPECT_EQ(ints(again->call("ods-list")), std::vector<int>{0});
}

// What a console can make the broker keep is bounded: the whole task or
// schedule task information (64 KiB), a caller's own value (16 KiB) and each
// path, folder or mask (4095 bytes). A refused request changes nothing.
TEST_F(MwSessionsTest, StoredValuesAreBoundedInSize) {
    BrokerEnv env;
    env.keys["middleware.options"]["ScannersPerUserLimit"] = "100";
    env.write();
    ASSERT_TRUE(env.start());
    auto c = console(env, "mw1");
    ASSERT_TRUE(c);

    auto with = [](const char* key, const Value& v) {
        Value p = params();
        p.insert(v, key);
        return p;
    };
    auto text = [](std::size_t n) { return Value(std::string(n, 'x')); };
    // A text value counts 8 bytes more than its length.
    const std::size_t own = 16 * 1024 - 8;
    const Value long_list = [] {
        std::vector<Value> paths;
        for (int i = 0; i < 700; ++i)
            paths.push_back(mwtest::include_entry(std::string(100, 'p'), true));
        return arr(paths);
    }();
    auto sched_scan = [](const Value& task) { return strct({{"type", Value(0)}, {"task", task}}); };
    const Value when = strct(
        {{"start", Value(static_cast<long>(std::time(nullptr)) + 86400)}, {"period", Value(3600)}});
    const std::string too_long = " is too long, at most 4095 bytes";
    const std::string task_large = "on-demand task is too large, at most 65536 bytes";
    const std::string ext_large = "ext is too large, at most 16384 bytes";
    struct Case {
        const char* what;
        const char* name;
        std::vector<Value> values;
        std::string error;
    };
    const Case cases[] = {
        {"4 MB ext", "ods-add", {params(text(4 << 20))}, task_large},
        {"ext one byte over", "ods-add", {params(text(own + 1))}, ext_large},
        {"ext at its bound", "ods-add", {params(text(own))}, ""},
        {"include path over",
         "ods-add",
         {with("include", arr({mwtest::include_entry(std::string(4096, 'i'), true)}))},
         "include path" + too_long},
        {"include path at its bound",
         "ods-add",
         {with("include", arr({mwtest::include_entry("/" + std::string(4094, 'i'), true)}))},
         ""},
        {"excluded folder over",
         "ods-add",
         {with("exclude_dirs", arr({text(4096)}))},
         "excluded folder" + too_long},
        {"excluded mask over",
         "ods-add",
         {with("exclude_mask", arr({text(4096)}))},
         "excluded mask" + too_long},
        {"many paths", "ods-add", {with("include", long_list)}, task_large},
        {"change with a large ext", "ods-change", {Value(0), params(text(own + 1))}, ext_large},
        {"schedule: a large member of its own",
         "sched-add",
         {when, strct({{"type", Value(0)}, {"task", params()}, {"note", text(70000)}})},
         "taskinfo is too large, at most 65536 bytes"},
        {"schedule: a large ext",
         "sched-add",
         {when, sched_scan(params(text(own + 1)))},
         ext_large},
        {"schedule: a long mask",
         "sched-add",
         {when, sched_scan(with("exclude_mask", arr({text(4096)})))},
         "excluded mask" + too_long},
        {"schedule: within the bounds", "sched-add", {when, sched_scan(params(text(own)))}, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(error_of(c->call(k.name, k.values)), k.error);
    }
    // Only the two tasks within the bounds were added; the refused change
    // left the first one as it was.
    EXPECT_EQ(ints(c->call("ods-list")), (std::vector<int>{0, 1}));
    const std::optional<ipc::Response> got = c->call("ods-get", {Value(0)});
    ASSERT_TRUE(got && got->error.empty()) << error_of(got);
    EXPECT_EQ(got->values.at(0)["task"]["ext"], text(own));
    // One schedule entry, whose run argument is bounded as well.
    const std::optional<ipc::Response> listed = c->call("sched-list");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->values.size(), 1u);
    const Value id = listed->values[0]["id"];
    EXPECT_EQ(error_of(c->call("sched-exec", {id, text(own + 1)})),
              "run argument is too large, at most 16384 bytes");
}

// Requests that come while a console's unread output is at its bound wait
// and are answered once it reads: none is lost, the order stays.
TEST_F(MwSessionsTest, AConsoleThatReadsLateGetsEveryAnswerInOrder) {
    BrokerEnv env;
    env.keys["middleware.options"]["PeerOutputLimit"] = "40000";
    env.keys["middleware.options"]["ScannersPerUserLimit"] = "100";
    env.write();
    ASSERT_TRUE(env.start());
    auto c = console(env, "mw1");
    ASSERT_TRUE(c);
    for (int i = 0; i < 3; ++i) {
        const Value ext = strct({{"n", Value(i)}, {"pad", Value(std::string(10000, 'p'))}});
        ASSERT_EQ(ints(c->call("ods-add", {params(ext)})), std::vector<int>{i});
    }
    // Far more answers (about 10 KB each) than the bound and the socket
    // buffers hold, asked for in one write.
    constexpr int kAsks = 300;
    std::string asks;
    for (int i = 0; i < kAsks; ++i) {
        asks += Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-get", {Value(i % 3)}));
    }
    ASSERT_TRUE(c->send_raw(asks));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (int i = 0; i < kAsks; ++i) {
        const std::optional<ipc::Response> a = c->next_answer();
        ASSERT_TRUE(a && a->error.empty()) << i << ": " << error_of(a);
        EXPECT_EQ(a->values.at(0)["task"]["ext"]["n"], Value(i % 3)) << i;
    }
}

TEST_F(MwSessionsTest, RequestTable) {
    BrokerEnv env;
    env.keys["middleware.options"]["TasksPerUserLimit"] = "6";
    env.keys["middleware.options"]["ScannersPerUserLimit"] = "100";
    env.write();
    ASSERT_TRUE(env.start());
    auto c = console(env, "mw1");
    ASSERT_TRUE(c);
    const Value bad_dirs = [] {
        Value p = params();
        p.insert(arr({Value("/a:/b")}), "exclude_dirs");
        return p;
    }();
    const Value late_bad = [] {  // include changes, then "groups" fails
        Value p = params();
        p.insert(arr({mwtest::include_entry("/other", true)}), "include");
        p.insert(Value(true), "groups");
        return p;
    }();
    const Value changed = [] {
        Value p = params();
        p.insert(Value(9), "bases");
        return p;
    }();
    struct Step {
        const char* name;
        std::vector<Value> values;
        std::string error;
        std::vector<int> answer;  // int answers, when the request answers ints
    };
    const std::vector<Step> steps = {
        {"ods-add", {params()}, "", {0}},
        {"ods-add", {params()}, "", {1}},
        {"ods-add", {params()}, "", {2}},
        {"ods-add", {params()}, "", {3}},
        {"ods-add", {params()}, "", {4}},
        {"ods-add", {params()}, "", {5}},
        {"ods-del", {Value(1)}, "", {}},
        {"ods-del", {Value(2)}, "", {}},
        {"ods-del", {Value(3)}, "", {}},
        {"ods-del", {Value(4)}, "", {}},
        {"ods-add", {params()}, "", {6}},  // tasks 0 and 5: next is 6
        {"ods-del", {Value(6)}, "", {}},
        {"ods-add", {params()}, "", {6}},  // 6 again
        {"ods-list", {}, "", {0, 5, 6}},
        {"ods-get", {Value(6)}, "", {}},
        {"ods-del", {Value(9)}, "No such ODS", {}},
        {"ods-get", {Value(9)}, "no such task", {}},
        {"ods-stop", {Value("3")}, "Bad typecast into i", {}},
        {"ods-stop", {}, "Response::operator[] out of range", {}},
        {"ods-cure", {Value(0), Value(true)}, "Invalid number of arguments", {}},
        {"ods-cure", {Value(0), Value(true), Value(false)}, "", {}},
        {"ods-cure", {Value(9), Value(true), Value(false)}, "no such task", {}},
        {"ods-pause", {Value(0)}, "", {}},
        {"ods-continue", {Value(0)}, "", {}},
        {"ods-stop", {Value(0)}, "", {}},
        {"ods-add",
         {bad_dirs},
         "excluded folder must not hold a line break, a NUL character or ':'",
         {}},
        {"ods-add", {Value(4)}, "Bad attempt ['include'] on non Struct value", {}},
        {"ods-change", {Value(5), late_bad}, "Bad typecast into i", {}},
        {"ods-change", {Value(5), changed}, "", {}},
        {"ods-change", {Value(7), changed}, "No such ODS", {}},
        {"ods-add", {params()}, "", {7}},
        {"ods-add", {params()}, "", {8}},
        {"ods-add", {params()}, "", {9}},
        {"ods-add", {params()}, "too many on-demand tasks of this user, at most 6", {}},
        {"ods-list", {}, "", {0, 5, 6, 7, 8, 9}},
        {"root-ods-list-ext",
         {Value("tag")},
         "you have no permissions to execute such request",
         {}},
    };
    for (const Step& s : steps) {
        const std::optional<ipc::Response> a = c->call(s.name, s.values);
        ASSERT_TRUE(a) << s.name;
        EXPECT_EQ(a->error, s.error) << s.name;
        if (!s.answer.empty()) {
            EXPECT_EQ(ints(a), s.answer) << s.name;
        }
    }
    // The refused change left every parameter as it was; the good one took.
    const std::optional<ipc::Response> five = c->call("ods-get", {Value(5)});
    ASSERT_TRUE(five && five->error.empty());
    EXPECT_EQ(five->values.at(0)["task"], changed);
    // Its scanner (a program that ends at once) is collected: stopped.
    std::optional<ipc::Response> zero;
    for (int i = 0; i < 6000; ++i) {
        zero = c->call("ods-get", {Value(0)});
        if (!zero || !zero->error.empty() || zero->values.at(0)["status"] == Value(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(zero && zero->error.empty());
    EXPECT_EQ(zero->values.at(0)["status"], Value(5));
    EXPECT_EQ(zero->values.at(0)["task"], params());

    // Another user's first task is 0.
    auto c2 = console(env, "mw2");
    ASSERT_TRUE(c2);
    EXPECT_EQ(ints(c2->call("ods-add", {params()})), std::vector<int>{0});
}

TEST_F(MwSessionsTest, RootConsoleAndMonitorStandIn) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    // Root has never had a console: the monitor may not add tasks.
    Peer monitor("root", env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    EXPECT_EQ(error_of(monitor.call("ods-add", {params()})),
              "Adding ODS-task by you is not allowed");
    EXPECT_EQ(error_of(monitor.call("ods-list")), "0 is not GUI");
    EXPECT_EQ(error_of(monitor.call("root-ods-list-ext", {Value("tag")})), "0 is not GUI");
    {
        auto root = console(env, "root");
        ASSERT_TRUE(root);
        // A second root peer's request is not answered while root has a console.
        Peer other("root", env.socket());
        ASSERT_TRUE(other.ok());
        EXPECT_FALSE(other.call("ods-list"));
        EXPECT_TRUE(other.closed_by_broker());
        // The monitor stays and is answered.
        EXPECT_EQ(error_of(monitor.call("ods-list")), "");
    }
    // Root's console has gone; its entry stays and adding is allowed.
    EXPECT_EQ(ints(monitor.call("ods-add", {params(Value(3))})), std::vector<int>{0});
    EXPECT_EQ(ints(monitor.call("ods-add", {params()})), std::vector<int>{1});
    const std::optional<ipc::Response> ext = monitor.call("root-ods-list-ext", {Value("tag")});
    ASSERT_TRUE(ext);
    ASSERT_EQ(ext->values.size(), 2u);
    EXPECT_EQ(ext->values[0], strct({{"id", Value(0)}}));
    EXPECT_EQ(ext->values[1], strct({{"id", Value(1)}, {"ext", Value(7)}}));

    // First messages of root peers that name no console.
    for (const char* name : {"renewix_start", "renewix_progress", "renewix_stop"}) {
        Peer p("root", env.socket());
        ASSERT_TRUE(p.event(name));
        EXPECT_TRUE(p.closed_by_broker()) << name;
    }
    EXPECT_EQ(error_of(monitor.call("ods-list")), "");
}

TEST_F(MwSessionsTest, RootStopFirstMessage) {
    for (const bool with_console : {false, true}) {
        BrokerEnv env;
        ASSERT_TRUE(env.start());
        std::unique_ptr<Peer> root;
        if (with_console) root = console(env, "root");
        Peer stop("root", env.socket());
        ASSERT_TRUE(stop.ok());
        stop.call("root-stop-middleware");
        EXPECT_TRUE(stop.closed_by_broker());
        EXPECT_EQ(env.wait(), 0) << with_console;
    }
}

TEST_F(MwSessionsTest, MonitorEventsReachTheirConsoles) {
    BrokerEnv env;
    ASSERT_TRUE(env.start());
    auto root = console(env, "root");
    auto c1 = console(env, "mw1");
    ASSERT_TRUE(root && c1);
    const int u1 = uid_of("mw1");

    Peer m1("root", env.socket());
    m1.event("monitor_connect");
    m1.call("ods-list");  // handled in order: the monitor is bound now
    Peer m2("root", env.socket());
    m2.event("monitor_connect");
    m2.call("ods-list");
    m1.close();

    // A console, root's included, cannot speak for the monitor, a scanner or
    // the updater.
    for (Peer* c : {root.get(), c1.get()}) {
        c->event("monitor_start");
        c->event("monitor_scan_done", {strct({{"uid", Value(u1)}, {"path", Value("/f")}})});
        c->event("monitor_other");
        c->event("scanner_progress", {Value(1)});
        c->event("renewix_start");
        c->call("ods-list");
    }

    m2.event("monitor_start");
    m2.event("monitor_scan_done", {strct({{"uid", Value(u1)}, {"path", Value("/a")}})});
    m2.event("monitor_scan_done", {strct({{"path", Value("/b")}})});  // no "uid": dropped
    m2.event("monitor_scan_done", {strct({{"uid", Value(0)}, {"path", Value("/c")}})});
    m2.call("ods-list");
    m2.close();

    const auto names = [](Peer& p, std::size_t n) {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < n; ++i) {
            std::optional<ipc::Response> e = p.next_event();
            if (!e) break;
            out.push_back(e->name +
                          (e->values.empty() ? "" : ":" + std::string(e->values[0]["path"])));
        }
        return out;
    };
    EXPECT_EQ(names(*root, 5), (std::vector<std::string>{
                                   "monitor_connected", "monitor_start", "monitor_scan_done:/a",
                                   "monitor_scan_done:/c", "monitor_disconnected"}));
    EXPECT_EQ(names(*c1, 4),
              (std::vector<std::string>{"monitor_connected", "monitor_start",
                                        "monitor_scan_done:/a", "monitor_disconnected"}));
}

TEST_F(MwSessionsTest, FramesOfOneConnection) {
    BrokerEnv env;
    // Each "ods-add" starts a scanner (/bin/true); on a loaded machine they
    // may not all be collected yet when the next one starts.
    env.keys["middleware.options"]["ScannersPerUserLimit"] = "100";
    env.write();
    ASSERT_TRUE(env.start());
    auto root = console(env, "root");
    ASSERT_TRUE(root);

    // Several messages in one write are handled in order.
    auto c = console(env, "mw2");
    ASSERT_TRUE(c);
    ASSERT_TRUE(
        c->send_raw(Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-add", {params()})) +
                    Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-add", {params()})) +
                    Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-list", {}))));
    EXPECT_EQ(ints(c->next_answer()), std::vector<int>{0});
    EXPECT_EQ(ints(c->next_answer()), std::vector<int>{1});
    EXPECT_EQ(ints(c->next_answer()), (std::vector<int>{0, 1}));

    // A request larger than one read (yet within the bound of "ext") written
    // right before the peer closes is still handled.
    const std::string big(12000, 'x');
    ASSERT_TRUE(c->send_raw(
        Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-add", {params(Value(big))}))));
    c->close();
    // The new connection may be served before the broker has read all of
    // the closed one's frame: ask until the task is there (or give up).
    auto again = console(env, "mw2");
    ASSERT_TRUE(again);
    std::vector<int> listed;
    for (int i = 0; i < 200; ++i) {
        listed = ints(again->call("ods-list"));
        if (listed.size() >= 3) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed, (std::vector<int>{0, 1, 2}));
    again->close();

    // The same when the peer closes with an answer of the broker unread: the
    // kernel then reports an error (connection reset) on the broker's side
    // along with the data still to read.
    auto unread = console(env, "mw2");
    ASSERT_TRUE(unread);
    ASSERT_TRUE(
        unread->send_raw(Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-list", {}))));
    ASSERT_TRUE(unread->wait_readable());
    ASSERT_TRUE(unread->send_raw(
        Peer::frame(Peer::message(ipc::Response::RT_REQUEST, "ods-add", {params(Value(big))}))));
    unread->close();
    again = console(env, "mw2");
    ASSERT_TRUE(again);
    for (int i = 0; i < 200; ++i) {
        listed = ints(again->call("ods-list"));
        if (listed.size() >= 4) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(listed, (std::vector<int>{0, 1, 2, 3}));
    again->close();

    // A frame the reader refuses closes only its own connection.
    const std::string bad[] = {
        "abc       <ipc/>",
        "0         ",
        "999999999 <?xml",
        "12        not xml here",
        "60        <!DOCTYPE ipc [<!ENTITY e \"x\">]><ipc name=\"a\" type=\"request\"/>",
    };
    for (const std::string& b : bad) {
        auto p = console(env, "mw2");
        ASSERT_TRUE(p);
        ASSERT_TRUE(p->send_raw(b));
        EXPECT_TRUE(p->closed_by_broker()) << b;
        EXPECT_EQ(ints(root->call("ods-add", {params()})).size(), 1u) << b;
    }
}

TEST_F(MwSessionsTest, ConsoleThatNeverReadsIsLetGo) {
    BrokerEnv env;
    env.keys["middleware.options"]["ConsoleQueueLimit"] = "20";
    env.write();
    ASSERT_TRUE(env.start());
    auto slow = console(env, "mw2");
    ASSERT_TRUE(slow);
    Peer monitor("root", env.socket());
    monitor.event("monitor_connect");
    // Far more than the socket buffers hold: the broker's queue must grow.
    const std::string pad(4000, 'p');
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(monitor.event("monitor_start", {Value(pad)}));
    EXPECT_TRUE(slow->closed_by_broker());
    auto again = console(env, "mw2");
    ASSERT_TRUE(again);
    EXPECT_EQ(error_of(again->call("ods-add", {params()})), "");
}

// Processor time the broker has used so far, in clock ticks.
long cpu_ticks(pid_t pid) {
    const std::string stat = qivtest::read_text("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST_F(MwSessionsTest, OutOfDescriptorsPausesAccepting) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime checks open descriptors of their own (a pipe to
    // probe memory): out of descriptors, they report faults that are none.
    GTEST_SKIP() << "not under the sanitizers";
#endif
    BrokerEnv env;
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    rlimit low = old;
    low.rlim_cur = 16;  // the broker inherits it; this process gets its own back at once
    ::setrlimit(RLIMIT_NOFILE, &low);
    const bool started = env.start();
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(started);
    auto root = console(env, "root");
    ASSERT_TRUE(root);
    std::vector<std::unique_ptr<Peer>> crowd;
    for (int i = 0; i < 30; ++i) crowd.push_back(std::make_unique<Peer>("root", env.socket()));
    // While connections wait that it cannot take, the broker does not spin:
    // a busy loop would use the processor all the time.
    const long before = cpu_ticks(env.pid());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long used = cpu_ticks(env.pid()) - before;
    EXPECT_LT(used, ::sysconf(_SC_CLK_TCK) / 3) << "ticks used while out of descriptors";
    ASSERT_EQ(error_of(root->call("ods-list")), "") << env.err();
    crowd.clear();
    auto c = console(env, "mw1");
    ASSERT_TRUE(c);
    EXPECT_EQ(ints(c->call("ods-add", {params()})), std::vector<int>{0});
}

}  // namespace
