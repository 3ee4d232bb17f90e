// The real broker under faults: damaged frames, descriptors exhausted, many
// connects and disconnects, a console that never reads, a full disk under
// DirToStoreFiles and SIGKILL while it saves its statistics and its schedule.
// Each case checks outcomes (what is answered, what is closed, what the files
// hold, the broker's descriptors and memory), never how fast anything happens.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/helper.h"
#include "peer_client.h"
#include "proc_probe.h"
#include "task_values.h"

namespace {

using ipc::Value;
using Struct = ipc::Value::Struct;

using mwtest::cpu_ticks;
using mwtest::fd_count;
using mwtest::vm_kib;

// The broker's descriptors at rest: the fewest of a few looks (a file write
// under way holds one more for a moment).
int resting_fd_count(pid_t pid) {
    int fewest = INT_MAX;
    for (int i = 0; i < 10; ++i) {
        fewest = std::min(fewest, fd_count(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return fewest;
}

template <class F>
bool eventually(F done, int seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool answered(mwtest::Peer& console) {
    auto a = console.call("get-statistics");
    return a && a->error.empty() && a->values.size() == 1;
}

Value stats(mwtest::Peer& console) {
    auto a = console.call("get-statistics");
    return a && a->values.size() == 1 ? a->values[0] : Value();
}

long long counted(mwtest::Peer& console) {
    const Value s = stats(console);
    return s.has_key("mon_checked") ? static_cast<long long>(s["mon_checked"]) : -1;
}

Value monitor_event(int uid, const std::string& file) {
    return Value(Struct{{"uid", Value(uid)},
                        {"file", Value(file)},
                        {"res", Value(0)},
                        {"virus_lst", Value(Value::Array{})}});
}

std::string event_frame(int uid, const std::string& file) {
    ipc::Response m(ipc::Response::RT_EVENT, "monitor_scan_done", "");
    m.values.push_back(monitor_event(uid, file));
    std::string out;
    ipc::response_to_protocol(m, out);
    return out;
}

// The struct of a statistics file; empty while the file holds no whole frame.
Value file_struct(const std::string& path) {
    const std::string text = qivtest::read_text(path);
    ipc::NAHelper reader;
    try {
        if (text.empty() || !reader.put(text.data(), static_cast<int>(text.size()))) return {};
        ipc::Response m;
        reader.get(m);
        return m.values.empty() ? Value() : m[0];
    } catch (const std::exception&) {
        return {};
    }
}

// How many members the statistics file's struct has (0: no whole file).
std::size_t members(const std::string& path) {
    const Value s = file_struct(path);
    return s.is_type(Value::VT_STRUCT) ? s.size() : 0;
}

int uid_of(const char* user) {
    return static_cast<int>(::getpwnam(user)->pw_uid);
}

TEST(MwFaultTest, DamagedFramesCloseOnlyTheirConnection) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    mwtest::Peer console("mw1", env.socket());
    ASSERT_TRUE(answered(console));
    const int base = resting_fd_count(env.pid());

    const std::string xml_head = "<?xml version=\"1.0\" encoding=\"UTF-16\" standalone=\"no\" ?>";
    auto framed = [](const std::string& body) {
        std::string header = std::to_string(body.size());
        header.resize(10, ' ');
        return header + body;
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool broker_closes;  // false: the peer closes in the middle of a frame
    } cases[] = {
        {"length header not a number", "12ab      " + xml_head, true},
        {"zero length", "0         ", true},
        {"length over the limit", "9999999999", true},
        {"not XML", framed("this is not xml at all"), true},
        {"XML that is no message", framed(xml_head + "<other/>"), true},
        {"a document type declaration",
         framed(xml_head + "<!DOCTYPE ipc [<!ENTITY big \"xxxxxxxx\">]>"
                           "<ipc error=\"\" name=\"get-statistics\" type=\"request\">&big;</ipc>"),
         true},
        {"cut by a close", framed(xml_head + std::string(400, ' ')).substr(0, 100), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* user : {"root", "mw2"}) {
            SCOPED_TRACE(user);
            mwtest::Peer bad(user, env.socket());
            ASSERT_TRUE(bad.ok());
            ASSERT_TRUE(bad.send_raw(c.bytes));
            // Another console is answered while the bad frame is pending.
            EXPECT_TRUE(answered(console));
            if (c.broker_closes) {
                EXPECT_TRUE(bad.closed_by_broker());
            } else {
                bad.close();
            }
            EXPECT_TRUE(answered(console));
        }
    }
    // Every connection of the bad peers is gone from the broker.
    EXPECT_TRUE(eventually([&] { return fd_count(env.pid()) == base; }))
        << fd_count(env.pid()) << " descriptors, " << base << " before";
}

TEST(MwFaultTest, DescriptorsExhaustedTheBrokerWaitsWithoutSpinning) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    {
        mwtest::Peer probe("root", env.socket());
        ASSERT_TRUE(answered(probe));
    }
    int highest = 0;
    ASSERT_GT(fd_count(env.pid(), &highest), 0);
    // Room for a few connections only.
    const rlimit low{static_cast<rlim_t>(highest + 5), static_cast<rlim_t>(highest + 5)};
    ASSERT_EQ(::prlimit(env.pid(), RLIMIT_NOFILE, &low, nullptr), 0);

    std::vector<std::unique_ptr<mwtest::Peer>> idle;
    for (int i = 0; i < 20; ++i) {
        idle.push_back(std::make_unique<mwtest::Peer>("root", env.socket()));
        ASSERT_TRUE(idle.back()->ok());  // accepted or waiting in the backlog
    }
    // A console that comes now waits too; its request stays unanswered.
    mwtest::Peer waiting("mw1", env.socket());
    ASSERT_TRUE(waiting.ok());
    ASSERT_TRUE(waiting.send_raw(mwtest::Peer::frame(
        mwtest::Peer::message(ipc::Response::RT_REQUEST, "get-statistics", {}))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The broker's CPU time against a process that does spin for the same
    // stretch: a busy loop would use about as much as the spinner.
    const pid_t spinner = ::fork();
    if (spinner == 0) {
        for (;;) asm volatile("" ::: "memory");
    }
    const long long broker0 = cpu_ticks(env.pid()), spin0 = cpu_ticks(spinner);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long long broker1 = cpu_ticks(env.pid()), spin1 = cpu_ticks(spinner);
    ::kill(spinner, SIGKILL);
    ::waitpid(spinner, nullptr, 0);
    ASSERT_GT(spin1 - spin0, 0);
    EXPECT_LT((broker1 - broker0) * 5, spin1 - spin0)
        << "broker " << broker1 - broker0 << " ticks, spinner " << spin1 - spin0;
    EXPECT_TRUE(env.running());

    // Descriptors free again: the waiting console is served, and new ones.
    idle.clear();
    auto answer = waiting.next_answer();
    ASSERT_TRUE(answer) << "broker " << (env.running() ? "running" : "gone") << ", "
                        << fd_count(env.pid()) << " descriptors; its errors:\n"
                        << env.err();
    EXPECT_EQ(answer->error, "");
    mwtest::Peer fresh("mw2", env.socket());
    EXPECT_TRUE(answered(fresh));
}

TEST(MwFaultTest, TenThousandConnectsLeaveNoDescriptorBehind) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    // Counted with one console connected, before and after.
    auto probe = std::make_unique<mwtest::Peer>("root", env.socket());
    ASSERT_TRUE(answered(*probe));
    const int base = resting_fd_count(env.pid());
    probe.reset();
    const std::string request =
        mwtest::Peer::frame(mwtest::Peer::message(ipc::Response::RT_REQUEST, "get-statistics", {}));
    const std::string garbage = "12ab      ";

    // A user's console sessions from a child that is that user.
    const passwd* pw = ::getpwnam("mw1");
    const pid_t child = ::fork();
    if (child == 0) {
        if (::initgroups("mw1", pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
            ::setuid(pw->pw_uid) != 0) {
            ::_exit(3);
        }
        for (int i = 0; i < 3000; ++i) {
            const int s = mwtest::connect_now(env.socket());
            if (s < 0) ::_exit(4);
            if (i % 2 == 0) (void)!::write(s, request.data(), request.size());
            ::close(s);
        }
        ::_exit(0);
    }
    for (int i = 0; i < 7000; ++i) {
        const int s = mwtest::connect_now(env.socket());
        ASSERT_GE(s, 0);
        if (i % 3 == 1) (void)!::write(s, request.data(), request.size());
        if (i % 3 == 2) (void)!::write(s, garbage.data(), garbage.size());
        ::close(s);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    mwtest::Peer console("mw2", env.socket());
    EXPECT_TRUE(answered(console));
    EXPECT_TRUE(eventually([&] { return fd_count(env.pid()) == base; }))
        << fd_count(env.pid()) << " descriptors, " << base << " before";
}

// Under the address sanitizer freed memory is held back for a while and the
// broker is slow: the flood is smaller and its memory is not judged.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
constexpr int kFlood = 6000;
#else
constexpr bool kSanitized = false;
constexpr int kFlood = 60000;
#endif

TEST(MwFaultTest, AConsoleThatNeverReadsIsLetGoAndMemoryStaysBounded) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    env.keys["middleware.options"]["ConsoleQueueLimit"] = "1000";
    env.write();
    ASSERT_TRUE(env.start());
    mwtest::Peer sleeper("mw1", env.socket());
    mwtest::Peer reader("mw2", env.socket());
    ASSERT_TRUE(answered(reader));
    const long rss_before = vm_kib(env.pid(), "VmRSS");

    // 60 000 events of about 300 bytes for the console that never reads: held
    // without its bound, they would take well over 40 MiB.
    mwtest::Peer monitor("root", env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    const int uid = uid_of("mw1");
    const std::string name(200, 'n');
    std::string batch;
    for (int i = 0; i < kFlood; ++i) {
        batch += event_frame(uid, "/srv/" + name + std::to_string(i));
        if (batch.size() > (1u << 20)) {
            ASSERT_TRUE(monitor.send_raw(batch));
            batch.clear();
        }
    }
    ASSERT_TRUE(monitor.send_raw(batch));
    EXPECT_TRUE(eventually([&] { return counted(reader) == kFlood; }, 120));

    const long peak = vm_kib(env.pid(), "VmHWM");
    if (!kSanitized) {
        EXPECT_LT(peak - rss_before, 24 * 1024)
            << "peak " << peak << " KiB, " << rss_before << " KiB before";
    }
    // The console was disconnected: what the socket holds ends in a hang-up.
    EXPECT_TRUE(sleeper.closed_by_broker());
    // Its user may come back.
    sleeper.close();
    mwtest::Peer back("mw1", env.socket());
    EXPECT_TRUE(eventually([&] { return answered(back); }));
}

// 20 stand-in monitors send 2 000 events each, as fast as they can, for
// root's console, which reads them all: far more than its queue bound, so the
// broker has to hold the senders back while the console catches up. Every
// event arrives, and each sender's in the order it sent them: with the default
// bound, and with a bound far below what one read of every sender brings
// (the events of a read, or those left when a sender hangs up, must wait
// while the console is near its bound).
void expect_every_event_of_twenty_monitors_in_order(const char* queue_limit) {
    constexpr int kSenders = 20;
    constexpr int kEvents = 2000;
    mwtest::BrokerEnv env;
    if (queue_limit != nullptr) {
        env.keys["middleware.options"]["ConsoleQueueLimit"] = queue_limit;
        env.write();
    }
    ASSERT_TRUE(env.start());
    mwtest::Peer console("root", env.socket());
    ASSERT_TRUE(answered(console));

    std::vector<std::unique_ptr<mwtest::Peer>> monitors;
    for (int k = 0; k < kSenders; ++k) {
        monitors.push_back(std::make_unique<mwtest::Peer>("root", env.socket()));
        ASSERT_TRUE(monitors.back()->event("monitor_connect"));
    }
    std::atomic<int> sent_all{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < kSenders; ++k) {
        senders.emplace_back([&, k] {
            std::string batch;
            for (int i = 0; i < kEvents; ++i) {
                batch += event_frame(0, "/srv/m" + std::to_string(k) + "/" + std::to_string(i));
                if (i % 100 == 99) {
                    if (!monitors[k]->send_raw(batch)) return;
                    batch.clear();
                }
            }
            if (monitors[k]->send_raw(batch)) ++sent_all;
            // Gone before the console has read its events, as a stand-in
            // monitor is.
            monitors[k]->close();
        });
    }

    std::vector<int> next(kSenders, 0);
    int received = 0;
    std::vector<std::string> faults;
    while (received < kSenders * kEvents) {
        auto e = console.next_event();
        if (!e) break;  // disconnected, or nothing for a long time
        if (e->name != "monitor_scan_done") continue;
        const std::string file = e->values.at(0)["file"];
        int k = -1, i = -1;
        if (std::sscanf(file.c_str(), "/srv/m%d/%d", &k, &i) != 2 || k < 0 || k >= kSenders) {
            faults.push_back("unexpected " + file);
            continue;
        }
        if (i != next[k] && faults.size() < 10) {
            faults.push_back("sender " + std::to_string(k) + ": " + std::to_string(i) + " after " +
                             std::to_string(next[k] - 1));
        }
        next[k] = i + 1;
        ++received;
    }
    for (std::thread& t : senders) t.join();
    EXPECT_EQ(sent_all.load(), kSenders);
    EXPECT_EQ(received, kSenders * kEvents);
    EXPECT_TRUE(faults.empty()) << faults.front();
    EXPECT_TRUE(answered(console));
}

TEST(MwFaultTest, AReadingRootConsoleGetsEveryEventOfTwentyMonitorsInOrder) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    for (const char* queue_limit : {static_cast<const char*>(nullptr), "200"}) {
        SCOPED_TRACE(queue_limit == nullptr ? "default bound" : queue_limit);
        expect_every_event_of_twenty_monitors_in_order(queue_limit);
    }
}

// A console that asks and never reads its answers: it first tries to make
// the broker keep a 4 MB "ext" (refused), then keeps one at the bound (16 KiB)
// and sends 20 000 "ods-get" of it: answered and kept, they would take over
// 300 MiB. The broker stops reading that console once it holds
// PeerOutputLimit (default 4 MiB) of unread output, so its memory stays
// bounded and root is served meanwhile; after the grace time the console is
// let go and its user may come back.
TEST(MwFaultTest, AConsoleThatAsksAndNeverReadsCannotFloodTheBroker) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    env.extra_env["QIV_MW_OUTPUT_GRACE"] = "3";
    ASSERT_TRUE(env.start());
    auto root = mwtest::console_session(env.socket(), "root");
    auto flooder = mwtest::console_session(env.socket(), "mw1");
    ASSERT_TRUE(root && flooder);
    const long rss_before = vm_kib(env.pid(), "VmRSS");

    auto ext = [](std::size_t n) { return Value(std::string(n, 'x')); };
    auto added = flooder->call("ods-add", {mwtest::params(ext(4 << 20))});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->error, "on-demand task is too large, at most 65536 bytes");
    added = flooder->call("ods-add", {mwtest::params(ext(16 * 1024 - 8))});
    ASSERT_TRUE(added && added->error.empty() && added->values.size() == 1);
    const Value id = added->values[0];

    const std::string ask =
        mwtest::Peer::frame(mwtest::Peer::message(ipc::Response::RT_REQUEST, "ods-get", {id}));
    constexpr int kAsks = 20000;
    std::atomic<int> sent{0};
    std::atomic<bool> ended{false};
    std::thread sender([&] {
        while (sent < kAsks && flooder->send_raw(ask)) ++sent;
        ended = true;
    });
    // The sender stalls once the broker reads nothing more from it: then it
    // makes no progress while the broker rests (a slow broker still busy with
    // what it read would show its processor time growing).
    bool stalled = false;
    for (int i = 0; i < 300 && !ended && !stalled; ++i) {
        const int before = sent;
        const long long busy = cpu_ticks(env.pid());
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stalled = sent == before && !ended && cpu_ticks(env.pid()) - busy <= 5;
    }
    EXPECT_TRUE(stalled) << sent << " requests sent";

    // Meanwhile root is served within a second, again and again, and the
    // broker holds about the bound for the flooder, not its answers.
    long rss_most = 0;
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(answered(*root));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        rss_most = std::max(rss_most, vm_kib(env.pid(), "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The flooder stays above the bound: it is let go, and its user may come
    // back.
    auto back = mwtest::console_session(env.socket(), "mw1");
    EXPECT_TRUE(back);
    if (!eventually([&] { return ended.load(); }, 30)) env.signal(SIGKILL);
    sender.join();
    EXPECT_LT(sent, kAsks);
    EXPECT_TRUE(flooder->closed_by_broker());
    if (back) {
        const std::optional<ipc::Response> listed = back->call("ods-list");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->values, std::vector<Value>{id});
    }

    // The peak includes parsing the 4 MB request, which is not kept.
    const long peak = vm_kib(env.pid(), "VmHWM");
    if (!kSanitized) {
        EXPECT_LT(rss_most - rss_before, 32 * 1024)
            << rss_most << " KiB at most, " << rss_before << " KiB before";
        EXPECT_LT(peak - rss_before, 64 * 1024) << "peak " << peak << " KiB";
    }
}

// Mounts a small tmpfs over `dir` for the life of the object.
struct SmallTmpfs {
    explicit SmallTmpfs(const std::string& where) : dir(where) {
        mounted = ::mount("qivtest", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                          "size=256k,mode=0755") == 0;
    }
    ~SmallTmpfs() {
        if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    }
    std::string dir;
    bool mounted = false;
};

TEST(MwFaultTest, AFullDiskKeepsTheOldFileAndTheCountersComeWhenThereIsRoom) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    SmallTmpfs store(env.dir.file("store"));
    if (!store.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string file = env.dir.file("store") + "/statistics.qiv";
    ASSERT_TRUE(env.start());
    ASSERT_TRUE(eventually([&] { return members(file) == 23; }));
    const std::string old_text = qivtest::read_text(file);

    // Fill the disk.
    const std::string filler = env.dir.file("store") + "/filler";
    {
        const int f = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(f, 0);
        const std::string block(4096, 'f');
        while (::write(f, block.data(), block.size()) > 0) {
        }
        ::close(f);
    }

    mwtest::Peer console("mw1", env.socket());
    mwtest::Peer monitor("root", env.socket());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(
            monitor.event("monitor_scan_done", {monitor_event(0, "/f" + std::to_string(i))}));
    }
    // The broker keeps serving; the old file stays whole.
    ASSERT_TRUE(eventually([&] { return counted(console) == 50; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // a few failed writes
    EXPECT_TRUE(answered(console));
    EXPECT_EQ(qivtest::read_text(file), old_text);

    // Room again: the current counters reach the file.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_TRUE(eventually(
        [&] { return members(file) == 23 && file_struct(file)["mon_checked"] == Value(50LL); }));
    // No temporary file is left behind.
    std::vector<std::string> names;
    DIR* d = ::opendir(env.dir.file("store").c_str());
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    EXPECT_EQ(names, std::vector<std::string>{"statistics.qiv"});
}

// The ids of the entries of a schedule file: none without a file; nullopt
// when the file holds no whole text.
std::optional<std::set<int>> schedule_ids(const std::string& path) {
    std::set<int> ids;
    if (!qivtest::exists_nofollow(path)) return ids;
    const std::string text = qivtest::read_text(path);
    ipc::NAHelper reader;
    try {
        if (!reader.put(text.data(), static_cast<int>(text.size()))) return std::nullopt;
        ipc::Response m;
        reader.get(m);
        for (const Value& v : m.values) ids.insert(static_cast<int>(v["id"]));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return ids;
}

std::optional<std::set<int>> listed_ids(mwtest::Peer& root) {
    auto a = root.call("sched-list");
    if (!a || !a->error.empty()) return std::nullopt;
    std::set<int> ids;
    for (const Value& v : a->values) ids.insert(static_cast<int>(v["id"]));
    return ids;
}

// An updater entry once an hour from `start`.
std::vector<Value> update_entry(long start) {
    return {Value(Struct{{"start", Value(start)}, {"period", Value(3600)}}),
            Value(Struct{{"type", Value(1)}, {"task", Value(Struct{})}})};
}

// Temporary files of the schedule's and the statistics' saves in folder.
std::vector<std::string> leftover_temporaries(const std::string& folder) {
    std::vector<std::string> found;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return found;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(".scheduller.qiv.", 0) == 0 || name.rfind(".statistics.qiv.", 0) == 0)
            found.push_back(name);
    }
    ::closedir(dir);
    return found;
}

TEST(MwFaultTest, KilledWhileSavingTheFilesHoldWholeTexts) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    // Every entry added in all the rounds fits under root's bound.
    env.keys["middleware.options"]["SchedEntriesPerUserLimit"] = "1000000";
    env.write();
    const std::string stats_file = env.dir.file("store") + "/statistics.qiv";
    const std::string schedule_file = env.dir.file("store") + "/scheduller.qiv";
    std::mt19937 random(std::random_device{}());
    std::atomic<long long> sent{0};
    long long last = 0;
    std::set<int> stored_before;  // the schedule file's entries after the last kill
    std::set<int> acknowledged;   // entries whose "sched-add" was answered
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(env.start());
        {
            // What the file held is what the broker now counts from.
            mwtest::Peer console("mw1", env.socket());
            const Value s = stats(console);
            ASSERT_EQ(s.size(), 23u);
            EXPECT_EQ(s["mon_checked"], Value(last));
        }
        mwtest::Peer admin("root", env.socket());
        // The schedule the broker loaded is the one its file held.
        const auto listed = listed_ids(admin);
        ASSERT_TRUE(listed) << "no schedule: sched-list is not answered";
        EXPECT_EQ(*listed, stored_before);
        // Saves the kill cut short left temporary files; the start removed them.
        EXPECT_EQ(leftover_temporaries(env.dir.file("store")), std::vector<std::string>{});

        mwtest::Peer monitor("root", env.socket());
        ASSERT_TRUE(monitor.event("monitor_connect"));
        std::atomic<bool> stop{false};
        std::thread events([&] {
            for (int i = 0; !stop; ++i) {
                if (!monitor.event("monitor_scan_done",
                                   {monitor_event(0, "/k" + std::to_string(i))}))
                    break;
                ++sent;
            }
        });
        // Entries added one after another, each saving the schedule, until
        // the kill cuts a request short.
        std::atomic<int> added{0};
        std::set<int> added_ids;
        std::string add_error;
        std::thread schedule([&] {
            const long start = static_cast<long>(std::time(nullptr)) + 86400;
            for (int i = 0; !stop; ++i) {
                const auto a = admin.call("sched-add", update_entry(start + i));
                if (!a) break;
                if (!a->error.empty() || a->values.size() != 1) {
                    add_error = a->error.empty() ? "no id" : a->error;
                    break;
                }
                added_ids.insert(static_cast<int>(a->values[0]));
                ++added;
            }
        });
        // The kill comes once both files are being saved.
        EXPECT_TRUE(eventually([&] { return added > 0 && sent > 0; }));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 1600)(random)));
        env.signal(SIGKILL);
        EXPECT_EQ(env.wait(), 128 + SIGKILL);
        stop = true;
        events.join();
        schedule.join();
        EXPECT_EQ(add_error, "");
        acknowledged.insert(added_ids.begin(), added_ids.end());

        ASSERT_EQ(members(stats_file), 23u) << "the statistics file holds no whole text";
        const long long now = file_struct(stats_file)["mon_checked"];
        EXPECT_GE(now, last);
        EXPECT_LE(now, sent.load());
        last = now;

        // The schedule file holds a whole text the broker wrote: what the
        // last file held and entries added since, at most one of them not
        // yet answered when the broker died.
        const auto stored = schedule_ids(schedule_file);
        ASSERT_TRUE(stored) << "the schedule file holds no whole text";
        EXPECT_TRUE(std::includes(stored->begin(), stored->end(), stored_before.begin(),
                                  stored_before.end()))
            << stored->size() << " entries, " << stored_before.size() << " before";
        std::vector<int> unanswered;
        std::set_difference(stored->begin(), stored->end(), acknowledged.begin(),
                            acknowledged.end(), std::back_inserter(unanswered));
        EXPECT_LE(unanswered.size(), 1u);
        acknowledged.insert(unanswered.begin(), unanswered.end());
        stored_before = *stored;
    }
    EXPECT_GT(last, 0);
    EXPECT_FALSE(stored_before.empty());
    std::cout << "schedule entries on file after the last kill: " << stored_before.size() << " of "
              << acknowledged.size() << " added\n";
}

}  // namespace
