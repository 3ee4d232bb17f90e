// qivscanner started with "-W" against a broker of the test's own: a UNIX
// listener that speaks the framed protocol through the IPC library.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>

#include "ipc/helper.h"
#include "ipc/response.h"
#include "log/qivlog.h"
#include "net/local_socket.h"
#include "scanner/console.h"
#include "scanner/stop_flags.h"
#include "scanner/tests/standin_engine.h"
#include "scanner/tests/test_broker.h"
#include "scanner/tests/test_env.h"

using namespace scantest;

namespace {

// One infected and one clean file are enough to see both outcomes in a single run, which exits
// with 25 because of the infected one. The type checks matter as much as the values: a broker
// reading a field as another type would fail on it.
TEST(ScannerBroker, EventsCarryTheRightValueTypes) {
    ScanEnv env;
    write_file(env.dir / "scan/a-eicar.com", kEicar);
    write_file(env.dir / "scan/clean.txt", "12345");
    Recorded rec;
    int beats = 0;
    RunResult r = run_with_broker(env, {env.dir / "scan"}, rec, {}, &beats);
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    // An ASSERT leaves the test at once, which protects the front() and back() calls that follow;
    // the EXPECT checks let the test go on.
    ASSERT_FALSE(rec.events.empty());
    EXPECT_EQ(rec.events.front().name, "scanner_start");
    EXPECT_EQ(rec.events.back().name, "scanner_finish");
    EXPECT_TRUE(rec.events.back().values.empty());
    EXPECT_GE(beats, 1);

    const ipc::Value& start = rec.events.front().values.at(0);
    EXPECT_TRUE(start["dirs"].is_type(ipc::Value::VT_INT));
    EXPECT_EQ(static_cast<int>(start["files"]), 2);
    EXPECT_TRUE(start["total_size"].is_type(ipc::Value::VT_INT64));
    // The total is the sum of both files' sizes: the test signature's length plus the 5 bytes of
    // "12345".
    EXPECT_EQ(static_cast<long long>(start["total_size"]),
              static_cast<long long>(kEicar.size() + 5));

    EXPECT_EQ(rec.count("scanner_scan_file"), 2u);
    EXPECT_EQ(rec.count("scanner_scan_done"), 2u);
    // The two files may be walked in either order, so each event is matched by the name it carries
    // and not by its position.
    for (std::size_t i = 0; i < 2; ++i) {
        const ipc::Value& f = rec.find("scanner_scan_file", i)->values.at(0);
        EXPECT_TRUE(f["t"].is_type(ipc::Value::VT_TIMET));
        EXPECT_TRUE(f["file"].is_type(ipc::Value::VT_STRING));
        EXPECT_TRUE(f["size"].is_type(ipc::Value::VT_INT64));
        // The walk takes each file's status by name for the broker's size.
        const bool eicar = f["file"].as_string() == env.dir / "scan/a-eicar.com";
        EXPECT_EQ(static_cast<long long>(f["size"]),
                  static_cast<long long>(eicar ? kEicar.size() : 5));
        const ipc::Value& d = rec.find("scanner_scan_done", i)->values.at(0);
        EXPECT_TRUE(d["t"].is_type(ipc::Value::VT_TIMET));
        const std::string file = d["file"].as_string();
        EXPECT_EQ(static_cast<int>(d["res"]), file == env.dir / "scan/a-eicar.com" ? 4 : 0) << file;
    }
    const ipc::Response* progress = rec.find("scanner_progress");
    // Stops before the pointer is used if no progress event came.
    ASSERT_NE(progress, nullptr);
    const ipc::Value& p = progress->values.at(0);
    EXPECT_TRUE(p["t"].is_type(ipc::Value::VT_TIMET));
    EXPECT_EQ(p["object"].as_string(), env.dir / "scan/a-eicar.com");
    EXPECT_EQ(static_cast<int>(p["type"]), 2);
    EXPECT_EQ(static_cast<int>(p["res"]), 4);
    EXPECT_EQ(p["virus"].as_string(), "EICAR-Test-File");
}

// Runs the same scan with both answers. The first value of the reply permits the cure and the
// second stays false. Each pass needs its own environment, because a granted cure changes the
// file.
TEST(ScannerBroker, CureQuestionWaitsForTheAnswerEvenWhenSplit) {
    for (bool cure : {false, true}) {
        ScanEnv env;
        env.keys["scanner.options"]["Cure"] = "yes";
        env.write_config();
        const std::string file = env.dir / "scan/cure.bin";
        write_file(file, "x" + kCurableSig);
        Recorded rec;
        RunResult r = run_with_broker(env, {file}, rec, [&](TestBroker& b, const ipc::Response& m) {
            if (m.name != "scanner_ask_cure") return;
            // Sent in two pieces: the scanner must put them together.
            const std::string frame =
                TestBroker::frame("scanner_ask_cure", {ipc::Value(cure), ipc::Value(false)});
            // Seven bytes are less than the whole frame, so a scanner that took one read for one
            // message would see a broken answer.
            b.send_raw(frame.substr(0, 7));
            b.send_raw(frame.substr(7));
        });
        EXPECT_EQ(rec.count("scanner_ask_cure"), 1u);
        EXPECT_EQ(r.code, cure ? 5 : 25) << r.out << r.err;
        // Compares two truth values: the signature must be gone exactly when the cure was granted.
        EXPECT_EQ(read_file(file).find(kCurableSig) == std::string::npos, cure);
        EXPECT_EQ(rec.names().back(), "scanner_finish");
    }
}

// The broker grants the cure of the first file, pauses the scanner and then sends a stop where a
// continue would be expected. The scanner must leave the pause, start no further file and still
// close with its finish event.
TEST(ScannerBroker, PauseIsObeyedAndStopWhilePausedEndsTheScan) {
    ScanEnv env;
    env.keys["scanner.options"]["Cure"] = "yes";
    env.write_config();
    const std::string first = env.dir / "scan/1.bin";
    write_file(first, kCurableSig);
    write_file(env.dir / "scan/2.txt", "clean");
    write_file(env.dir / "scan/3.txt", "clean");
    Recorded rec;
    RunResult r =
        run_with_broker(env, {"-j10", first, env.dir / "scan/2.txt", env.dir / "scan/3.txt"}, rec,
                        [&](TestBroker& b, const ipc::Response& m) {
                            if (m.name != "scanner_ask_cure") return;
                            // The answer and a pause in one write: the pause is
                            // then waiting before the scanner's next event.
                            b.send_raw(TestBroker::frame("scanner_ask_cure",
                                                         {ipc::Value(true), ipc::Value(false)}) +
                                       TestBroker::frame("scanner_pause"));
                            // Sent after the pause, so it is the next message the paused scanner
                            // reads.
                            b.send_raw(TestBroker::frame("scanner_stop"));
                        });
    // The stop does not change the exit code: 5 is also what a granted cure gives without a pause.
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_EQ(rec.count("scanner_scan_file"), 1u);
    EXPECT_EQ(rec.names().back(), "scanner_finish");
    const std::string report = env.report();
    // The texts, spelling included, must match what the scanner writes to its report.
    EXPECT_TRUE(contains(report, "pause command recieved")) << report;
    EXPECT_TRUE(contains(report, "wait for continue command")) << report;
    EXPECT_TRUE(contains(report, "stop command recieved")) << report;
}

TEST(ScannerBroker, ProtocolFaultsEndTheRunWith30) {
    // A reply holds the raw bytes sent in answer to the cure question; a reason is a part of the
    // message expected both on standard error and in the scanner_error event.
    struct Case {
        std::string reply;
        std::string reason;
    };
    // In order: an answer with one value instead of two, an answer sent while a continue is due,
    // integers in place of booleans, an unknown message name, and bytes rejected as a protocol
    // error.
    const Case cases[] = {
        {TestBroker::frame("scanner_ask_cure", {ipc::Value(true)}),
         "Invalid scanner_ask_cure response size"},
        {TestBroker::frame("scanner_pause") +
             TestBroker::frame("scanner_ask_cure", {ipc::Value(true), ipc::Value(false)}),
         "Expected to recieve continue command"},
        {TestBroker::frame("scanner_ask_cure", {ipc::Value(1), ipc::Value(0)}), "Bad typecast"},
        {TestBroker::frame("scanner_dance"), "Unknown response scanner_dance"},
        {"0         ", "Middleware  protocol error"},
    };
    for (const Case& c : cases) {
        ScanEnv env;
        env.keys["scanner.options"]["Cure"] = "yes";
        env.write_config();
        const std::string file = env.dir / "scan/cure.bin";
        write_file(file, kCurableSig);
        Recorded rec;
        RunResult r = run_with_broker(env, {file}, rec, [&](TestBroker& b, const ipc::Response& m) {
            if (m.name == "scanner_ask_cure") b.send_raw(c.reply);
        });
        EXPECT_EQ(r.code, 30) << c.reason << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
        const ipc::Response* error = rec.find("scanner_error");
        ASSERT_NE(error, nullptr) << c.reason;
        EXPECT_TRUE(contains(error->values.at(0).as_string(), c.reason));
        // A protocol fault ends the run with scanner_error and no finish event, unlike a SIGTERM,
        // where both are sent.
        EXPECT_EQ(rec.count("scanner_finish"), 0u);
        EXPECT_NE(read_file(file).find(kCurableSig), std::string::npos)
            << "cured without an answer";
    }
}

// The answer refuses the cure and sets the second value, which asks for removal. The outcome must
// show in three places: the file is gone, the exit code is 20 and the done event carries 1024.
TEST(ScannerBroker, SuspiciousFileRemovedOnRequestIsReportedRemoved) {
    ScanEnv env;
    const std::string file = env.dir / "scan/s.bin";
    write_file(file, kSuspiciousSig);
    Recorded rec;
    RunResult r = run_with_broker(env, {file}, rec, [&](TestBroker& b, const ipc::Response& m) {
        if (m.name == "scanner_ask_cure")
            b.send_raw(
                TestBroker::frame("scanner_ask_cure", {ipc::Value(false), ipc::Value(true)}));
    });
    EXPECT_EQ(r.code, 20) << r.err;
    EXPECT_FALSE(exists(file));
    const ipc::Response* done = rec.find("scanner_scan_done");
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(static_cast<int>(done->values.at(0)["res"]), 1024);
}

// The broker never answers, so only the signal can end the wait. The handlers are installed
// without SA_RESTART, which lets a blocked call return and the stop flag be seen.
TEST(ScannerBroker, SigtermWhileWaitingForTheCureAnswerEndsWith30) {
    ScanEnv env;
    env.keys["scanner.options"]["Cure"] = "yes";
    env.write_config();
    const std::string file = env.dir / "scan/cure.bin";
    write_file(file, kCurableSig);
    Recorded rec;
    // Filled in through the pointer passed to run_with_broker. It must hold the child's id before
    // the callback runs, since kill with -1 signals every process the user may signal.
    pid_t pid = -1;
    RunResult r = run_with_broker(
        env, {file}, rec,
        [&](TestBroker&, const ipc::Response& m) {
            if (m.name == "scanner_ask_cure") kill(pid, SIGTERM);
        },
        nullptr, &pid);
    EXPECT_EQ(r.code, 30) << r.err;
    EXPECT_TRUE(contains(r.out, "Terminated")) << r.out;
    auto names = rec.names();
    // Guards the index names.size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "scanner_finish");
    EXPECT_EQ(names.back(), "scanner_error");
    EXPECT_EQ(rec.events.back().values.at(0).as_string(), "Qivscanner is terminated by SIGTERM");
    EXPECT_NE(read_file(file).find(kCurableSig), std::string::npos);
}

// Stands in for the real timer and only records the calls. It never sets beat_due, so no beat can
// come from time passing and the count of beats does not depend on the machine's speed.
class ManualTimer : public BeatTimer {
public:
    void arm(unsigned seconds) override { armed.push_back(seconds); }
    void cancel() override { ++cancelled; }
    std::vector<unsigned> armed;
    int cancelled = 0;
};

// Runs the scanner inside the test process, where a timer can be passed in, instead of starting
// the program.
TEST(ScannerBroker, BeatsComeWithTheTimerNotWithEveryEngineCallback) {
    ScanEnv env;
    // Files of several read chunks: the engine yields many times per file.
    for (int i = 0; i < 3; ++i)
        write_file(env.dir / ("scan/f" + std::to_string(i)), std::string(200 * 1024, 'x'));
    const std::string socket_path = env.dir / "b.sock";
    // The listener has to exist before init() connects to it. The connection then waits in the
    // listener's queue, which is why accept() can follow init() on the same thread.
    TestBroker broker(socket_path);
    std::ostringstream err;
    auto config = loadScannerConfig({env.dir / "main.conf"}, err);
    config->broker_address = socket_path;
    config->quiet = true;
    config->path_args = {env.dir / "scan"};
    SmartPtr<QivLog> log(new QivLog("qivscanner", env.dir / "r.log", 0));
    auto timer = std::make_shared<ManualTimer>();
    // The flag is global to the process, so a value left by an earlier test would end this walk
    // early.
    stop_requested = 0;
    int code = -1;
    {
        // The inner scope destroys the scanner while the config and log it was given by raw
        // pointer still exist. The timer is shared, so its records can be read afterwards.
        QivScanner_console scanner([] { return std::make_unique<StandInEngine>(); }, nullptr,
                                   timer);
        scanner.init(config.get(), log.get(), nullptr, nullptr);
        ASSERT_TRUE(broker.accept());
        // The events of so short a run fit in the socket's buffer.
        code = scanner.run();
    }
    EXPECT_EQ(code, 0);
    std::vector<std::string> names;
    // Ends at the finish event, or earlier if no further message can be read, in which case the
    // counts below fail.
    while (auto m = broker.next()) {
        names.push_back(m->name);
        if (m->name == "scanner_finish") break;
    }
    // One beat at the first callback of each file, none while the timer runs.
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("scanner_beat")), 3);
    // Armed for 2 seconds once per file, matching the three beats, whereas cancel() comes once for
    // the whole run.
    EXPECT_EQ(timer->armed, (std::vector<unsigned>{2, 2, 2}));
    EXPECT_EQ(timer->cancelled, 1);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "scanner_start");
    EXPECT_EQ(names[1], "scanner_scan_file") << "no beat before the first file";
}

// Nothing listens on that path, so the run must fail with 30. Only the fixed part of the message
// up to the separator is checked, as the system's reason follows it.
TEST(ScannerBroker, AbsentBrokerExits30) {
    ScanEnv env;
    RunResult r = env.run({"-W", env.dir / "nobody.sock", env.dir / "scan"});
    EXPECT_EQ(r.code, 30);
    EXPECT_TRUE(
        contains(r.err, "Cannot connect to middleware at " + (env.dir / "nobody.sock") + " : "))
        << r.err;
}

}  // namespace
