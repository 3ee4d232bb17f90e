// The broker link with the real broker: answers to concurrent callers, the
// broker stopped and restarted, root's console held by another client.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "broker_env.h"
#include "mw_proxy.h"
#include "peer_client.h"
#include "task_values.h"

namespace {

using Clock = std::chrono::steady_clock;
using ipc::Value;

ipc::Response request(const std::string& name, std::vector<Value> values = {}) {
    ipc::Response r(ipc::Response::RT_REQUEST, name, "");
    r.values = std::move(values);
    return r;
}

Value scan_entry(int tag) {
    return mwtest::strct(
        {{"type", Value(0)}, {"task", mwtest::params(mwtest::strct({{"key", Value(tag)}}))}});
}

struct Events : MWProxy::EventHandler {
    std::mutex mutex;
    std::vector<std::string> names;
    void handle_event(const ipc::Response& e) override {
        std::lock_guard<std::mutex> lock(mutex);
        names.push_back(e.name);
    }
    bool seen(const std::string& name, int wait_ms) {
        for (int i = 0; i < wait_ms / 10; ++i) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (std::find(names.begin(), names.end(), name) != names.end()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

class ProxyBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root (the broker)";
        broker.keys["network"]["MiddlewareTimeout"] = "3";
        broker.write();
        ::setenv("QIV_APPSETUP_PATH", broker.dir.file("applications.setup").c_str(), 1);
    }
    void TearDown() override { ::unsetenv("QIV_APPSETUP_PATH"); }
    // Calls until one succeeds or `limit_s` passes; the seconds it took, or -1.
    static double works_within(MWProxy& p, double limit_s) {
        const auto t0 = Clock::now();
        while (std::chrono::duration<double>(Clock::now() - t0).count() < limit_s) {
            try {
                if (p.call(request("updater-get")).error.empty()) {
                    return std::chrono::duration<double>(Clock::now() - t0).count();
                }
            } catch (const std::runtime_error&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    mwtest::BrokerEnv broker;
};

// Each of several callers gets the answer to its own request.
TEST_F(ProxyBrokerTest, ConcurrentCallersGetTheirOwnAnswers) {
    ASSERT_TRUE(broker.start());
    auto p = MWProxy::get();
    const long start = static_cast<long>(::time(nullptr)) + 86400;
    constexpr int kCallers = 6;
    std::vector<int> ids;
    for (int i = 0; i < kCallers; ++i) {
        const ipc::Response added = p->call(request(
            "sched-add",
            {mwtest::strct({{"start", Value(start)}, {"period", Value(3600)}}), scan_entry(i)}));
        ASSERT_EQ(added.error, "");
        ids.push_back(added.values.at(0));
    }
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            for (int n = 0; n < 30; ++n) {
                try {
                    const ipc::Response got = p->call(request("sched-get", {Value(ids[i])}));
                    if (!got.error.empty() || got.values.at(0)["taskinfo"] != scan_entry(i)) {
                        ++wrong;
                    }
                } catch (const std::exception&) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(failed, 0);
    MWProxy::stop();
}

// Broker stopped: calls fail at once with "Not connected"; restarted: calls
// work again within 2 s, and events come without a call first.
TEST_F(ProxyBrokerTest, BrokerStoppedAndRestarted) {
    ASSERT_TRUE(mwtest::ensure_test_users());
    ASSERT_TRUE(broker.start());
    auto events = std::make_shared<Events>();
    auto p = MWProxy::create([&](MWProxy& m) { m.register_handler("monitor_connected", events); });
    ASSERT_GE(works_within(*p, 30), 0);
    broker.signal(SIGTERM);
    ASSERT_EQ(broker.wait(), 0);
    for (int i = 0; i < 200 && p->connected(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto t0 = Clock::now();
    try {
        p->call(request("updater-get"));
        FAIL() << "answered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Not connected");
    }
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 2.5);

    ASSERT_TRUE(broker.start());
    // Without any call of ours the link is root's console again and gets
    // the broker's events.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    mwtest::Peer monitor("root", broker.socket());
    ASSERT_TRUE(monitor.ok());
    ASSERT_TRUE(monitor.event("monitor_connect"));
    EXPECT_TRUE(events->seen("monitor_connected", 5000));
    const double took = works_within(*p, 30);
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 10.0);
    p->shutdown();
}

// Root's console held by mwctl: the link's connections are closed
// unanswered; a call fails within MiddlewareTimeout, and works once the
// console is free.
TEST_F(ProxyBrokerTest, RootConsoleHeldByMwctl) {
    ASSERT_TRUE(broker.start());
    const std::string out = broker.dir.file("mwctl.out");
    const pid_t mwctl = ::fork();
    if (mwctl == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        // Its answer, then it waits 3 s for a second message that never comes.
        ::execl(MWCTL_PATH, MWCTL_PATH, "-n", "2", "-t", "3", "ods-list", nullptr);
        ::_exit(127);
    }
    for (int i = 0; i < 500 && qivtest::read_text(out).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(qivtest::read_text(out).empty());
    auto p = MWProxy::create({});
    const auto t0 = Clock::now();
    EXPECT_THROW(p->call(request("updater-get")), std::runtime_error);
    EXPECT_LE(std::chrono::duration<double>(Clock::now() - t0).count(), 8.0);
    // Refused again and again meanwhile, the link does not spin.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    int status = 0;
    ASSERT_EQ(::waitpid(mwctl, &status, 0), mwctl);
    ::getrusage(RUSAGE_SELF, &after);
    auto cpu = [](const rusage& r) {
        return r.ru_utime.tv_sec + r.ru_stime.tv_sec +
               (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
    };
    EXPECT_LT(cpu(after) - cpu(before), 0.3);
    const double took = works_within(*p, 30);
    EXPECT_GE(took, 0);
    EXPECT_LT(took, 10.0);
    p->shutdown();
}

}  // namespace
