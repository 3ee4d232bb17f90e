// mwctl: its value notation, and the real program against a real broker.
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "value_notation.h"

namespace {

using ipc::Value;

TEST(MwctlTest, ValueNotation) {
    Value::Array list;
    list.push_back(Value(1));
    list.push_back(Value("a,b"));
    Value::Struct inner;
    inner["k"] = Value(true);
    inner["list"] = Value(list);
    struct Case {
        std::string text;
        Value expected;
    };
    // A type prefix is taken off once, so "s:i:not a number" keeps its "i:", and text without a
    // prefix is a string. In the last case the backslash keeps the comma inside the string, giving
    // a list of two items, not three.
    const Case cases[] = {
        {"i:42", Value(42)},
        {"i:-7", Value(-7)},
        {"l:1700000000", Value(1700000000L)},
        {"x:9000000000", Value(9000000000LL)},
        {"d:2.5", Value(2.5)},
        {"b:false", Value(false)},
        {"s:i:not a number", Value("i:not a number")},
        {"plain text", Value("plain text")},
        {"e:", Value()},
        {"B:aGk=", Value(ipc::Binary("hi", 2))},
        {"[]", Value(ipc::TypeTrait<Value::Array>())},
        {"{k=b:1,list=[i:1,s:a\\,b]}", Value(inner)},
    };
    for (const Case& c : cases) EXPECT_EQ(mwctl::parse_value(c.text), c.expected) << c.text;
    // Covers missing, trailing, unknown and malformed input. 9999999999 is above the int limit of
    // 2147483647, so "i:" must refuse it, while "x:" takes 9000000000 above.
    for (const char* bad :
         {"i:", "i:12x", "i:9999999999", "b:maybe", "[i:1", "{k}", "[i:1]x", "e:x", "B:!"}) {
        // The type matters: std::out_of_range, which std::stoi throws for a number too large, is
        // not a std::invalid_argument and would fail here.
        EXPECT_THROW(mwctl::parse_value(bad), std::invalid_argument) << bad;
    }
}

// Runs the real program as `user`, or as the current user when the name is empty. Switching users
// through setpriv needs root, so callers check ensure_test_users() first. No -s is passed, so the
// socket comes from the configuration.
mwtest::RunResult mwctl(mwtest::BrokerEnv& env, const std::string& user,
                        const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    if (!user.empty()) {
        const passwd* pw = ::getpwnam(user.c_str());
        if (pw == nullptr) throw std::runtime_error("no user " + user);
        argv = {"/usr/bin/setpriv", "--reuid=" + user, "--regid=" + std::to_string(pw->pw_gid),
                "--init-groups"};
    }
    argv.push_back(MWCTL_PATH);
    argv.insert(argv.end(), args.begin(), args.end());
    return mwtest::run_program(argv, env.env(), env.dir.file("mwctl-" + user));
}

TEST(MwctlTest, RootStopsTheBrokerOtherUsersDoNot) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());

    mwtest::RunResult r = mwctl(env, "mw1", {"root-stop-middleware"});
    // A refusal is still an answer, so mwctl counts its one message as received and exits with 0.
    // The error shows only in the output.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              "answer root-stop-middleware error: you have no permissions to execute such "
              "request\n");
    r = mwctl(env, "mwx", {"root-stop-middleware"});
    // This user fails earlier than mw1: the connection itself is refused, which mwctl reports with
    // code 1.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("cannot connect"), std::string::npos) << r.err;
    EXPECT_TRUE(env.running());

    // As root; the socket is found through the configuration.
    r = mwctl(env, "", {"root-stop-middleware"});
    EXPECT_EQ(r.code, 0) << r.err;
    // The broker ends without answering, so mwctl sees the connection close, prints this and still
    // returns 0.
    EXPECT_EQ(r.out, "closed\n");
    EXPECT_EQ(env.wait(), 0);
    EXPECT_EQ(env.out(), "normal exiting\nexiting\n");
}

TEST(MwctlTest, UsersKeepTheirScheduleEntries) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    mwtest::BrokerEnv env;
    ASSERT_TRUE(env.start());
    const std::string daily = "{min=i:0,hour=i:10,wday=i:-1,mday=i:-1,month=i:-1}";
    struct Step {
        std::string user;
        std::vector<std::string> args;
        std::string out;
    } steps[] = {
        {"mw1", {"sched-add", daily, "{type=i:0,task={}}"}, "answer sched-add\n 1\n"},
        {"mw1",
         {"sched-add", "{start=l:1800000000,period=i:60}", "{type=i:1}"},
         "answer sched-add error: Updater is not allowed\n"},
        {"",
         {"sched-add", "{start=l:1800000000,period=i:60}", "{type=i:1}"},
         "answer sched-add\n 2\n"},
        {"mw2", {"sched-del", "i:1"}, "answer sched-del error: failed to find such id\n"},
        {"mw2", {"sched-list"}, "answer sched-list\n"},
        {"mw1", {"sched-del", "i:1"}, "answer sched-del\n"},
    };
    for (const Step& s : steps) {
        // The user's previous console may still be closing: its next one is
        // then closed at once, and taken when tried again.
        mwtest::RunResult r = mwctl(env, s.user, s.args);
        // Tries again only on "closed", which no step expects, up to 500 times with 10 ms pauses,
        // so about 5 seconds plus the runs themselves. Other output, errors included, is checked
        // at once.
        for (int i = 0; i < 500 && r.out == "closed\n"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r = mwctl(env, s.user, s.args);
        }
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, s.out) << s.user << " " << s.args[0];
    }
}

}  // namespace
