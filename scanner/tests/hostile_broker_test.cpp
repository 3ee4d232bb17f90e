// qivscanner against brokers that misbehave or stop the scan at awkward
// moments: one that stops reading, one that stalls in the middle of an
// answer, commands of another kind, a removal on request and a stop between
// two cure questions.
#include <signal.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <string>

#include "ipc/frame.h"
#include "scanner/tests/test_broker.h"
#include "scanner/tests/test_env.h"

using namespace scantest;

namespace {

// Enough files that their events fill any socket buffer.
void many_files(ScanEnv& env, int count) {
    for (int i = 0; i < count; ++i)
        write_file(
            env.dir / ("scan/file-with-a-rather-long-name-to-fill-buffers-" + std::to_string(i)),
            "clean");
}

TEST(HostileBroker, BrokerMakingNoProgressIsLostAfterTheTimeOut) {
    struct Case {
        const char* name;
        bool answer_half;  // else: never read at all
        std::string says;
    };
    const Case cases[] = {
        {"stops reading", false, "Error sending response to middleware : Connection timed out"},
        {"stalls in an answer", true, "Error poll data from Middleware : Connection timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanEnv env;
        env.keys["network"]["MiddlewareTimeout"] = "1";
        env.write_config();
        if (c.answer_half)
            write_file(env.dir / "scan/w.bin", kWarningSig);
        else
            many_files(env, 3000);
        const std::string socket_path = env.dir / "broker.sock";
        TestBroker broker(socket_path);
        RunResult r = env.run({"-W", socket_path, env.dir / "scan"}, [&](pid_t) {
            if (!broker.accept()) return;
            if (!c.answer_half) return;  // nothing is ever read
            while (auto m = broker.next_event()) {
                if (m->name != "scanner_ask_cure") continue;
                const std::string frame =
                    TestBroker::frame("scanner_ask_cure", {ipc::Value(false), ipc::Value(false)});
                broker.send_raw(frame.substr(0, frame.size() / 2));
                break;
            }
        });
        EXPECT_EQ(r.code, 30) << r.out.substr(0, 2000) << r.err;
        EXPECT_TRUE(contains(r.err, c.says)) << r.err;
    }
}

TEST(HostileBroker, SigtermEndsAWriteToABrokerThatStoppedReading) {
    ScanEnv env;  // the default time-out of a minute never comes into play
    many_files(env, 3000);
    const std::string socket_path = env.dir / "broker.sock";
    TestBroker broker(socket_path);
    RunResult r = env.run({"-W", socket_path, env.dir / "scan"}, [&](pid_t pid) {
        if (!broker.accept()) return;
        // Once the first events wait unread, the scanner soon waits to write.
        while (broker.unread() < 4096) usleep(1000);
        kill(pid, SIGTERM);
    });
    EXPECT_EQ(r.code, 30) << r.out.substr(0, 2000) << r.err;
    EXPECT_TRUE(contains(r.out, "Terminated")) << r.out.substr(0, 2000);
}

TEST(HostileBroker, CommandsAreToldApartByNameWhateverTheirKind) {
    ScanEnv env;
    env.keys["scanner.options"]["Cure"] = "yes";
    env.write_config();
    const std::string file = env.dir / "scan/cure.bin";
    write_file(file, "x" + kCurableSig);
    Recorded rec;
    RunResult r = run_with_broker(env, {file}, rec, [&](TestBroker& b, const ipc::Response& m) {
        if (m.name != "scanner_ask_cure") return;
        ipc::Response answer(ipc::Response::RT_ANSWER, "scanner_ask_cure", "");
        answer.values = {ipc::Value(true), ipc::Value(false)};
        std::string body;
        answer.to_string(body);
        const std::size_t kind = body.find("\"answer\"");
        ASSERT_NE(kind, std::string::npos) << body;
        body.replace(kind, 8, "\"command\"");
        b.send_raw(ipc::frame_header(body.size()) + body);
    });
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_EQ(read_file(file).find(kCurableSig), std::string::npos);
    EXPECT_EQ(rec.names().back(), "scanner_finish");
}

TEST(HostileBroker, FileRemovedOnRequestIsListedButNotActedOn) {
    ScanEnv env;
    const std::string marker = env.dir / "action-ran";
    env.keys["scanner.object"]["OnSuspicion"] = "Exec touch " + marker;
    env.write_config();
    const std::string file = env.dir / "scan/s.bin";
    write_file(file, kSuspiciousSig);
    Recorded rec;
    RunResult r =
        run_with_broker(env, {"-ps" + (env.dir / "suspicious.lst"), file}, rec,
                        [&](TestBroker& b, const ipc::Response& m) {
                            if (m.name == "scanner_ask_cure")
                                b.send_raw(TestBroker::frame(
                                    "scanner_ask_cure", {ipc::Value(false), ipc::Value(true)}));
                        });
    EXPECT_EQ(r.code, 20) << r.out << r.err;
    EXPECT_FALSE(exists(file));
    EXPECT_EQ(read_file(env.dir / "suspicious.lst"), file + "\n");
    EXPECT_FALSE(exists(marker));
}

TEST(HostileBroker, NothingIsAskedAfterAStop) {
    ScanEnv env;
    const std::string warning = env.dir / "scan/a-warning.bin";
    const std::string suspicious = env.dir / "scan/b-suspicious.bin";
    write_file(warning, kWarningSig);
    write_file(suspicious, kSuspiciousSig);
    Recorded rec;
    bool answered = false;
    RunResult r = run_with_broker(
        env, {warning, suspicious}, rec, [&](TestBroker& b, const ipc::Response& m) {
            if (m.name != "scanner_ask_cure" || answered) return;
            answered = true;
            // In one write: the answer, then two commands read one at each of
            // the next two chances (the second file's start and its result),
            // so the stop is read after the second file was checked and
            // before its question.
            b.send_raw(
                TestBroker::frame("scanner_ask_cure", {ipc::Value(false), ipc::Value(false)}) +
                TestBroker::frame("scanner_continue") + TestBroker::frame("scanner_stop"));
        });
    EXPECT_EQ(rec.count("scanner_ask_cure"), 1u);
    EXPECT_EQ(r.code, 21) << r.out << r.err;
    EXPECT_TRUE(exists(suspicious));
    EXPECT_EQ(rec.names().back(), "scanner_finish");
}

}  // namespace
