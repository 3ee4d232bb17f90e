// The monitor requests through the real broker, with the stand-in init
// script (and, where a monitor must connect, the stand-in monitor it
// starts). Needs root for the test users; skipped otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "updater_env.h"

namespace {

using ipc::Value;
using mwtest::eventually;
using mwtest::UpdaterEnv;

std::string error_of(const std::optional<ipc::Response>& a) {
    return a ? a->error : "<no answer>";
}

Value strings(std::vector<std::string> items) {
    Value::Array a;
    for (std::string& s : items) a.emplace_back(std::move(s));
    return Value(std::move(a));
}

class MonitorMethodsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    }
};

// Also false when there is no answer, an error or an empty result, so a false alone does not prove
// that the monitor is down.
bool status(mwtest::Peer& console) {
    std::optional<ipc::Response> a = console.call("monitor-status");
    return a && a->error.empty() && !a->values.empty() && static_cast<bool>(a->values[0]);
}

TEST_F(MonitorMethodsTest, StatusFollowsTheMonitorNotTheScript) {
    UpdaterEnv u;
    ASSERT_TRUE(u.start());
    auto root = u.console("root");
    auto mw1 = u.console("mw1");
    ASSERT_TRUE(root && mw1);
    EXPECT_FALSE(status(*mw1));
    EXPECT_EQ(error_of(mw1->call("root-monitor-start")),
              "you have no permissions to execute such request");

    EXPECT_EQ(error_of(root->call("root-monitor-start")), "");
    EXPECT_TRUE(eventually([&] { return status(*mw1); }));
    EXPECT_EQ(error_of(root->call("root-monitor-stop")), "");
    EXPECT_TRUE(eventually([&] { return !status(*mw1); }));
    // The status can turn false before the script has written its last line, so the log is read
    // only after "stop end" has appeared.
    EXPECT_TRUE(eventually(
        [&] { return qivtest::read_text(u.initd("log")).find("stop end") != std::string::npos; }));
    const std::vector<std::string> log = mwtest::lines_of(qivtest::read_text(u.initd("log")));
    // Two runs with a begin and an end line each; a third run, such as one from mw1's refused
    // request, would add more.
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].substr(0, 11), "start begin");
    EXPECT_EQ(log[2].substr(0, 10), "stop begin");
}

std::string from_golden(const std::string& name, UpdaterEnv& u) {
    std::string text =
        qivtest::read_text(std::string(QIV_SOURCE_DIR) + "/middleware/tests/golden/" + name);
    const std::pair<std::string, std::string> subs[] = {{"@DIR@", u.env.dir.path()},
                                                        {"@INITD@", FAKE_INITD_PATH}};
    for (const auto& [from, to] : subs) {
        // Each search starts again at the beginning of the text, so a replacement must not contain
        // its own placeholder or the loop would not end.
        for (std::size_t at; (at = text.find(from)) != std::string::npos;) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

// Builds a complete, valid request. The change is applied last, so it can replace a field or erase
// one.
Value settings(const std::function<void(Value::Struct&)>& change = {}) {
    Value::Struct s;
    s["exclude_dirs"] = strings({"/a", "/b"});
    s["exclude_mask"] = strings({});
    s["include_dirs"] = strings({"/home"});
    // 0x25 is binary 100101: bits 0, 2 and 5. Dropping bit 5 leaves 5, the value expected when the
    // settings are read back.
    s["groups"] = Value(0x25);  // bits above bit 4 are ignored
    s["heuristic"] = Value(true);
    s["cure"] = Value(false);
    s["vcache"] = Value(true);
    s["file_cache_size"] = Value(100);
    s["kernel_cache_size"] = Value(200);
    s["check_files_limit"] = Value(300);
    s["hash_type"] = Value("crc32");
    s["avbases_set"] = Value("extended");
    s["active"] = Value(true);
    if (change) change(s);
    return Value(s);
}

TEST_F(MonitorMethodsTest, GetAndSetRoundTrips) {
    UpdaterEnv u;
    u.env.extra_env["QIV_FAKE_INITD_MWCTL"] = "/bin/true";  // no monitor connects
    u.env.extra_env["QIV_FAKE_INITD_CONFIG"] = u.env.config();
    qivtest::write_text(u.env.config(), from_golden("monitor_config_before.conf", u));
    ASSERT_TRUE(u.env.start());
    auto root = u.console("root");
    ASSERT_TRUE(root);

    Value::Struct first;
    first["exclude_dirs"] = strings({"/x", "/y"});  // from ":/x::/y:"
    first["exclude_mask"] = strings({});
    first["include_dirs"] = strings({"/"});
    first["groups"] = Value(2);  // "MailBases=Yes" is not "yes"
    first["heuristic"] = Value(true);
    first["cure"] = Value(false);
    first["vcache"] = Value(false);
    first["file_cache_size"] = Value(1);
    first["kernel_cache_size"] = Value(2);
    first["check_files_limit"] = Value(3);
    first["hash_type"] = Value("md5");
    first["avbases_set"] = Value("standard");
    // Any failure yields an empty Value, so the comparison with the expected struct reports it.
    const auto get = [&]() -> Value {
        std::optional<ipc::Response> a = root->call("root-monitor-get");
        if (!a || !a->error.empty() || a->values.empty()) return {};
        return a->values[0];
    };
    EXPECT_EQ(get(), Value(first));

    // Each entry spoils one field of an otherwise valid request, so the error can only come from
    // that field.
    const struct {
        const char* what;
        std::function<void(Value::Struct&)> change;
        std::string error;
    } refused[] = {
        {"hash type in capitals", [](Value::Struct& s) { s["hash_type"] = Value("MD5"); },
         "invalid hash_type (md5 and crc32 only)"},
        {"unknown bases set", [](Value::Struct& s) { s["avbases_set"] = Value("paranoid"); },
         "invalid avbases_set (standard|extended|redundant)"},
        {"list entry with ':'",
         [](Value::Struct& s) {
             // Lists are stored with ':' around their entries, so "/b:/c" could not be told from
             // two entries when read back.
             s["exclude_dirs"] = strings({"/a", "/b:/c"});
         },
         "monitor list entries must not hold ':', a line break or a NUL character"},
        {"list entry with a line break",
         [](Value::Struct& s) { s["include_dirs"] = strings({"/a\nCure=yes"}); },
         "monitor list entries must not hold ':', a line break or a NUL character"},
        {"hash type with a line break",
         [](Value::Struct& s) { s["hash_type"] = Value("md5\nCure=yes"); },
         "invalid hash_type (md5 and crc32 only)"},
        {"missing active", [](Value::Struct& s) { s.erase("active"); },
         "Failed to find key 'active' in Struct"},
        {"list entry not a string",
         [](Value::Struct& s) { s["exclude_mask"] = Value(Value::Array{Value(1)}); },
         "Bad typecast into Ss"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_of(root->call("root-monitor-set", {settings(c.change)})), c.error);
        // Reading back after each refusal shows that the valid fields of the same request were not
        // applied either.
        EXPECT_EQ(get(), Value(first));
    }
    EXPECT_EQ(error_of(root->call("root-monitor-set")), "Empty request");
    EXPECT_EQ(qivtest::read_text(u.initd("log")), "") << "no refusal ran the script";

    // An edit made to the file after the broker started is kept.
    qivtest::write_text(u.env.config(),
                        qivtest::read_text(u.env.config()) + "[custom]\nEdited=after the start\n");
    ASSERT_EQ(error_of(root->call("root-monitor-set", {settings()})), "");
    const std::string after = from_golden("monitor_config_after.conf", u);
    ASSERT_TRUE(eventually([&] {
        return qivtest::read_text(u.initd("log")).find("restart end") != std::string::npos;
    }));
    EXPECT_EQ(qivtest::read_text(u.env.config()), after);
    // This copy belongs to the restart run. Its match with the final file shows that the rewrite
    // was in place before the script ran, which the file alone could not show.
    EXPECT_EQ(qivtest::read_text(u.initd("config.restart")), after)
        << "the script runs on the new file";
    // Fields not assigned below stay as in first, because settings() sends the same values for
    // them: heuristic, cure and the empty exclude_mask.
    Value::Struct second = first;
    second["exclude_dirs"] = strings({"/a", "/b"});
    second["include_dirs"] = strings({"/home"});
    second["groups"] = Value(5);
    second["vcache"] = Value(true);
    second["file_cache_size"] = Value(100);
    second["kernel_cache_size"] = Value(200);
    second["check_files_limit"] = Value(300);
    second["hash_type"] = Value("crc32");
    second["avbases_set"] = Value("extended");
    EXPECT_EQ(get(), Value(second));

    // "active" false: rewritten, then stopped.
    ASSERT_EQ(error_of(root->call("root-monitor-set", {settings([](Value::Struct& s) {
                                      s["active"] = Value(false);
                                      s["exclude_dirs"] = strings({});
                                  })})),
              "");
    ASSERT_TRUE(eventually(
        [&] { return qivtest::read_text(u.initd("log")).find("stop end") != std::string::npos; }));
    // The line breaks on both sides make this match a whole line, so an empty list must leave the
    // key with nothing after it.
    EXPECT_NE(qivtest::read_text(u.initd("config.stop")).find("\nExcludeDirs=\n"),
              std::string::npos);
    EXPECT_FALSE(status(*root)) << "the script ran, yet no monitor connected";
}

}  // namespace

namespace {

// A rewrite that cannot be put in place restarts nothing; a stop still runs.
TEST_F(MonitorMethodsTest, FailedRewriteRestartsNothing) {
    UpdaterEnv u;
    u.env.extra_env["QIV_FAKE_INITD_MWCTL"] = "/bin/true";
    ASSERT_TRUE(u.start());
    auto root = u.console("root");
    ASSERT_TRUE(root);
    // The configuration was read at start-up; a folder in its place now
    // makes the rename over it fail.
    ASSERT_EQ(::unlink(u.env.config().c_str()), 0);
    // rename() cannot replace a directory with a regular file, and this holds for root too, whom
    // file permissions would not stop.
    ASSERT_EQ(::mkdir(u.env.config().c_str(), 0755), 0);

    // The answer carries no error although the rename cannot succeed, so the outcome has to be
    // read from the script's log.
    ASSERT_EQ(error_of(root->call("root-monitor-set", {settings()})), "");
    // A stop asked afterwards runs after whatever the rewrite asked for.
    ASSERT_EQ(
        error_of(root->call("root-monitor-set",
                            {settings([](Value::Struct& s) { s["active"] = Value(false); })})),
        "");
    ASSERT_TRUE(eventually(
        [&] { return qivtest::read_text(u.initd("log")).find("stop end") != std::string::npos; }));
    // Checked only after the later stop has ended; any earlier and a missing restart might just
    // not have begun.
    EXPECT_EQ(qivtest::read_text(u.initd("log")).find("restart"), std::string::npos);
    struct stat st;
    // The folder must still be there: the failed rewrite may not remove what stands at the
    // configuration path.
    ASSERT_EQ(::lstat(u.env.config().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

}  // namespace
