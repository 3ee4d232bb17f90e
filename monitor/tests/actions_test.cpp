// The actions process against a real forked server on its UNIX socket: the
// configured actions, the result words, signature checks, the stop and the
// peer check.
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "files/proc_stat.h"
#include "monitor/actions_client.h"
#include "monitor/loop_adapters.h"
#include "qivtest/temp_dir.h"
#include "rpc/rpc_worker.h"
#include "sim_device.h"

namespace {

namespace fs = std::filesystem;
using qivtest::exists_nofollow;
using qivtest::read_text;
using qivtest::write_text;

// One record serves both callbacks: an action reply leaves is_signed and flag at 0, a sign reply
// leaves result at 0 and the record at its defaults.
struct Reply {
    std::string path;
    ActionRecord record;
    uint16_t result = 0;
    uint16_t is_signed = 0;
    uint16_t flag = 0;
};

time_t wall_clock() {
    return ::time(nullptr);
}

// Whether the process is gone or only a zombie.
bool ended(pid_t pid) {
    // A dead child that nobody has waited for still has its entry under /proc, with state Z, so a
    // readable entry alone does not prove that it runs.
    qivio::ProcStat stat;
    return !qivio::read_proc_stat(pid, &stat) || stat.state == 'Z';
}

// Leaves "exited-<pid>" in g_exit_folder when a forked copy of the test
// process ends through exit(), which a SIGKILL skips.
pid_t g_test_pid = 0;
// While this is empty, note_exit writes nothing, so other tests leave no marker.
std::string g_exit_folder;
void note_exit() {
    // A forked process inherits the exit handlers, and the test process runs them too at its own
    // end; the pid comparison keeps the latter from leaving a marker.
    if (::getpid() != g_test_pid && !g_exit_folder.empty())
        write_text(g_exit_folder + "/exited-" + std::to_string(::getpid()), "");
}

// Gives up after 6000 naps of 10 ms, at least 60 seconds, so a process that never writes its
// marker fails the test instead of hanging it.
bool wait_for_file(const std::string& path) {
    for (int i = 0; i < 6000; ++i) {
        if (exists_nofollow(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class ActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(RPC_OK, rpc_init());
        ::setenv("TMP", dir_.path().c_str(), 1);
        // Static, so the object outlives the fixture and its address stays valid until TearDown
        // takes it back.
        static const RpcTimeSource shortened{wall_clock, 1, 10};
        rpc_set_time_source(&shortened);
        config_.backuppath = dir_ / "backup";
        log_.set_level(3);
    }
    // Either pointer can be null here: a test may never call start(), or may have released the
    // object itself. Tests that free the client must set client_ to null, or it would be freed
    // twice.
    void TearDown() override {
        if (client_) client_->ops->free(client_);
        if (server_) server_->stop();
        rpc_set_time_source(nullptr);
    }

    // Set config_ before this call, since the forked server works with what it had at the start. A
    // failed ASSERT leaves only this method, not the calling test. Before a second call the test
    // must stop the server and free the client, because client_ is simply overwritten.
    void start() {
        char name[4096];
        ASSERT_TRUE(make_temp_socket_name(name, sizeof name));
        server_ = std::make_unique<Actions_Server>();
        ASSERT_TRUE(server_->start(config_, log_, name));
        RpcContext* context = nullptr;
        ASSERT_EQ(RPC_OK, rpc_context_new(&context));
        ASSERT_EQ(RPC_OK, rpc_context_add_endpoint(context, RPC_TRANSPORT_UNIX, 0, name));
        ActionsReplyFunctions replies;
        replies.action_done = [this](const std::string& p, const ActionRecord& r, uint16_t v) {
            replies_.push_back(Reply{p, r, v, 0, 0});
        };
        replies.sign_done = [this](const std::string& p, uint16_t s, uint16_t f) {
            replies_.push_back(Reply{p, {}, 0, s, f});
        };
        ASSERT_EQ(RPC_OK, actions_client_create(replies, &client_));
        ASSERT_EQ(RPC_OK, client_->ops->add(client_, context));
    }

    // Waits on the client's sockets as the loop does, then lets the client
    // collect what arrived, until one more reply is in.
    Reply wait_reply() {
        // Only replies that arrive after this point count, so call it once per request and before
        // anything else dispatches the client. replies_ keeps growing through a test, also over
        // several start() calls.
        const size_t before = replies_.size();
        for (int round = 0; round < 6000 && replies_.size() == before; ++round) {
            // The descriptors are collected anew in each round, so a socket that the client opens
            // or closes in between is taken into account.
            std::vector<pollfd> fds;
            client_->ops->for_each_fd(client_, &fds, [](void* cookie, pollfd* p) {
                static_cast<std::vector<pollfd>*>(cookie)->push_back(*p);
            });
            ::poll(fds.data(), fds.size(), 10);
            client_->ops->dispatch(client_);
        }
        // Two replies in one dispatch fail here as well as none. After a timeout the returned
        // Reply is all zeros, which would pass for a successful action, so this check is what
        // reports the loss.
        EXPECT_EQ(before + 1, replies_.size());
        return replies_.size() > before ? replies_.back() : Reply{};
    }

    // Records the device and inode that the path has now, without following a link. Call it before
    // the test unlinks or swaps the file, or the record describes the wrong file or none.
    ActionRecord infected(const std::string& path, uint32_t code = 1) {
        ActionRecord r;
        r.code = code;
        r.viruses = "Test.Virus Other.Virus";
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) r.dev = st.st_dev, r.ino = st.st_ino;
        return r;
    }

    // Sends one action and waits for its reply, so no other call may be in flight.
    uint16_t make_action(const std::string& path, const ActionRecord& record) {
        int id = -1;
        EXPECT_EQ(RPC_OK, client_->make_action(client_, path, record, &id));
        EXPECT_GE(id, 0);
        return wait_reply().result;
    }

    std::string log_text() const { return exists_nofollow(log_path_) ? read_text(log_path_) : ""; }

    // Declared first because the initializers below build their paths from it; being destroyed
    // last, it also outlasts the log and the server.
    qivtest::TempDir dir_{"actions"};
    std::string log_path_ = dir_ / "monitor.log";
    MonitorConfig config_{dir_ / "none.conf"};
    QivLog log_{"test", log_path_, 0};
    std::unique_ptr<Actions_Server> server_;
    actions_client_async* client_ = nullptr;
    std::vector<Reply> replies_;
};

// The test never creates the quarantine folder, so the action has to. The file lands there under
// its bare name: home/u/a.exe becomes quarantine/a.exe.
TEST_F(ActionsTest, MoveTakesTheFileIntoTheQuarantineAndLeavesItThere) {
    const std::string quarantine = dir_ / "quarantine";
    config_.oninfected = {"Move", quarantine};
    fs::create_directories(dir_ / "home/u");
    const std::string file = dir_ / "home/u/a.exe";
    write_text(file, "bad");
    start();

    EXPECT_EQ(0, make_action(file, infected(file)));
    const std::string moved = quarantine + "/a.exe";
    EXPECT_FALSE(exists_nofollow(file));
    EXPECT_EQ("bad", read_text(moved));
    EXPECT_NE(std::string::npos, log_text().find("file " + file + " was moved to " + moved));
    EXPECT_EQ(file, replies_.back().path);
    // The record comes back with the reply, the two virus names still in one string.
    EXPECT_EQ("Test.Virus Other.Virus", replies_.back().record.viruses);

    // The file inside the folder stays where it is.
    EXPECT_EQ(0, make_action(moved, infected(moved)));
    EXPECT_EQ("bad", read_text(moved));
}

TEST_F(ActionsTest, MovePathRecreatesTheFoldersBelowTheTarget) {
    const std::string quarantine = dir_ / "q";
    config_.oninfected = {"MovePath", quarantine};
    fs::create_directories(dir_ / "deep/er");
    const std::string file = dir_ / "deep/er/f.exe";
    write_text(file, "bad");
    start();

    EXPECT_EQ(0, make_action(file, infected(file)));
    EXPECT_FALSE(exists_nofollow(file));
    // The whole absolute path is appended to the target, so the file lies below q under all its
    // former folders, where Move would keep only f.exe.
    EXPECT_EQ("bad", read_text(quarantine + "/" + file));
}

TEST_F(ActionsTest, RemoveBacksUpFirst) {
    config_.oninfected = {"Remove", ""};
    const std::string file = dir_ / "r.exe";
    write_text(file, "bad");
    start();

    EXPECT_EQ(0, make_action(file, infected(file)));
    EXPECT_FALSE(exists_nofollow(file));
    // The backup copy also keeps the full original path below the backup folder.
    EXPECT_EQ("bad", read_text(config_.backuppath + "/" + file));
    EXPECT_NE(std::string::npos, log_text().find("file " + file + " was removed"));
}

// The folder and file names hold spaces, quotes, semicolons and a command substitution. Each
// placeholder must reach the shell as one word with these characters untouched.
TEST_F(ActionsTest, ExecKeepsAHostileNameOneLiteralWord) {
    const std::string folder = dir_ / "we ird'\"; touch pwned; x";
    fs::create_directories(folder);
    const std::string file = folder + "/f $(id) 'q\";x.exe";
    write_text(file, "bad");
    const std::string out = dir_ / "out";
    // printf repeats its format for every argument, so each word ends with a bar. Three
    // placeholders must give exactly three bars; a name split at a space would add more.
    config_.oninfected = {"Exec", "printf '%s|' %FULLPATH% %FILENAME% %VIRUSNAME% > '" + out + "'"};
    start();

    EXPECT_EQ(0, make_action(file, infected(file)));
    EXPECT_EQ(folder + "|f $(id) 'q\";x.exe|Test.Virus Other.Virus|", read_text(out));
    EXPECT_FALSE(exists_nofollow(dir_ / "pwned"));
    EXPECT_NE(std::string::npos, log_text().find("the folowing code '"));
}

// The result words and what happens to the file for each kind of request.
TEST_F(ActionsTest, ResultsAndFileStates) {
    struct Case {
        // More than a label: the names "gone" and "swapped for a link" are compared in the loop to
        // choose the setup and the checks, so renaming them there alone would change what the case
        // tests.
        const char* name;
        uint32_t code;
        VRPARAM::Action setting;
        const char* file;  // below the test folder
        uint16_t reply;
        // Not read for "gone" and "swapped for a link", which have their own checks.
        bool file_stays;
        const char* log;  // expected in the log, or empty
    };
    // Reply 0 does not mean that the file was removed: codes 0, 4 and 9, an empty setting and a
    // file already in the backup folder also give 0 and leave it alone. That is why the file's
    // presence is checked separately.
    const Case cases[] = {
        {"clean", 0, {"Remove", ""}, "c0.exe", 0, true, ""},
        {"code 4", 4, {"Remove", ""}, "c4.exe", 0, true, ""},
        {"code 9", 9, {"Remove", ""}, "c9.exe", 0, true, ""},
        {"cure failed", 3, {"Remove", ""}, "c3.exe", 0, false, "was removed"},
        {"lower case", 1, {"remove", ""}, "lc.exe", 0, false, "was removed"},
        {"unknown word",
         1,
         {"Delete", ""},
         "del.exe",
         kActionInvalid,
         true,
         "Error: invalid action Delete"},
        {"nothing set", 1, {"", ""}, "none.exe", 0, true, ""},
        {"gone",
         1,
         {"Remove", ""},
         "gone.exe",
         kActionFileGone,
         true,
         "Cannot perform action on file="},
        {"in backup", 1, {"Remove", ""}, "backup/x.exe", 0, true, ""},
        {"next to backup", 1, {"Remove", ""}, "backup2/x.exe", 0, false, "was removed"},
        {"swapped for a link",
         1,
         {"Remove", ""},
         "swap.exe",
         kActionRefused,
         true,
         "not the file checked"},
    };
    // Gives the first round a server to stop and a client to free, like every later round.
    start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The configuration is read by the actions process: one server per case.
        server_->stop();
        client_->ops->free(client_);
        // If the next start() fails before it makes a client, TearDown finds null and not the
        // freed one.
        client_ = nullptr;
        config_.oninfected = c.setting;
        start();

        const std::string file = dir_ / c.file;
        fs::create_directories(fs::path(file).parent_path());
        write_text(file, "bad");
        // Taken while the original file is still there: after the swap the path leads to a link
        // with another inode, and the record must hold the old one.
        ActionRecord record = infected(file, c.code);
        const std::string other = dir_ / "victim";
        if (std::string(c.name) == "gone") ::unlink(file.c_str());
        if (std::string(c.name) == "swapped for a link") {
            write_text(other, "keep");
            ::unlink(file.c_str());
            fs::create_symlink(other, file);
        }
        EXPECT_EQ(c.reply, make_action(file, record));
        if (std::string(c.name) == "gone") {
            EXPECT_FALSE(exists_nofollow(file));
        } else if (std::string(c.name) == "swapped for a link") {
            // Both the link and its target must survive, which shows that the action was neither
            // done to the link nor carried through it to the victim.
            EXPECT_TRUE(fs::is_symlink(file));
            EXPECT_EQ("keep", read_text(other));
        } else {
            EXPECT_EQ(c.file_stays, exists_nofollow(file));
        }
        if (*c.log) {
            EXPECT_NE(std::string::npos, log_text().find(c.log)) << log_text();
        }
    }
}

TEST_F(ActionsTest, CheckSignTellsSignedFromPlainFiles) {
    const std::string signed_file = std::string(QIV_DEMO_DIR) + "/bases/ovu.vnd";
    ASSERT_TRUE(exists_nofollow(signed_file));
    const std::string plain = dir_.write("plain.bin", "just bytes");
    // The demo bases are signed with the demo key, which stands in for the
    // built-in one here (the actions process inherits it).
    std::string key = read_text(std::string(QIV_DEMO_DIR) + "/trusted.key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // Must come before start(), because the forked process gets a copy of the memory as it is
    // then.
    ASSERT_EQ(0, sign_set_builtin_pubkey(key.c_str()));
    start();
    // Resets the key in the test process only; the running server keeps its own copy.
    sign_set_builtin_pubkey(nullptr);
    for (const auto& [path, expected] :
         std::vector<std::pair<std::string, uint16_t>>{{signed_file, 1}, {plain, 0}}) {
        int id = -1;
        ASSERT_EQ(RPC_OK, client_->check_sign(client_, path, &id));
        const Reply r = wait_reply();
        EXPECT_EQ(path, r.path);
        EXPECT_EQ(expected, r.is_signed);
        EXPECT_EQ(0, r.flag);
    }
}

TEST_F(ActionsTest, ACallWhoseServerDiesEndsWith12) {
    const std::string marker = dir_ / "running";
    // The command never ends, so no regular reply can arrive. Its marker tells that the action is
    // running.
    config_.oninfected = {"Exec", "touch '" + marker + "'; while :; do sleep 1; done"};
    const std::string file = dir_.write("hang.exe", "bad");
    start();
    int id = -1;
    ASSERT_EQ(RPC_OK, client_->make_action(client_, file, infected(file), &id));
    // Killing only after the marker appears makes sure that the call is in progress. The negative
    // pid then addresses the whole process group, so the shell of the command dies along with the
    // server.
    ASSERT_TRUE(wait_for_file(marker));
    ::kill(-server_->process_id(), SIGKILL);
    // The client itself makes up this reply when the connection is lost, and it still names the
    // path of the call.
    const Reply r = wait_reply();
    EXPECT_EQ(kActionNoReply, r.result);
    EXPECT_EQ(file, r.path);

    int sign_id = -1;
    // With the server dead a new call fails at once, so there is no reply to wait for.
    EXPECT_NE(RPC_OK, client_->check_sign(client_, file, &sign_id));
}

// The stop ends the process with its stop signal, or kills it when it does
// not end within the limit, and removes the socket's private folder.
TEST_F(ActionsTest, StopEndsTheProcessAndRemovesItsFolder) {
    // The pid, the folder and the exit handler must all be in place before start() forks, since
    // the server process inherits them.
    g_test_pid = ::getpid();
    g_exit_folder = dir_.path();
    std::atexit(note_exit);
    for (const bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "busy" : "idle");
        const std::string marker = dir_ / ("busy-" + std::to_string(busy));
        // The command ignores the stop signal, so the busy process cannot end.
        config_.oninfected = {"Exec", "trap '' " + std::to_string(SIGRTMIN + 3) + "; touch '" +
                                          marker + "'; while :; do sleep 1; done"};
        start();
        const std::string folder = fs::path(server_->socket_path()).parent_path();
        // owner_all is mode 0700: no one but the owner can enter the folder and reach the socket.
        EXPECT_EQ(fs::perms::owner_all, fs::status(folder).permissions());
        // Kept from before the stop, to look the process up afterwards.
        const pid_t pid = server_->process_id();
        ASSERT_GT(pid, 0);
        if (busy) {
            const std::string file = dir_.write("b.exe", "bad");
            int id = -1;
            ASSERT_EQ(RPC_OK, client_->make_action(client_, file, infected(file), &id));
            // The command sets its trap before it touches the marker, so from here on the stop
            // signal is surely ignored and only the kill can end the process.
            ASSERT_TRUE(wait_for_file(marker));
        }
        client_->ops->free(client_);
        client_ = nullptr;
        server_->stop();
        EXPECT_TRUE(ended(pid));
        // Only the process that obeyed the stop signal went through exit().
        EXPECT_EQ(!busy, exists_nofollow(dir_ / ("exited-" + std::to_string(pid))));
        EXPECT_FALSE(exists_nofollow(folder));
        // The next round starts with a new server, and after the last one TearDown has nothing
        // left to stop.
        server_.reset();
    }
}

TEST_F(ActionsTest, TheProcessAsksTheDeviceForItsExemption) {
    SimDevice sim;
    if (!sim.ok()) GTEST_SKIP() << sim.why();
    // Comes before start(), so that the forked process inherits the environment with the simulated
    // device.
    sim.export_paths();
    start();
    // Read without waiting, so the process must have asked for its exemption by the time start()
    // returns.
    const std::vector<long long> exempt = sim.numbers("exempt");
    ASSERT_EQ(1u, exempt.size());
    EXPECT_EQ(server_->process_id(), exempt[0]);
    ::unsetenv("QIV_MONITOR_DEVICE");
}

// Runs one "Check_Sign" call as the user nobody (needs root); 0 when the
// call was refused, 1 when it was answered.
int call_as_nobody(const std::string& socket) {
    // Works in a child because a process that gave up root cannot take it back. The child leaves
    // through _exit, which skips the exit handlers and test cleanup it inherited. Besides 0 and 1
    // the result can be 2, when the change of user failed, and 3, when the child died from a
    // signal.
    const pid_t child = ::fork();
    if (child == 0) {
        // Groups go first and the user last: once setuid has dropped root, the other two calls
        // would no longer be permitted.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        RpcSocketArgs args{const_cast<char*>(socket.c_str()), 0};
        RpcHandle* h = nullptr;
        const RpcTransportOps* ops = rpc_transport_ops(RPC_TRANSPORT_UNIX);
        // A failure at any stage from here to the receive counts as a refusal, since the folder's
        // permissions stop the caller earlier than the peer check does.
        if (ops->create(&h, &args) != RPC_OK) ::_exit(0);
        if (ops->connect(h) != RPC_OK) ::_exit(0);
        RpcBuffer* body = rpc_buffer_new();
        rpc_encoder(h)->put_string(body, "/etc/hostname");
        pid_t server = 0;
        const uint32_t service = rpc_hash_name(kActionsService);
        uint32_t method = rpc_hash_name(kCheckSignMethod);
        if (rpc_call(h, service, method, body, &server) != RPC_OK) ::_exit(0);
        // rpc_receive writes through its pointers, so it gets a copy of the constant service id.
        uint32_t s = service;
        RpcBuffer* reply = nullptr;
        ::_exit(rpc_receive(h, &s, &method, &reply) == RPC_OK ? 1 : 0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
}

TEST_F(ActionsTest, OnlyRootMayCall) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to nobody";
    start();
    const std::string folder = fs::path(server_->socket_path()).parent_path();
    // The private folder keeps others out; opened up, the peer check does.
    EXPECT_EQ(0, call_as_nobody(server_->socket_path()));
    ::chmod(dir_.path().c_str(), 0711);
    ::chmod(folder.c_str(), 0711);
    ::chmod(server_->socket_path().c_str(), 0777);
    // Mode 0711 lets others pass through both folders and 0777 lets them connect to the socket, so
    // only the server's check of the peer is left to refuse this call.
    EXPECT_EQ(0, call_as_nobody(server_->socket_path()));
    // Root itself is answered.
    int id = -1;
    // Shows that the refusals above did not stop the server from working.
    ASSERT_EQ(RPC_OK, client_->check_sign(client_, dir_.write("p", "x"), &id));
    EXPECT_EQ(0, wait_reply().flag);
}

// The monitor's loop drives the client: the replies of two calls in flight
// arrive through the actions worker's after-poll pass.
struct LoopDriver {
    std::shared_ptr<FdWorker<actions_client_async>> worker;
    void before_poll() { worker->before_poll(); }
    void after_poll() { worker->after_poll(); }
    bool on_timer(int) { return true; }
};

TEST_F(ActionsTest, TheLoopCollectsTheReplies) {
    config_.oninfected = {"Remove", ""};
    const std::string file = dir_.write("l.exe", "bad");
    start();
    auto loop = std::make_shared<Net::Manager>();
    // The loop gets the driver's address as a plain number and does not keep it alive, so the
    // driver must stay in scope for as long as the loop runs.
    LoopDriver driver{std::make_shared<FdWorker<actions_client_async>>(client_, loop)};
    auto events = loop->events().lock();
    const auto arg = reinterpret_cast<Net::Events::Arg>(&driver);
    events->AddCallback(std::make_shared<PollCallback<LoopDriver>>(), arg);
    // A timer bounds each wait, so a lost reply fails instead of hanging.
    events->AddEvent(std::make_shared<Event<LoopDriver>>(), 1, arg);

    // Both calls are sent before the loop runs for the first time; their ids are not needed, so
    // the second overwrites the first.
    int id = -1;
    ASSERT_EQ(RPC_OK, client_->make_action(client_, file, infected(file), &id));
    ASSERT_EQ(RPC_OK, client_->check_sign(client_, file, &id));
    for (int i = 0; i < 600 && replies_.size() < 2; ++i) loop->run(true);
    ASSERT_EQ(2u, replies_.size());
    // The replies may come in either order: both name the same file, and the fields that a reply
    // does not carry are 0, so the same checks fit both.
    for (const Reply& r : replies_) {
        EXPECT_EQ(file, r.path);
        EXPECT_EQ(0, r.result);
        EXPECT_EQ(0, r.flag);
    }
    EXPECT_FALSE(exists_nofollow(file));
}

// The folder "missing" does not exist, so no socket can be made in it. A failed start must leave
// the process id at 0 and still allow stop().
TEST_F(ActionsTest, AStartThatCannotListenFails) {
    Actions_Server server;
    EXPECT_FALSE(server.start(config_, log_, dir_ / "missing/actions"));
    EXPECT_EQ(0, server.process_id());
    server.stop();
}

// A common prefix is not enough: "/var/backup2/x.exe" begins with "/var/backup", but the next
// character is "2" and not a slash. The folder itself counts as below, a trailing slash changes
// nothing, and "/" contains every absolute path.
TEST(ActionsPaths, BelowTheBackupFolderOnWholeComponents) {
    struct Case {
        const char* path;
        const char* folder;
        bool below;
    };
    for (const Case& c :
         {Case{"/var/backup/x.exe", "/var/backup", true},
          Case{"/var/backup/x.exe", "/var/backup/", true}, Case{"/var/backup", "/var/backup", true},
          Case{"/var/backup2/x.exe", "/var/backup", false}, Case{"/var/back", "/var/backup", false},
          Case{"/home/x", "/", true}}) {
        EXPECT_EQ(c.below, path_is_below(c.path, c.folder)) << c.path << " in " << c.folder;
    }
}

}  // namespace
