// The dispatcher's routing and bookkeeping in the process itself, for what no
// peer can reach yet (scanners arrive with the scanner runs): binding a
// scanner by its task's wanted state, messages about a task, the cure
// question sent again to a console that comes back, the console queue's
// bound, and temporary files removed once only.
#include <stdlib.h>

#include <string>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "ipc/response.h"
#include "middleware/my_dispatcher.h"

namespace {

class FakeConnection : public mw::WriteSocket {
public:
    int pollEvents() override { return 0; }
    std::string written() const { return output.str(); }
};

// The messages framed in `text`, in order.
std::vector<ipc::Response> frames(std::string text) {
    std::vector<ipc::Response> out;
    while (text.size() >= 10) {
        const std::size_t n = std::stoul(text.substr(0, 10));
        out.emplace_back(text.substr(10, n));
        text.erase(0, 10 + n);
    }
    return out;
}

ipc::Response take(mw::MyDispatcher& d, int uid) {
    std::string frame;
    d.takeQueuedMessage(uid, frame);
    std::vector<ipc::Response> m = frames(frame);
    return m.empty() ? ipc::Response(ipc::Response::RT_EVENT, "<none>", "") : m.front();
}

TEST(MwDispatcherTest, RoutingAndBookkeeping) {
    mwtest::BrokerEnv env;
    env.keys["middleware.options"]["ConsoleQueueLimit"] = "3";
    env.write();
    env.use_in_process();
    mw::MyDispatcher& d = mw::MyDispatcher::instance();
    const int uid = 1000;
    FakeConnection c1, c2, c3, s1, s2, x;
    ASSERT_TRUE(d.attachGuiClient(uid, &c1));
    EXPECT_FALSE(d.attachGuiClient(uid, &c2));

    // Scanners: unknown, told to pause, refused for a stopped task.
    EXPECT_EQ(d.attachScanner(4242, &x), -1);
    mw::ODSInfoPtr paused, stopped;
    ASSERT_TRUE(d.findClientOdsTask(uid, d.addOdsTask({}, uid, 100, true), paused));
    ASSERT_TRUE(d.findClientOdsTask(uid, d.addOdsTask({}, uid, 100, true), stopped));
    EXPECT_EQ(stopped->id, 1);
    paused->status = mw::Starting;
    paused->wanted_state = mw::WantPause;
    paused->pid = 4242;
    stopped->status = mw::Starting;
    stopped->wanted_state = mw::WantStop;
    stopped->pid = 4243;
    d.tasksByPid[4242] = paused;
    d.tasksByPid[4243] = stopped;
    EXPECT_EQ(d.attachScanner(4242, &s1), 0);
    EXPECT_EQ(paused->status, mw::Paused);
    EXPECT_EQ(paused->connection, &s1);
    ASSERT_EQ(frames(s1.written()).size(), 1u);
    EXPECT_EQ(frames(s1.written())[0].name, "scanner_pause");
    EXPECT_EQ(d.attachScanner(4243, &s2), 1);
    EXPECT_EQ(stopped->status, mw::Stopped);
    EXPECT_EQ(d.tasksByPid.count(4243), 0u);
    ASSERT_EQ(d.childrenAwaitingExit.size(), 1u);
    EXPECT_EQ(d.childrenAwaitingExit.front().pid, 4243);

    // A message about a task carries its own values, the task id and the
    // percentage.
    ipc::Response progress(ipc::Response::RT_EVENT, "scanner_progress", "");
    progress.values.emplace_back("f");
    d.forwardToTaskOwner(*paused, progress);
    paused->total_files = 4;
    paused->scanned_files = 1;
    d.forwardToTaskOwner(*paused, progress);
    for (double percent : {0.0, 25.0}) {
        const ipc::Response m = take(d, uid);
        ASSERT_EQ(m.values.size(), 3u);
        EXPECT_EQ(m.values[0], ipc::Value("f"));
        EXPECT_EQ(m.values[1], ipc::Value(0));
        EXPECT_EQ(m.values[2], ipc::Value(percent));
    }
    EXPECT_EQ(take(d, uid).name, "<none>");

    // The console goes: its queue with it; the cure question comes again.
    paused->status = mw::Asking;
    paused->ask_event.values = {ipc::Value("/srv/x")};
    d.broadcastEvent(ipc::Response(ipc::Response::RT_EVENT, "lost", ""));
    d.onSocketClosed(&c1, 1, uid, 100);
    EXPECT_FALSE(d.clients[uid].connected);
    d.broadcastEvent(ipc::Response(ipc::Response::RT_EVENT, "nobody", ""));
    ASSERT_TRUE(d.attachGuiClient(uid, &c3));
    const ipc::Response again = take(d, uid);
    EXPECT_EQ(again.name, "scanner_ask_cure");
    ASSERT_EQ(again.values.size(), 3u);
    EXPECT_EQ(again.values[1], ipc::Value(0));
    EXPECT_EQ(take(d, uid).name, "<none>");

    // Past the bound the console is let go as if it had closed.
    for (int i = 0; i < 4; ++i) d.queueEventForClient(uid, progress);
    EXPECT_TRUE(c3.writeFailed);
    EXPECT_FALSE(d.clients[uid].connected);
    EXPECT_TRUE(d.clients[uid].queue.empty());
    EXPECT_EQ(d.kindOf(&c3), -1);
    EXPECT_TRUE(d.attachGuiClient(uid, &c2));

    // Temporary files: each recorded path is removed once; a path removed
    // with its task and made again by someone else stays.
    const std::string a = env.dir.file("a.tmp"), b = env.dir.file("b.tmp");
    qivtest::write_text(a, "a");
    qivtest::write_text(b, "b");
    d.addTempFile(a);
    d.addTempFile(b);
    paused->temp_files = {a};
    paused->removeTempFiles();
    EXPECT_FALSE(qivtest::exists_nofollow(a));
    qivtest::write_text(a, "someone else's");
    d.removeTempFiles();
    EXPECT_TRUE(qivtest::exists_nofollow(a));
    EXPECT_FALSE(qivtest::exists_nofollow(b));
}

}  // namespace
