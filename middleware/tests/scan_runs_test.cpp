// The texts of a scan run: the temporary configuration (whole, then the
// lines that change with the parameters, as a table), the object list over
// real folders, the name patterns of the list, and what the child prepares
// as root: the user's report file and the user's groups.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "broker_env.h"
#include "middleware/scan_runs.h"

namespace {

// Reads the settings as env last wrote them, so callers change env.keys and call env.write()
// first. The values are taken while GlobalCfg is constructed, and a bad setting throws from here,
// which ScannerSettings relies on.
mw::GlobalCfg config_of(mwtest::BrokerEnv& env) {
    env.use_in_process();
    return mw::GlobalCfg();
}

// Finds a whole line, not a part of one. The newline put in front lets the first line of the text
// match too: in "Cure=no\nX=1\n" both "Cure=no" and "X=1" are found, but "ure=no" is not. A last
// line without its newline is not found.
bool has_line(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MwScanRunTest, ConfigurationTextInOrder) {
    mwtest::BrokerEnv env;
    env.keys["path"]["VcacheDbFile"] = "/var/cache/vc.db";
    env.keys["path"]["TrustedKeyFile"] = "/etc/qiv/trusted.key";
    env.write();
    const mw::GlobalCfg cfg = config_of(env);
    mw::ODSTaskParams p;
    // List items are joined with a colon after each one, the last included, so {"/a", "/b"} must
    // come out as "/a:/b:".
    p.exclude_dirs = {"/a", "/b"};
    p.exclude_mask = {"*.iso"};
    // Five bits set, and all five container lines below (Archives, MailBases, MailPlain, Packed,
    // SelfExtArchives) read "yes".
    p.groups = 0x1F;
    p.heuristic = true;
    // p.cure stays false here, yet the text expects Cure=yes: asking the console also needs a
    // scanner that is able to cure.
    p.ask_gui = true;
    p.localfs = true;
    p.bases = 2;
    // The whole text is compared, so the order of sections and keys and the blank lines between
    // them count as well. The folder and the socket come from env because they belong to this
    // environment.
    const std::string want = "[path]\nBasesPath=" + env.dir.file("bases") +
                             "\nVcacheDbFile=/var/cache/vc.db\n"
                             "TrustedKeyFile=/etc/qiv/trusted.key\n\n"
                             "[network]\nMiddlewareAddress=" +
                             env.socket() +
                             "\n\n"
                             "[locale]\nDateFormat=%d/%m/%y\nTimeFormat=%H:%M:%S\n\n"
                             "[scanner.options]\nCure=yes\nExcludeDirs=/a:/b:\nExcludeMask=*.iso:\n"
                             "Heuristic=yes\nFollowSymlinks=no\nArchives=yes\nMailBases=yes\n"
                             "MailPlain=yes\nPacked=yes\nSelfExtArchives=yes\nRecursion=yes\n"
                             "Vcache=no\nLocalFS=yes\nUseAVbasesSet=redundant\n\n"
                             "[scanner.display]\nShowContainerResultOnly=no\n"
                             "ShowObjectResultOnly=no\nShowOk=no\nShowProgress=no\n\n"
                             "[scanner.report]\nAppend=yes\nShowOk=no\n"
                             "ShowContainerResultOnly=no\nShowObjectResultOnly=no\n"
                             "ReportFileName=\nReportLevel=0\n\n";
    // The user id 1001 leaves no trace here: with report level 0 the ReportFileName line stays
    // empty.
    EXPECT_EQ(mw::scannerConfigText(p, cfg, 1001), want);
}

TEST(MwScanRunTest, ConfigurationLinesFollowTheParameters) {
    mwtest::BrokerEnv env;
    env.keys["middleware.options"]["ReportsDir"] = "/var/log/x";
    env.keys["middleware.options"]["ReportLevel"] = "3";
    env.write();
    // Must be built before the keys change below. This object keeps level 3 although the file is
    // then rewritten with level 0.
    const mw::GlobalCfg reporting = config_of(env);
    // ReportsDir stays set, so the quiet cases show that level 0 alone is enough to leave the
    // report name empty.
    env.keys["middleware.options"]["ReportLevel"] = "0";
    env.write();
    const mw::GlobalCfg quiet = config_of(env);

    using Set = void (*)(mw::ODSTaskParams&);
    // The lambdas of the table capture nothing, which is what lets them convert to this plain
    // function pointer.
    const struct {
        const char* what;
        Set set;
        // A reference to one of the two configurations above, which outlive the table.
        const mw::GlobalCfg& cfg;
        // Lines that must be present. The rest of the text is not looked at, so a case names just
        // what its parameter changes.
        std::vector<std::string> lines;
    } cases[] = {
        {"no excluded folders or masks",
         [](mw::ODSTaskParams&) {},
         quiet,
         {"ExcludeDirs=", "ExcludeMask=", "Cure=no", "ReportFileName=", "ReportLevel=0"}},
        {"two excluded folders",
         [](mw::ODSTaskParams& p) {
             p.exclude_dirs = {"/a", "/b"};
         },
         quiet,
         {"ExcludeDirs=/a:/b:"}},
        {"groups 0x01",
         [](mw::ODSTaskParams& p) { p.groups = 0x01; },
         quiet,
         {"Archives=yes", "Packed=no", "SelfExtArchives=no", "MailBases=no", "MailPlain=no"}},
        {"groups 0x1F",
         [](mw::ODSTaskParams& p) { p.groups = 0x1F; },
         quiet,
         {"Archives=yes", "Packed=yes", "SelfExtArchives=yes", "MailBases=yes", "MailPlain=yes"}},
        {"bases set 1",
         [](mw::ODSTaskParams& p) { p.bases = 1; },
         quiet,
         {"UseAVbasesSet=extended"}},
        {"bases set 3",
         [](mw::ODSTaskParams& p) { p.bases = 3; },
         quiet,
         {"UseAVbasesSet=paranoid"}},
        {"bases set 0",
         [](mw::ODSTaskParams& p) { p.bases = 0; },
         quiet,
         {"UseAVbasesSet=standard"}},
        {"bases set 4",
         [](mw::ODSTaskParams& p) { p.bases = 4; },
         quiet,
         {"UseAVbasesSet=standard"}},
        {"cure alone", [](mw::ODSTaskParams& p) { p.cure = true; }, quiet, {"Cure=yes"}},
        {"flags",
         [](mw::ODSTaskParams& p) {
             p.follow_symlinks = true;
             p.vcache = true;
         },
         quiet,
         {"FollowSymlinks=yes", "Vcache=yes", "Heuristic=no", "LocalFS=no"}},
        {"report level 3: a report of the user's own",
         [](mw::ODSTaskParams&) {},
         reporting,
         {"ReportFileName=/var/log/x/qivscanner_middleware.1001.log", "ReportLevel=3"}},
    };
    for (const auto& c : cases) {
        // Fresh parameters for each case, so that a flag set by one row cannot carry over into the
        // next.
        mw::ODSTaskParams p;
        c.set(p);
        const std::string text = mw::scannerConfigText(p, c.cfg, 1001);
        for (const std::string& line : c.lines)
            EXPECT_TRUE(has_line(text, line)) << c.what << ": " << line;
    }
    // Without a trusted key in the main configuration there is no such line.
    EXPECT_EQ(mw::scannerConfigText({}, quiet, 1001).find("TrustedKeyFile"), std::string::npos);
}

TEST(MwScanRunTest, ScannerSettings) {
    mwtest::BrokerEnv env;
    {
        // Neither limit nor the key has been set by this test yet, so these are the defaults.
        const mw::GlobalCfg cfg = config_of(env);
        EXPECT_EQ(cfg.ScannersPerUserLimit, 4);
        EXPECT_EQ(cfg.ScannersLimit, 16);
        EXPECT_EQ(cfg.TrustedKeyFile, "");
    }
    env.keys["middleware.options"]["ScannersPerUserLimit"] = "2";
    env.keys["middleware.options"]["ScannersLimit"] = "3";
    env.keys["path"]["TrustedKeyFile"] = "/k";
    env.write();
    {
        const mw::GlobalCfg cfg = config_of(env);
        EXPECT_EQ(cfg.ScannersPerUserLimit, 2);
        EXPECT_EQ(cfg.ScannersLimit, 3);
        EXPECT_EQ(cfg.TrustedKeyFile, "/k");
    }
    // One key at a time gets a bad value while the other holds a valid one, so the message can
    // name just the key under test.
    for (const char* key : {"ScannersPerUserLimit", "ScannersLimit"}) {
        // Below the minimum of 1 (twice), not a number, and not whole.
        for (const char* bad : {"0", "-1", "x", "2.5"}) {
            env.keys["middleware.options"][key] = bad;
            env.write();
            try {
                config_of(env);
                // Reached just when nothing was thrown. The failure is not fatal, so the remaining
                // values are still tried.
                ADD_FAILURE() << key << "=" << bad << " was taken";
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string(key) +
                              " must be a whole number of at least 1 in section "
                              "[middleware.options]");
            }
        }
        // Puts a valid value back before the next key. Otherwise "2.5" would stay in
        // ScannersPerUserLimit, and the error might name that key while ScannersLimit is being
        // tried.
        env.keys["middleware.options"][key] = "1";
    }
}

TEST(MwScanRunTest, ObjectListOverRealFolders) {
    qivtest::TempDir dir("mwlist");
    const std::string data = dir.file("data");
    ::mkdir(data.c_str(), 0755);
    ::mkdir((data + "/sub").c_str(), 0755);
    qivtest::write_text(data + "/a.txt", "a");
    qivtest::write_text(data + "/b.doc", "b");
    qivtest::write_text(data + "/sub/c.doc", "c");
    // The list holds one path on each line, so a name with a newline in it would read as two
    // paths. The cases below expect it to be left out, for the plain folder and for the mask
    // "*.doc" alike.
    qivtest::write_text(data + "/line\nbreak.doc", "x");
    ::symlink((data + "/b.doc").c_str(), (data + "/link.doc").c_str());

    // Without recursion a folder is spelled out as its files, with the link but without "sub" or
    // what lies in it. With recursion the folder itself is the single line. A missing folder, a
    // relative path and an empty path give no line at all.
    const struct {
        const char* what;
        std::string path;
        bool recurse;
        std::string lines;
    } cases[] = {
        {"folder without recursion", data, false,
         data + "/a.txt\n" + data + "/b.doc\n" + data + "/link.doc\n"},
        {"folder with recursion", data, true, data + "\n"},
        {"a file", data + "/a.txt", false, data + "/a.txt\n"},
        {"a mask", data + "/*.doc", false, data + "/b.doc\n" + data + "/link.doc\n"},
        {"a mask with a class", data + "/[ab].*", false, data + "/a.txt\n" + data + "/b.doc\n"},
        {"a mask in a missing folder", data + "/none/*.doc", false, ""},
        {"a relative path", "relative/path", false, ""},
        {"an empty path", "", true, ""},
    };
    for (const auto& c : cases) {
        std::string out;
        mw::writeScanListEntry(out, mw::ODSIncludeEntry{c.path, c.recurse});
        // An exact comparison, so the names must also come out in the order written in the table.
        EXPECT_EQ(out, c.lines) << c.what;
    }
}

TEST(MwScanRunTest, WildcardPatterns) {
    // A pattern has to cover the whole text: "*.doc" refuses "a.doc.txt". The star also crosses
    // slashes, as in "a/b/c.doc". In a class, a "]" that comes first and a "-" at either end stand
    // for themselves, and a class that is never closed matches nothing, so "[a" refuses "a". A
    // backslash makes the next character plain, and letter case counts.
    const struct {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"", "", true},
        {"", "*", true},
        {"", "**", true},
        {"", "?", false},
        {"a", "", false},
        {"abc", "a?c", true},
        {"ac", "a?c", false},
        {"a/b/c.doc", "*.doc", true},
        {"a.doc.txt", "*.doc", false},
        {"abc", "a**c", true},
        {"abc", "ab*", true},
        {"b", "[abc]", true},
        {"d", "[abc]", false},
        {"d", "[^abc]", true},
        {"a", "[^abc]", false},
        {"]", "[]a]", true},
        {"-", "[-a]", true},
        {"-", "[a-]", true},
        {"m", "[a-z]", true},
        {"M", "[a-z]", false},
        {"a", "[a", false},
        {"*", "\\*", true},
        {"x", "\\*", false},
        {"a?", "a\\?", true},
        {"Abc", "abc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mw::wildcardMatch(c.text, c.pattern), c.match)
            << "'" << c.text << "' '" << c.pattern << "'";
    }
}

TEST(MwScanRunTest, ReportFileIsTheUsersOwnWhateverHeldItsName) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    // Copied by value because getpwnam may reuse its static storage on the next call, which
    // follows at once. Just the numeric ids are used later, as the strings would still point into
    // that storage.
    const passwd mw1 = *::getpwnam("mw1");
    const passwd mw2 = *::getpwnam("mw2");
    qivtest::TempDir dir("mwreport");
    ::chmod(dir.path().c_str(), 01777);
    // The folder is given mode 01777 above, like /tmp, so any user could have placed something
    // under this name before the report is prepared.
    const std::string path = dir.file("qivscanner_middleware.7.log");
    const std::string victim = dir.file("victim");
    const struct {
        const char* what;
        std::function<void()> place;
        bool ok;
        std::string text;  // what the report holds afterwards
    } cases[] = {
        {"nothing there", [] {}, true, ""},
        {"the user's own earlier report, 0640",
         [&] {
             // The one case where the old text survives: a regular file of the user's own with a
             // single name. Its mode still has to be tightened from 0640 to 0600.
             qivtest::write_text(path, "earlier\n");
             (void)!::chown(path.c_str(), mw1.pw_uid, mw1.pw_gid);
             ::chmod(path.c_str(), 0640);
         },
         true, "earlier\n"},
        {"another user's file, open to all",
         [&] {
             // The owner could go on reading or changing this file, so neither the file nor its
             // text may be taken over.
             qivtest::write_text(path, "planted\n");
             (void)!::chown(path.c_str(), mw2.pw_uid, mw2.pw_gid);
             ::chmod(path.c_str(), 0666);
         },
         true, ""},
        {"a link to root's file", [&] { (void)!::symlink(victim.c_str(), path.c_str()); }, true,
         ""},
        {"a second name of the user's other file",
         [&] {
             // The report name is made a hard link to this file, so the user owns it but its link
             // count is 2. The name must get a new file. Emptying the existing one would destroy
             // "other", which is checked after the loop.
             qivtest::write_text(dir.file("other"), "other\n");
             (void)!::chown(dir.file("other").c_str(), mw1.pw_uid, mw1.pw_gid);
             (void)!::link(dir.file("other").c_str(), path.c_str());
         },
         true, ""},
        {"a folder", [&] { ::mkdir(path.c_str(), 0777); }, false, ""},
    };
    for (const auto& c : cases) {
        // The two calls below clear what the previous case left: unlink removes a file or a link,
        // rmdir a folder. Whichever does not apply fails without effect.
        SCOPED_TRACE(c.what);
        ::unlink(path.c_str());
        ::rmdir(path.c_str());
        // Written anew for each case, so that damage done in one case is not reported again in the
        // next.
        qivtest::write_text(victim, "root's\n");
        ::chmod(victim.c_str(), 0644);
        c.place();
        EXPECT_EQ(mw::prepareReportFile(path, mw1.pw_uid, mw1.pw_gid), c.ok);
        struct stat st;
        // lstat looks at the name itself. With stat, a link left in place would pass as the
        // regular file it points at.
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        // For the folder case it is enough that the call refused and that something still stands
        // under the name.
        if (!c.ok) continue;
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, mw1.pw_uid);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(qivtest::read_text(path), c.text);
        // What the name pointed at is left as it was.
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        EXPECT_EQ(qivtest::read_text(victim), "root's\n");
    }
    EXPECT_EQ(qivtest::read_text(dir.file("other")), "other\n");
}

TEST(MwScanRunTest, TaskOwnerKeepsThePrimaryGroupBesideVrusers) {
    if (!mwtest::ensure_test_users()) GTEST_SKIP() << "needs root to create the test users";
    const passwd mw1 = *::getpwnam("mw1");
    const gid_t vrusers = ::getgrnam("vrusers")->gr_gid;
    // If the two groups were the same, the checks at the end could not tell whether the primary
    // group had been kept.
    ASSERT_NE(mw1.pw_gid, vrusers);
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The ids are changed in a child because a process that has given up root cannot take it back,
    // and later tests need root. The child leaves through _exit, so it does not run the rest of
    // the test program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        // Three zeros go to the parent if the change of user fails. That is exactly 3 entries, and
        // the parent demands more than 3.
        std::vector<gid_t> ids(3);
        if (mw::becomeTaskOwner(mw1.pw_uid, mw1.pw_gid)) {
            ids = {::getuid(), ::getgid(), ::getegid()};
            gid_t groups[64];
            // On failure this is -1, the loop adds nothing, and the parent sees too few entries.
            const int n = ::getgroups(64, groups);
            for (int i = 0; i < n; ++i) ids.push_back(groups[i]);
        }
        (void)!::write(out[1], ids.data(), ids.size() * sizeof(gid_t));
        ::_exit(0);
    }
    ::close(out[1]);
    // Room for the three ids and at most 64 groups, the size of the child's array.
    std::vector<gid_t> ids(67);
    // One read is enough: at 4 bytes an id, 67 ids are 268 bytes, small enough for a pipe write to
    // arrive in one piece. The parent has closed its own write end, so a child that dies early
    // gives 0 here, not a wait without end.
    const ssize_t n = ::read(out[0], ids.data(), ids.size() * sizeof(gid_t));
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    ASSERT_GT(n, static_cast<ssize_t>(3 * sizeof(gid_t)));
    ids.resize(static_cast<std::size_t>(n) / sizeof(gid_t));
    EXPECT_EQ(ids[0], mw1.pw_uid);
    EXPECT_EQ(ids[1], vrusers);
    EXPECT_EQ(ids[2], vrusers);
    const std::vector<gid_t> groups(ids.begin() + 3, ids.end());
    EXPECT_NE(std::find(groups.begin(), groups.end(), mw1.pw_gid), groups.end());
    EXPECT_NE(std::find(groups.begin(), groups.end(), vrusers), groups.end());
    // Root's own group must be gone from the list, or the scanner would keep access that the user
    // does not have.
    EXPECT_EQ(std::find(groups.begin(), groups.end(), 0u), groups.end());
}

TEST(MwScanRunTest, TemporaryNamesAreUnpredictable) {
    const std::string a = mw::unpredictableTempName("/tmp/", "QIVmid");
    const std::string b = mw::unpredictableTempName("/tmp/", "QIVmid");
    // Searching backwards from position 0 can match at the start alone, so this tests for the
    // prefix.
    EXPECT_EQ(a.rfind("/tmp/QIVmid", 0), 0u);
    // At least 12 characters must follow the fixed part of the name.
    EXPECT_GE(a.size(), std::string("/tmp/QIVmid").size() + 12);
    EXPECT_NE(a, b);
}

}  // namespace
