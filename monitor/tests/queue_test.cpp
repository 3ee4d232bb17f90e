/*
 * Drives the Queue base class through a subclass that turns its virtual calls into lines of text,
 * so a test can compare the exact sequence of checks, answers, reports and actions. A Fixture
 * holds a temporary folder, a log in it and the queue; tests feed requests in, play the checker
 * themselves by calling check_done, action_done or sign_done, then read the lines with take().
 * Adding a request may start a check at once, but ending one does not start the next waiting file:
 * that takes a call to schedule(). Check ids follow the order of the starts, so an id in an
 * expected line also tells which start it was.
 */
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/device_record.h"
#include "monitor/monitor_error.h"
#include "monitor/queue.h"
#include "qivtest/temp_dir.h"

namespace {

// Records every call of the queue's operations as one line of text and
// completes nothing by itself: the test calls check_done, action_done and
// sign_done when it wants. Check ids count up from 0.
class RecordingQueue : public Queue {
public:
    using Queue::Queue;

    // Grows until take() empties it. Tests mostly compare the whole list, so an extra call fails
    // them just as a missing or misplaced one does.
    std::vector<std::string> calls;
    // The answer check_needed gives for each path and operation. With false the queue answers the
    // request 0 without starting a check.
    bool needed = true;
    int action_for = -1;  // result code that needs an action
    std::uint16_t next_id = 0;

    // The line is written before the answer is given, so "needed" appears even for requests that
    // turn out to need no check.
    bool check_needed(const std::string& path, int op, const struct stat*) override {
        calls.push_back("needed " + path + " " + std::to_string(op));
        return needed;
    }
    // Leaves no line in calls, so expected lists never mention that the queue asked.
    bool action_needed(const CheckResult& r) override { return r.code == action_for; }
    // The id goes back to the queue through the reference, and the queue hands it to cancel_check
    // later: that is how "cancel <path> 0" can be matched to "check <path> 0". The time argument
    // is left as the caller set it.
    void start_check(const std::string& path, std::uint16_t& id, std::time_t&) override {
        id = next_id++;
        calls.push_back("check " + path + " " + std::to_string(id));
    }
    void cancel_check(const std::string& path, std::uint16_t id) override {
        calls.push_back("cancel " + path + " " + std::to_string(id));
    }
    void start_sign_check(const std::string& path) override { calls.push_back("sign " + path); }
    void send_sign_answer(std::uint16_t id, int answer) override {
        calls.push_back("sign-answer " + std::to_string(id) + " " + std::to_string(answer));
    }
    void send_file_answer(const FileRequest& r, int verdict) override {
        calls.push_back("answer " + std::to_string(r.queue_id) + " " + std::to_string(verdict));
    }
    void start_action(const std::string& path, const CheckResult& r) override {
        calls.push_back("action " + path + " " + std::to_string(r.code));
    }
    // Writes the raw result code, while send_file_answer writes the verdict made from it. Code 2
    // thus shows as "answer 1 0" followed by "report <path> 1 2".
    void report_result(const std::string& path, const FileRequest& r,
                       const CheckResult& res) override {
        calls.push_back("report " + path + " " + std::to_string(r.queue_id) + " " +
                        std::to_string(res.code));
    }

    // The calls since the last take, emptied.
    std::vector<std::string> take() {
        // The swap leaves calls empty, so the next take() holds only what happened in between.
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
};

using Calls = std::vector<std::string>;

// The order of the members matters: dir is constructed before the log is opened inside it, and it
// is destroyed last, after the queue and the log pointers.
struct Fixture {
    qivtest::TempDir dir;
    SmartPtr<QivLog> log;
    SmartPtr<RecordingQueue> queue;

    // The default limit of 0 means that any number of checks may run at once; a test that needs a
    // waiting file passes a limit such as 1.
    explicit Fixture(int limit = 0, std::uint32_t cache = 100, int hash_type = 0) {
        log = new QivLog("qivmonitor", dir / "log", 0);
        log->set_level(9);
        queue = new RecordingQueue(log, limit, cache, hash_type);
    }
    // A real file in the test's folder.
    std::string file(const std::string& name, const std::string& text = "data") {
        // The file must really exist, because cache lookups compare the identity that
        // FileIdentity::of_path reads from the path. Tests pass texts of different length to get
        // files that differ in size too.
        qivtest::write_text(dir / name, text);
        return dir / name;
    }
    // Only the id, the path and the operation vary. The id is what comes back in the "answer" and
    // "report" lines, so each test gives its requests distinct ids.
    void request(std::uint16_t id, const std::string& path, int op = qivdev::kOpen) {
        FileRequest r;
        r.uid = 1000;
        r.pid = 42;
        r.queue_id = id;
        r.op = static_cast<std::uint8_t>(op);
        queue->add_file_request(r, path);
    }
    // Returns the whole log since the fixture was made, not just the part since the last call.
    std::string log_text() { return qivtest::read_text(dir / "log"); }
};

CheckResult result(int code) {
    CheckResult r;
    r.code = code;
    return r;
}

TEST(Queue, ConstructionLimitsAndHashType) {
    Fixture f;
    struct Case {
        std::uint32_t size;
        int type;
        bool fails;
        int hash_type;
    };
    // 2000000 is the largest size accepted and one more throws. Size 0 is valid and turns the
    // cache off. Hash type 1 is kept, while the unknown type 5 falls back to 0.
    const Case cases[] = {
        {2000000, 0, false, 0}, {2000001, 0, true, 0}, {0, 1, false, 1}, {10, 5, false, 0}};
    for (const Case& c : cases) {
        if (c.fails) {
            // Written out instead of EXPECT_THROW because both the code and the text of the error
            // are compared. ADD_FAILURE is reached only if the constructor did not throw.
            try {
                RecordingQueue q(f.log, 1, c.size, c.type);
                ADD_FAILURE() << "size " << c.size << " accepted";
            } catch (const MonitorError& e) {
                EXPECT_EQ(e.code(), 5);
                EXPECT_STREQ(e.what(), "The maximal allowed size for file_cache_size is 2000000");
            }
            continue;
        }
        SmartPtr<RecordingQueue> q(new RecordingQueue(f.log, 1, c.size, c.type));
        EXPECT_EQ(q->hash_type(), c.hash_type);
        EXPECT_EQ(q->cache().is_enabled(), c.size != 0);
    }
    EXPECT_THROW(RecordingQueue(nullptr, 1, 10, 0), std::runtime_error);
}

// Codes 1, 3, 5 and 6 give verdict 1; the others in the range give 0, including -1 and 11 at its
// ends.
TEST(Queue, VerdictOfResultCodes) {
    for (int code = -1; code <= 11; ++code) {
        const bool deny = code == 1 || code == 3 || code == 5 || code == 6;
        EXPECT_EQ(verdict_of(code), deny ? 1 : 0) << code;
    }
}

// Requests answered at once, and what they do to a cached path.
TEST(Queue, RequestsAnsweredAtOnce) {
    // In calls, P stands for the path, which is known only once the fixture has made its folder.
    struct Case {
        int op;
        bool needed;
        Calls calls;
        bool cached_after;
    };
    // Unlink and rename are answered without asking check_needed, and they drop the cached entry.
    // Open and exec that need no check keep it, but close drops it even then.
    const Case cases[] = {
        {qivdev::kUnlink, true, {"answer 9 0"}, false},
        {qivdev::kRename, true, {"answer 9 0"}, false},
        {qivdev::kOpen, false, {"needed P 0", "answer 9 0"}, true},
        {qivdev::kClose, false, {"needed P 1", "answer 9 0"}, false},
        {qivdev::kExec, false, {"needed P 2", "answer 9 0"}, true},
    };
    for (const Case& c : cases) {
        Fixture f;
        const std::string path = f.file("a");
        const FileIdentity id = FileIdentity::of_path(path);
        // Puts an entry in the cache first, so that a failed lookup afterwards proves the request
        // removed it.
        f.queue->cache().insert(nullptr, path, id, result(0));
        f.queue->needed = c.needed;
        f.request(9, path, c.op);
        Calls expected;
        for (std::string s : c.calls) {
            // Finds the space before P and replaces the one character after it: in "needed P 0"
            // the space is at 6 and P at 7. Lines such as "answer 9 0" have no P and stay as they
            // are.
            if (auto at = s.find(" P "); at != std::string::npos) s.replace(at + 1, 1, path);
            expected.push_back(s);
        }
        EXPECT_EQ(f.queue->take(), expected) << c.op;
        EXPECT_EQ(f.queue->cache().lookup(path, id) != nullptr, c.cached_after) << c.op;
        if (!c.needed) {
            EXPECT_NE(f.log_text().find("File " + path + " op=" + qivdev::operation_name(c.op) +
                                        " has not been added to the check queue(checking is "
                                        "not needed)"),
                      std::string::npos);
        }
    }
}

// The second request asks check_needed for its own operation but starts no second check. One
// check_done then answers both, in order of arrival, and each request gets its own report.
TEST(Queue, RequestsForOneFileShareOneCheck) {
    Fixture f;
    const std::string a = f.file("a");
    f.request(1, a);
    f.request(2, a, qivdev::kExec);
    EXPECT_EQ(f.queue->take(),
              (Calls{"needed " + a + " 0", "check " + a + " 0", "needed " + a + " 2"}));
    f.queue->check_done(a, result(1), false);
    EXPECT_EQ(f.queue->take(),
              (Calls{"answer 1 1", "report " + a + " 1 1", "answer 2 1", "report " + a + " 2 1"}));
    // Starting from -1, the sum can be 0 only if count() really wrote to the variables.
    int checking = -1, waiting = -1;
    f.queue->count(checking, waiting);
    EXPECT_EQ(checking + waiting, 0);
    // The result was cached: the next open of the same file is answered at once.
    f.request(3, a);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + a + " 0", "answer 3 1", "report " + a + " 3 1"}));
    const std::string log = f.log_text();
    for (const char* line : {"AV scanning has been done, file=", "has been added to the cache",
                             "Sending answers to clients for file "}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

TEST(Queue, ConcurrencyLimit) {
    // first is the number of checks that start at once: the smaller of limit and files, or all
    // files when the limit is 0.
    struct Case {
        int limit;
        int files;
        int first;
    };
    for (const Case c : {Case{2, 5, 2}, Case{0, 5, 5}, Case{1, 3, 1}, Case{4, 3, 3}}) {
        Fixture f(c.limit);
        std::vector<std::string> paths;
        for (int i = 0; i < c.files; ++i) {
            paths.push_back(f.file("f" + std::to_string(i)));
            f.request(static_cast<std::uint16_t>(i), paths.back());
        }
        auto started = [&] {
            int n = 0;
            // rfind with position 0 tests for a prefix, so "needed" lines are not counted; the
            // comparison adds 1 or 0.
            for (const std::string& s : f.queue->calls) n += s.rfind("check ", 0) == 0;
            return n;
        };
        EXPECT_EQ(started(), c.first) << c.limit;
        int checking = 0, waiting = 0;
        f.queue->count(checking, waiting);
        EXPECT_EQ(checking, c.first);
        EXPECT_EQ(waiting, c.files - c.first);
        // Each completion lets the next waiting file start, in arrival order.
        for (int done = 0; done < c.files; ++done) {
            // Drops the earlier lines, so that a "check" line found below belongs to this
            // completion.
            f.queue->take();
            f.queue->check_done(paths[done], result(0), false);
            f.queue->schedule();
            // Index of the file that should get the freed slot, and also its check id. With limit
            // 2 and 5 files, the first completion starts file 2 and the third starts file 4; after
            // the fourth, next is 5 and nothing is left to start.
            const int next = c.first + done;
            const bool starts = c.limit != 0 && next < c.files;
            const Calls calls = f.queue->take();
            // The path is left out when next is past the end, which keeps paths[next] in range.
            // The text is then like "check  5", which matches no recorded call.
            const bool saw = std::find(calls.begin(), calls.end(),
                                       "check " + (next < c.files ? paths[next] : "") + " " +
                                           std::to_string(next)) != calls.end();
            EXPECT_EQ(saw, starts) << c.limit << " after " << done;
        }
    }
}

TEST(Queue, CloseCancelsOnlyARunningCheck) {
    Fixture f(1);
    const std::string a = f.file("a");
    const std::string b = f.file("b");
    f.request(1, a);  // runs with check id 0
    f.request(2, b);  // waits
    f.queue->take();
    // File b has no running check yet, so its close must not produce a cancel line.
    f.request(3, b, qivdev::kClose);
    for (const std::string& s : f.queue->take())
        EXPECT_EQ(s.rfind("cancel", 0), std::string::npos) << s;

    f.request(4, a, qivdev::kClose);
    // The cancelled file is checked again at once under a new id and keeps the only slot, so b
    // goes on waiting.
    EXPECT_EQ(f.queue->take(),
              (Calls{"needed " + a + " 1", "cancel " + a + " 0", "check " + a + " 1"}));
    // The new check's result serves all clients and, with a CLOSE among them,
    // is not cached.
    f.queue->check_done(a, result(0), false);
    EXPECT_EQ(f.queue->take(),
              (Calls{"answer 1 0", "report " + a + " 1 0", "answer 4 0", "report " + a + " 4 0"}));
    EXPECT_EQ(f.queue->cache().lookup(a, FileIdentity::of_path(a)), nullptr);
    f.queue->schedule();  // the freed slot goes to the waiting file
    EXPECT_EQ(f.queue->take(), (Calls{"check " + b + " 2"}));
}

TEST(Queue, ResultsThatAreNotCached) {
    struct Case {
        int code;
        bool bypass;
        int action_for;
        bool cached;
        Calls tail;
    };
    // Code 2 is not cached, nor is a result with bypass. In the third case the result is cached
    // before the action ends, and the client has no answer yet because action_done was not called.
    const Case cases[] = {
        {2, false, -1, false, {"answer 1 0", "report P 1 2"}},
        {1, true, 1, false, {"answer 1 1", "report P 1 1"}},  // no action with bypass
        {1, false, 1, true, {"action P 1"}},
        {0, false, -1, true, {"answer 1 0", "report P 1 0"}},
    };
    for (const Case& c : cases) {
        Fixture f;
        const std::string a = f.file("a");
        f.queue->action_for = c.action_for;
        f.request(1, a);
        f.queue->take();
        f.queue->check_done(a, result(c.code), c.bypass);
        Calls expected;
        for (std::string s : c.tail) {
            if (auto at = s.find(" P"); at != std::string::npos) s.replace(at + 1, 1, a);
            expected.push_back(s);
        }
        EXPECT_EQ(f.queue->take(), expected) << c.code;
        EXPECT_EQ(f.queue->cache().lookup(a, FileIdentity::of_path(a)) != nullptr, c.cached)
            << c.code;
    }
}

// A cached result saves the check but not the action: the request counts as checking until
// action_done names its path. Ending an action for another path changes nothing.
TEST(Queue, CachedResultWithActionWaitsForTheAction) {
    Fixture f;
    const std::string a = f.file("a");
    f.queue->cache().insert(nullptr, a, FileIdentity::of_path(a), result(5));
    f.queue->action_for = 5;
    f.request(1, a);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + a + " 0", "action " + a + " 5"}));
    int checking = 0, waiting = 0;
    f.queue->count(checking, waiting);
    EXPECT_EQ(checking, 1);
    f.queue->action_done(f.dir / "other");
    EXPECT_TRUE(f.queue->take().empty());
    f.queue->action_done(a);
    EXPECT_EQ(f.queue->take(), (Calls{"answer 1 1", "report " + a + " 1 5"}));
}

// Files must be told apart by their full path, not by the checksum of it. The two files get
// different results, so a mix-up would show in the answers and later in the cached ones.
TEST(Queue, PathsOfEqualChecksumAreTwoFiles) {
    Fixture f(0, 100, Hash::kCrc32);
    std::unordered_map<std::uint32_t, std::string> seen;
    std::string one, two;
    // A fixed seed makes the generated names the same in each run. For a 32-bit checksum, a pair
    // of equal values turns up after some 80,000 names on average, far fewer than the 2^32
    // possible values.
    std::uint64_t state = 12345;
    while (two.empty()) {
        std::string path = f.dir.path() + "/";
        for (int k = 0; k < 8; ++k) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // Takes the high bits, because the low bits of such a generator modulo 2^64 repeat
            // after short periods. The multiplication may overflow: unsigned arithmetic wraps.
            path.push_back(static_cast<char>('a' + (state >> 33) % 26));
        }
        // emplace keeps an existing entry, so when fresh is false it->second is the earlier path
        // with this checksum. Comparing the paths rules out the generator repeating a name.
        auto [it, fresh] = seen.emplace(Crc32_Hash(path).value(), path);
        if (!fresh && it->second != path) {
            one = it->second;
            two = path;
        }
    }
    qivtest::write_text(one, "1");
    qivtest::write_text(two, "2");
    f.request(1, one);
    f.request(2, two);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + one + " 0", "check " + one + " 0",
                                      "needed " + two + " 0", "check " + two + " 1"}));
    f.queue->check_done(one, result(1), false);
    f.queue->check_done(two, result(0), false);
    EXPECT_EQ(f.queue->take(), (Calls{"answer 1 1", "report " + one + " 1 1", "answer 2 0",
                                      "report " + two + " 2 0"}));
    f.request(3, one);
    f.request(4, two);
    EXPECT_EQ(f.queue->take(),
              (Calls{"needed " + one + " 0", "answer 3 1", "report " + one + " 3 1",
                     "needed " + two + " 0", "answer 4 0", "report " + two + " 4 0"}));
}

// A cached result belongs to the file and not just to its name, so the 0 kept for the first
// content must not answer the open of the second.
TEST(Queue, FileReplacedByRenameIsCheckedAgain) {
    Fixture f;
    const std::string a = f.file("a", "clean");
    f.request(1, a);
    f.queue->check_done(a, result(0), false);
    f.queue->take();
    // The rename happens behind the monitor's back (no request for it).
    const std::string other = f.file("tmp", "infected, and longer");
    ASSERT_EQ(std::rename(other.c_str(), a.c_str()), 0);
    f.request(2, a);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + a + " 0", "check " + a + " 1"}));
    f.queue->check_done(a, result(1), false);
    EXPECT_EQ(f.queue->take(), (Calls{"answer 2 1", "report " + a + " 2 1"}));
}

// A name that is a symbolic link stands for the file it leads to: the
// result is kept for that file and serves the name again, until the link
// leads elsewhere.
TEST(Queue, ALinkStandsForTheFileItLeadsTo) {
    Fixture f;
    const std::string target = f.file("target", "clean");
    const std::string link = f.dir / "link";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    f.request(1, link);
    f.queue->check_done(link, result(0), false);
    f.request(2, link);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + link + " 0", "check " + link + " 0", "answer 1 0",
                                      "report " + link + " 1 0", "needed " + link + " 0",
                                      "answer 2 0", "report " + link + " 2 0"}));
    const std::string other = f.file("other", "another file, longer");
    // The old link has to go first, since symlink() fails if the name already exists.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    f.request(3, link);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + link + " 0", "check " + link + " 1"}));
}

// A victim renamed back and forth under one name while it is opened: a
// request joins a running check only for the file that check was started
// for, the second file waits for the first check to end (a result names its
// path only), and a result whose name gives another file by now is not kept.
TEST(Queue, ARequestJoinsARunningCheckOnlyForTheSameFile) {
    Fixture f;
    const std::string a = f.file("a", "first file");
    const std::string spare = f.file("spare", "second file, another size");
    f.request(1, a);
    ASSERT_EQ(std::rename(a.c_str(), (f.dir / "first").c_str()), 0);
    ASSERT_EQ(std::rename(spare.c_str(), a.c_str()), 0);
    f.request(2, a);
    f.request(3, a);  // the same second file: joins request 2
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + a + " 0", "check " + a + " 0",
                                      "needed " + a + " 0", "needed " + a + " 0"}));
    int checking = 0, waiting = 0;
    f.queue->count(checking, waiting);
    // The limit is 0 here, so the second file waits only because a check under the same path is
    // running. Requests 2 and 3 share one entry, hence 1 waiting and not 2.
    EXPECT_EQ(checking, 1);
    EXPECT_EQ(waiting, 1);

    // The first check ends: only request 1 gets its verdict, and nothing is
    // cached for the first file (the name gives the second one now).
    f.queue->check_done(a, result(0), false);
    EXPECT_EQ(f.queue->take(), (Calls{"answer 1 0", "report " + a + " 1 0"}));
    f.queue->schedule();
    EXPECT_EQ(f.queue->take(), (Calls{"check " + a + " 1"}));
    f.queue->check_done(a, result(1), false);
    EXPECT_EQ(f.queue->take(),
              (Calls{"answer 2 1", "report " + a + " 2 1", "answer 3 1", "report " + a + " 3 1"}));
    // The second file's result is kept for it; the first file, back under
    // the name, is not served from it.
    EXPECT_NE(f.queue->cache().lookup(a, FileIdentity::of_path(a)), nullptr);
    ASSERT_EQ(std::rename((f.dir / "first").c_str(), a.c_str()), 0);
    f.request(4, a);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + a + " 0", "check " + a + " 2"}));
}

// Pausing holds back starts, not requests: check_needed is still asked and both entries are kept.
// After the pause, one schedule() starts the file check and then the sign check.
TEST(Queue, PausedQueueStartsNothing) {
    Fixture f;
    const std::string a = f.file("a");
    f.queue->set_paused(true);
    f.request(1, a);
    f.queue->add_sign_request(7, a);
    EXPECT_EQ(f.queue->take(), (Calls{"needed " + a + " 0"}));
    f.queue->set_paused(false);
    f.queue->schedule();
    EXPECT_EQ(f.queue->take(), (Calls{"check " + a + " 0", "sign " + a}));
}

// Paths are enough here; the files are never created. One sign_done answers both requests for a
// with the value it was given, and the repeated one finds nobody left to answer. The request for b
// stays open.
TEST(Queue, SignRequestsJoinAndAreAnsweredOnce) {
    Fixture f;
    const std::string a = f.dir / "a";
    f.queue->add_sign_request(1, a);
    f.queue->add_sign_request(2, a);
    f.queue->add_sign_request(3, f.dir / "b");
    EXPECT_EQ(f.queue->take(), (Calls{"sign " + a, "sign " + f.dir / "b"}));
    f.queue->sign_done(a, 1);
    f.queue->sign_done(a, 1);
    EXPECT_EQ(f.queue->take(), (Calls{"sign-answer 1 1", "sign-answer 2 1"}));
}

TEST(Queue, FlushAnswersEveryWaitingRequest) {
    Fixture f(1);
    const std::string a = f.file("a");
    const std::string b = f.file("b");
    f.request(1, a);
    f.request(2, b);
    f.request(3, b, qivdev::kExec);
    f.queue->add_sign_request(9, a);
    f.queue->take();
    // Both the running check and the waiting file are dropped, and their clients get verdict 0 and
    // a report with code 0.
    f.queue->flush();
    EXPECT_EQ(f.queue->take(),
              (Calls{"answer 1 0", "report " + a + " 1 0", "answer 2 0", "report " + b + " 2 0",
                     "answer 3 0", "report " + b + " 3 0"}));
    // The checker may still finish a check that the flush dropped. Its result is only logged, so
    // request 1 does not get a second answer.
    f.queue->check_done(a, result(1), false);
    EXPECT_TRUE(f.queue->take().empty());
    EXPECT_NE(f.log_text().find("There is no file " + a + " in the check queue"),
              std::string::npos);
    f.queue->sign_done(a, 0);  // sign entries survive a flush
    EXPECT_EQ(f.queue->take(), (Calls{"sign-answer 9 0"}));
}

}  // namespace
