// Access to the broker's methods as each method declares it when it is
// added: every registered method, called through the real broker as the test
// user mw1 and as root, is refused or run as its declared level says; a
// method of a user's own records leaves root's records as they were; a
// method registered without a declaration is refused to everybody.
#include <chrono>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/response.h"
#include "middleware/entry.h"
#include "middleware/my_dispatcher.h"
#include "middleware/statistics.h"
#include "middleware/texts.h"
#include "peer_client.h"
#include "task_values.h"

namespace {

using ipc::Value;
using mw::Access;
using mwtest::strct;

const std::string kRefused = mw::text::kNoPermission;

// Every method of the broker with the access it must declare: a method added
// later joins this table, so that its access is a decision someone reviewed.
const std::map<std::string, Access> kExpected = {
    {"get-statistics", Access::AnyConsole},   {"monitor-status", Access::AnyConsole},
    {"ods-add", Access::OwnRecords},          {"ods-change", Access::OwnRecords},
    {"ods-continue", Access::OwnRecords},     {"ods-cure", Access::OwnRecords},
    {"ods-del", Access::OwnRecords},          {"ods-get", Access::OwnRecords},
    {"ods-list", Access::OwnRecords},         {"ods-pause", Access::OwnRecords},
    {"ods-stop", Access::OwnRecords},         {"root-monitor-get", Access::RootOnly},
    {"root-monitor-set", Access::RootOnly},   {"root-monitor-start", Access::RootOnly},
    {"root-monitor-stop", Access::RootOnly},  {"root-ods-get", Access::RootOnly},
    {"root-ods-list", Access::RootOnly},      {"root-ods-list-ext", Access::RootOnly},
    {"root-ods-stop", Access::RootOnly},      {"root-stop-middleware", Access::RootOnly},
    {"root-updater-start", Access::RootOnly}, {"root-updater-stop", Access::RootOnly},
    {"sched-add", Access::OwnRecords},        {"sched-change", Access::OwnRecords},
    {"sched-del", Access::OwnRecords},        {"sched-exec", Access::OwnRecords},
    {"sched-get", Access::OwnRecords},        {"sched-list", Access::OwnRecords},
    {"sched-list-ext", Access::OwnRecords},   {"set-statistics-opt", Access::RootOnly},
    {"updater-get", Access::AnyConsole},
};

// The protocol as the broker registers it, in this process: the statistics
// first, as the broker's entry does.
mw::MyDispatcher& registered(const mwtest::BrokerEnv& env) {
    env.use_in_process();
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    mw::Statistics::instance();
    mw::registerProtocol(d);
    return d;
}

std::string error_of(const std::optional<ipc::Response>& a) {
    return a ? a->error : "<no answer>";
}

TEST(MwAccessTest, EveryMethodIsRefusedOrRunAsItsDeclarationSays) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    mw::MyDispatcher& d = registered(env);
    std::map<std::string, Access> methods;
    for (const std::string& name : d.methodNames()) {
        const std::optional<Access> access = d.accessOf(name);
        ASSERT_TRUE(access) << name << " declares no access";
        methods[name] = *access;
    }
    EXPECT_EQ(methods, kExpected);

    ASSERT_TRUE(env.start());
    auto root = mwtest::console_session(env.socket(), "root");
    auto mw1 = mwtest::console_session(env.socket(), "mw1");
    ASSERT_TRUE(root && mw1);
    // Records of root's that mw1's calls name by their ids.
    const auto added = root->call("ods-add", {mwtest::params()});
    ASSERT_EQ(error_of(added), "");
    ASSERT_EQ(added->values, std::vector<Value>{Value(0)});
    const long later = static_cast<long>(std::time(nullptr)) + 86400;
    const Value entry = strct({{"start", Value(later)}, {"period", Value(3600)}});
    const Value scan = strct({{"type", Value(0)}, {"task", mwtest::params()}});
    const auto scheduled = root->call("sched-add", {entry, scan});
    ASSERT_EQ(error_of(scheduled), "");
    ASSERT_EQ(scheduled->values.size(), 1u);
    const Value entry_id = scheduled->values[0];
    const auto roots_records = [&] {
        return std::vector<std::optional<ipc::Response>>{root->call("ods-get", {Value(0)}),
                                                         root->call("sched-get", {entry_id})};
    };
    // The task's scanner run (of /bin/true) ends first: the task keeps still.
    const auto ended = [&] {
        const auto task = root->call("ods-get", {Value(0)});
        return task && task->error.empty() && static_cast<int>(task->values[0]["status"]) == 5;
    };
    for (int i = 0; i < 2000 && !ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(ended());
    const auto before = roots_records();
    for (const auto& r : before) ASSERT_EQ(error_of(r), "");

    // mw1 first: its calls must leave root's records alone.
    for (const auto& [name, access] : methods) {
        for (const Value& id : {Value(0), entry_id}) {
            const std::string error = error_of(mw1->call(name, {id}));
            if (access == Access::RootOnly) {
                EXPECT_EQ(error, kRefused) << name;
            } else {
                EXPECT_NE(error, kRefused) << name;
                EXPECT_NE(error, "<no answer>") << name;
            }
        }
    }
    const auto after = roots_records();
    for (std::size_t i = 0; i < before.size(); ++i) {
        ASSERT_TRUE(after[i]) << i;
        EXPECT_EQ(after[i]->values, before[i]->values) << after[i]->name;
    }

    // Root may call everything; the stop request comes last, ending the broker.
    for (const auto& [name, access] : methods) {
        if (name == mw::text::kRootStop) continue;
        const std::string error = error_of(root->call(name, {Value(0)}));
        EXPECT_NE(error, kRefused) << name;
        EXPECT_NE(error, "<no answer>") << name;
    }
    root->call(mw::text::kRootStop);
    EXPECT_TRUE(root->closed_by_broker());
    EXPECT_EQ(env.wait(), 0);
}

struct Undeclared : ipc::Method {
    void execute(const ipc::Response&, ipc::Response& answer) override {
        answer.values.push_back(Value("ran"));
    }
};

TEST(MwAccessTest, AMethodWithoutADeclarationIsRefusedToEverybody) {
    mwtest::BrokerEnv env;
    mw::MyDispatcher& d = registered(env);
    static_cast<ipc::Dispatcher&>(d).add_method<Undeclared>("undeclared");
    EXPECT_FALSE(d.accessOf("undeclared"));
    for (const int uid : {0, 1000}) {
        ipc::Response request(ipc::Response::RT_REQUEST, "undeclared", "");
        request.credits.uid = uid;
        std::string frame;
        d.execute_request(request, frame);
        const ipc::Response answer(frame.substr(10));
        EXPECT_EQ(answer.error, kRefused) << uid;
        EXPECT_TRUE(answer.values.empty()) << uid;
    }
}

}  // namespace
