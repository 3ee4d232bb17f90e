// The real renewix and its broker link: whole runs on a local folder mirror
// reporting to a test listener over TCP ("MiddlewareAddress" host:port) or
// a UNIX-domain socket, read frame by frame with ipc::Helper.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "event_listener.h"
#include "qivtest/updater_env.h"

namespace {

using renewixtest::EventListener;
using renewixtest::Received;

std::string fixture(const std::string& name) {
    return std::string(RENEWIX_FIXTURES) + "/" + name;
}

std::set<std::string> members(const ipc::Value& value) {
    std::set<std::string> names;
    for (const auto& [name, member] : value.as_struct()) names.insert(name);
    return names;
}

std::vector<std::string> names(const std::vector<Received>& got) {
    std::vector<std::string> out;
    for (const Received& r : got) out.push_back(r.message.name);
    return out;
}

// The messages once "renewix_stop" came (or after 20 s).
std::vector<Received> untilStop(EventListener& listener) {
    std::vector<Received> got;
    for (int i = 0; i < 2000; ++i) {
        got = listener.received();
        if (!got.empty() && got.back().message.name == "renewix_stop") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return got;
}

// A folder updater run whose bases test and post command note the
// descriptors they were given.
struct MirrorRun {
    MirrorRun() : env(RENEWIX_PROGRAM) {
        env.add_key_file("TrustedKeyFile", "trusted.key", fixture("trusted.key"));
        env.add_key_file("Signature6KeyFile", "first.keys", fixture("first.keys"));
        const std::string basetest = env.dir / "basetest.sh";
        qivtest::write_text(basetest, "#!/bin/sh\nls -l /proc/$$/fd > " +
                                          (env.dir / "basetest.fds") + "\nexit 0\n");
        chmod(basetest.c_str(), 0755);
        env.keys["updater.path"]["AVBasesTestPath"] = basetest;
        env.keys["updater.options"]["PostUpdateCmd"] =
            "ls -l /proc/$$/fd > " + (env.dir / "post.fds");
        env.keys["updater.report"]["ReportFileName"] = env.dir / "report.log";
        env.keys["updater.report"]["ReportLevel"] = "9";
    }
    void broker(const std::string& address) { env.keys["network"]["MiddlewareAddress"] = address; }
    qivtest::RunResult run(const std::vector<std::string>& more = {}) {
        env.write_config();
        std::vector<std::string> args = {"-g", fixture("v1")};
        args.insert(args.end(), more.begin(), more.end());
        return env.run(args);
    }
    // Whether a child command saw a socket among its descriptors.
    bool socketIn(const std::string& name) const {
        return qivtest::read_text(env.dir / name).find("socket:") != std::string::npos;
    }
    qivtest::UpdaterEnv env;
};

TEST(RenewixLink, WholeRunOverTcp) {
    EventListener listener;
    MirrorRun run;
    run.broker("127.0.0.1:" + std::to_string(listener.port()));
    const long before = static_cast<long>(std::time(nullptr));
    const qivtest::RunResult result = run.run();
    ASSERT_EQ(result.code, 1) << result.out << result.err;

    const std::vector<Received> got = untilStop(listener);
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().message.name, "renewix_stop") << testing::PrintToString(names(got));
    EXPECT_FALSE(listener.broken());
    EXPECT_EQ(listener.connections(), 1);

    // Start and stop frame the run; the source comes before its files, the
    // bases test after them.
    const std::vector<std::string> order = names(got);
    EXPECT_EQ(order.front(), "renewix_start");
    const auto at = [&](const std::string& name) {
        return std::find(order.begin(), order.end(), name) - order.begin();
    };
    EXPECT_LT(at("renewix_upd_source"), at("renewix_file_start"));
    EXPECT_LT(at("renewix_file_start"), at("renewix_avbase_check"));
    EXPECT_LT(at("renewix_avbase_check"), at("renewix_avbase_check_done"));
    EXPECT_LT(at("renewix_avbase_check_done"), static_cast<long>(order.size()));
    EXPECT_GE(std::count(order.begin(), order.end(), "renewix_progress"), 1);

    std::set<std::string> files;
    for (const Received& r : got) {
        const ipc::Response& m = r.message;
        SCOPED_TRACE(m.name);
        EXPECT_TRUE(m.is_event());
        EXPECT_EQ(m.error, "");
        ASSERT_EQ(m.values.size(), 1u);
        const ipc::Value& v = m[0];
        const ipc::Value* time = &v;
        if (m.name == "renewix_upd_source") {
            EXPECT_EQ(members(v), (std::set<std::string>{"time", "url"}));
            EXPECT_EQ(v["url"].as_string(), fixture("v1") + "/");
            time = &v["time"];
        } else if (m.name == "renewix_file_start") {
            EXPECT_EQ(members(v), (std::set<std::string>{"file_name", "time"}));
            files.insert(v["file_name"].as_string());
            time = &v["time"];
        } else if (m.name == "renewix_progress") {
            EXPECT_EQ(members(v),
                      (std::set<std::string>{"full_size", "load_size", "percent", "time"}));
            EXPECT_EQ(v["percent"].my_type(), ipc::Value::VT_INT);
            EXPECT_EQ(v["full_size"].my_type(), ipc::Value::VT_INT);
            EXPECT_EQ(v["load_size"].my_type(), ipc::Value::VT_INT);
            time = &v["time"];
        } else if (m.name == "renewix_error" || m.name == "renewix_critical") {
            ADD_FAILURE() << v["error"].as_string();
            continue;
        }
        ASSERT_EQ(time->my_type(), ipc::Value::VT_TIMET);
        EXPECT_GE(static_cast<long>(*time), before);
    }
    // Every file of the source was fetched (packed forms may be tried first).
    for (const char* name : {"index/master.xml", "bases/bases.xml", "bases/daily.avc",
                             "bases/main.avc", "bases/extra.avc"})
        EXPECT_EQ(files.count(name), 1u) << name;
    // Neither child command could speak as the updater.
    EXPECT_FALSE(run.socketIn("basetest.fds")) << qivtest::read_text(run.env.dir / "basetest.fds");
    EXPECT_FALSE(run.socketIn("post.fds")) << qivtest::read_text(run.env.dir / "post.fds");
    EXPECT_NE(qivtest::read_text(run.env.dir / "post.fds"), "");
}

// Errors go to the broker as well, over a UNIX-domain socket here; an
// error of 2000 characters and more arrives cut to 1022.
TEST(RenewixLink, ErrorsOverUnixSocketAreCut) {
    qivtest::TempDir dir("renewix-link");
    EventListener listener(dir / "mw.sock");
    MirrorRun run;
    run.broker(dir / "mw.sock");
    run.env.write_config();
    const std::string source = "http://127.0.0.1:1/" + std::string(2000, 'p') + "/";
    const qivtest::RunResult result = run.env.run({"-g", source});
    EXPECT_EQ(result.code, 10) << result.out;
    const std::vector<Received> got = untilStop(listener);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().message.name, "renewix_stop");
    const std::string cannotConnect = "Connection to source can not be established '" + source;
    bool cut = false;
    for (const Received& r : got) {
        if (r.message.name != "renewix_error") continue;
        const std::string text = r.message[0]["error"].as_string();
        if (text.size() == 1022 && text == cannotConnect.substr(0, 1022)) cut = true;
    }
    EXPECT_TRUE(cut) << testing::PrintToString(names(got));
}

// A host name is not looked up: no link, the run goes on.
TEST(RenewixLink, HostNameDisablesTheLink) {
    EventListener listener;
    MirrorRun run;
    run.broker("localhost:" + std::to_string(listener.port()));
    const qivtest::RunResult result = run.run();
    EXPECT_EQ(result.code, 1);
    EXPECT_NE(result.out.find("GUI interaction disabled. Cannot resolve address: localhost:"),
              std::string::npos)
        << result.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(listener.connections(), 0);
}

// A socket path too long for the address is refused and traced; a socket
// at its cut form gets nothing, and the run's result is as without a broker.
TEST(RenewixLink, LongSocketPathIsRefused) {
    MirrorRun run;
    const std::size_t field = sizeof(sockaddr_un{}.sun_path);
    std::string path = run.env.dir.path() + "/";
    path += std::string(field - path.size(), 's');
    EventListener cut(path);
    run.broker(path + ".sock");
    const qivtest::RunResult result = run.run();
    EXPECT_EQ(result.code, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(cut.connections(), 0);
    EXPECT_NE(qivtest::read_text(run.env.dir / "report.log").find("Broker socket path is too long"),
              std::string::npos);
}

// A broker that takes nothing costs the run at most the link's bound.
TEST(RenewixLink, ListenerThatNeverReads) {
    qivtest::TempDir dir("renewix-link");
    EventListener listener(dir / "mw.sock", EventListener::kNeverReads);
    MirrorRun run;
    run.broker(dir / "mw.sock");
    const auto start = std::chrono::steady_clock::now();
    const qivtest::RunResult result = run.run();
    EXPECT_EQ(result.code, 1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// Source and proxy passwords appear in no event, log line or console line.
TEST(RenewixLink, NoPasswordLeaves) {
    EventListener listener;
    MirrorRun run;
    run.broker("127.0.0.1:" + std::to_string(listener.port()));
    run.env.keys["updater.options"]["UseProxy"] = "yes";
    run.env.keys["updater.options"]["ProxyAddress"] = "http://puser:proxysecret@127.0.0.1:1";
    run.env.write_config();
    const qivtest::RunResult result =
        run.env.run({"-g", "http://user:sourcesecret@127.0.0.1:1/bases/"});
    EXPECT_EQ(result.code, 10) << result.out;
    const std::vector<Received> got = untilStop(listener);
    std::string events;
    for (const Received& r : got) {
        std::string frame;
        ipc::response_to_protocol(r.message, frame);
        events += frame;
    }
    const std::string log = qivtest::read_text(run.env.dir / "report.log");
    EXPECT_NE(events.find("user:***@127.0.0.1"), std::string::npos) << events;
    // "puser:proxysecret" in base64.
    for (const char* secret : {"sourcesecret", "proxysecret", "cHVzZXI6cHJveHlzZWNyZXQ"}) {
        EXPECT_EQ(events.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(result.out.find(secret), std::string::npos) << secret;
        EXPECT_EQ(result.err.find(secret), std::string::npos) << secret;
    }
}

}  // namespace
