// The real renewix: its command line, console levels, install information,
// the configuration load that ends the run for now, and what SIGTERM and
// SIGINT do while it reads its files (a named pipe holds it there).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "qivtest/config_files.h"
#include "qivtest/waits.h"
#include "renewix_run.h"

namespace {

using renewixtest::RenewixEnv;

// A literal of its own instead of kUsage from texts.h, so a change of the program's text fails the
// comparison here until both are changed.
const char kUsageLines[] =
    "Usage: %s [-v|h|r|s|q|k|e] [-c cfile] [-b bpath] [-t tpath]\n"
    "\t [-u rdir] [-x rdir] [-l log] [-g url] [-d pfile]\n"
    "   -v       Show program version and exit\n"
    "   -h       Show this message and exit\n"
    "   -r       Rollback last update\n"
    "   -s       Show update sites info\n"
    "   -k       Skip exec for postupdate command\n"
    "   -c cfile Use file <cfile> as a configuration file.\n"
    "   -b bpath Set backup path to <bpath>\n"
    "   -t tpath Set path for temp files to <tpath>\n"
    "   -u rdir  Retranslation product update to <rdir>\n"
    "   -x rdir  Retranslation all updates to <rdir>\n"
    "   -l lfile Writes log in file <lfile> in append mode.\n"
    "   -d pfile Write pid in file <pfile>.\n"
    "   -g url   Update server URL.\n"
    "   -q       disable program output.\n"
    "   -e       display only critical errors.\n";

// The text has one "%s", two characters long, which gives way to the path the tests run the
// program by. Without it find would return npos and replace would throw.
std::string usageText() {
    std::string text = kUsageLines;
    text.replace(text.find("%s"), 2, RENEWIX_PROGRAM);
    return text;
}

// A configuration whose load fails at line 10.
const char kBadLines[] = "[updater.options]\nRandomServerOrder=yes\n";
// The key is the second line of kBadLines, so the good configuration puts eight lines before it; a
// line more or less there changes the 10. The second blank after the colon belongs to the message
// and must stay.
const char kBadText[] = "Config error in line 10:  deprecated key RandomServerOrder";

// The cases run one after another in one folder and share its files. The case with "-l" leaves
// renewix.log behind, which is examined after the loop.
TEST(Renewix, CommandLine) {
    RenewixEnv env;
    qivtest::write_text(env.dir / "bad.conf", env.config(kBadLines));
    mkdir((env.dir / "retr").c_str(), 0700);
    const std::string bad = env.dir / "bad.conf";
    const std::string couldNot =
        "Could not load configuration file " + bad + ": " + kBadText + "\n";
    // The code tells how far a run came: 75 for a path or configuration that was refused, 10 for a
    // failed update or a bad option, 12 for the rollback with nothing to undo. The pairs of "-e"
    // and "-q" in both orders show that the later one decides whether couldNot is printed.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;  // @D@: the folder; "*": not compared (a run)
        std::string err;  // a part of standard error
    } cases[] = {
        // An update from the empty folder fails.
        {{}, 10, "*", ""},
        // The run mode is the last given: the sites, a rollback (nothing to
        // roll back).
        {{"-r", "-s"}, 0, "*", ""},
        {{"-s", "-r"}, 12, "*", ""},
        {{"-c", bad}, 75, couldNot, ""},
        {{"-e", "-c", bad}, 75, couldNot, ""},
        {{"-q", "-c", bad}, 75, "", ""},
        {{"-q", "-e", "-c", bad}, 75, couldNot, ""},
        {{"-e", "-q", "-c", bad}, 75, "", ""},
        {{"-q", "-c", bad, "-h"}, 0, usageText(), ""},
        {{"-c", "@D@/none.conf"},
         75,
         "Could not load configuration file @D@/none.conf: No such file or directory\n",
         ""},
        {{"-u", "@D@/none"}, 75, "Path @D@/none/ is not an existing directory.\n", ""},
        // The later folder counts, with its trailing "/".
        {{"-x", "@D@/retr", "-u", "@D@/none", "-c", bad},
         75,
         "Path @D@/none/ is not an existing directory.\n",
         ""},
        {{"-x", "@D@/none", "-u", "@D@/retr"}, 10, "*", ""},
        {{"-z"}, 10, "", "invalid option -- 'z'"},
        {{"-c"}, 10, "", "option requires an argument -- 'c'"},
        {{"-r", "-c", bad, "-l", "@D@/renewix.log", "-k", "ignored-word"}, 75, couldNot, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        std::string shown;
        for (const std::string& a : c.args) {
            std::string word = a;
            // In an argument the mark counts just at the start of the word: "@D@/none" keeps its
            // "/none" behind the folder's path. Arguments built from bad hold the full path
            // already.
            if (word.find("@D@") == 0) word = env.dir.path() + word.substr(3);
            args.push_back(word);
            shown += word + " ";
        }
        // A failed expectation then shows the expanded command line, which is the sole name a case
        // has.
        SCOPED_TRACE(shown);
        const qivtest::RunResult r = env.run(args);
        EXPECT_EQ(r.code, c.code);
        std::string out = c.out;
        // Expected output may hold the mark anywhere and more than once, so the search starts
        // again until none is left. This ends because the folder's path does not itself hold the
        // mark.
        for (size_t at; (at = out.find("@D@")) != std::string::npos;)
            out.replace(at, 3, env.dir.path());
        if (out != "*") {
            EXPECT_EQ(r.out, out);
        }
        // An empty err is an expectation too: standard error must then be empty, also in the cases
        // whose output is not compared.
        if (c.err.empty())
            EXPECT_EQ(r.err, "");
        else
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }

    // "-l" makes the log file the destination at once.
    const std::string log = qivtest::read_text(env.dir / "renewix.log");
    // The message is the one the console shows, behind a stamp of date, time and the level letter
    // F.
    EXPECT_TRUE(std::regex_search(log, std::regex("^\\[[0-9-]+ [0-9:]+ F\\] Could not load "
                                                  "configuration file .*bad.conf: Config error in "
                                                  "line 10:  deprecated key RandomServerOrder\n$")))
        << log;
}

// Both options end the run with 0 as soon as they are met, whatever was given before them.
TEST(Renewix, UsageAndVersion) {
    RenewixEnv env;
    // Nothing is read: the install information would fail.
    unlink((env.dir / "app.setup").c_str());
    qivtest::RunResult r = env.run({"-e", "-k", "-h"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, usageText());
    // Counts the lines apart from the literal, so a line dropped from both copies of the usage
    // text is still noticed.
    int lines = 0;
    for (char ch : r.out) lines += ch == '\n';
    EXPECT_EQ(lines, 17);

    // "-z" alone gives 10 and a message on standard error. Code 0 and an empty standard error here
    // show that "-v" ended the run before the next option was looked at.
    r = env.run({"-q", "-v", "-z"});
    EXPECT_EQ(r.code, 0);
    // The day may be padded with a blank, as the compiler's date is, hence "[ 0-9][0-9]". Two more
    // lines must follow the version, neither of them empty.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("Velmor Renewix 5\\.7\\.13/RELEASE build #58, compiled "
                          "[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{4}, [0-9]{2}:[0-9]{2}:[0-9]{2}\n"
                          "[^\n]+\n[^\n]+\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

// Install information comes before the configuration, so bad.conf serves as a probe: a run that
// gets as far as reading it ends with 75, one that stops earlier with 10.
TEST(Renewix, InstallInformation) {
    RenewixEnv env;
    qivtest::write_text(env.dir / "bad.conf", env.config(kBadLines));
    const std::string bad = env.dir / "bad.conf";
    // An entry is found by its ID, not by its section's name: "[1046]" with ID=1045 counts as not
    // installed. In the case with two entries 1046 the second names a good configuration, so 75
    // proves that the first was taken.
    struct Case {
        const char* what;
        std::string setup;  // empty: no file
        std::vector<std::string> args;
        int code;
        std::string out;
    } cases[] = {
        {"no file", "", {}, 10, "Can't load install info. No product installed\n"},
        {"no application", "# none\n", {}, 10, "Can't load install info. No product installed\n"},
        {"a bad line", "[a]\nID=x\n", {}, 10, "Can't load install info. No product installed\n"},
        {"no entry 1046; the configuration is not read",
         "[1046]\nID=1045\nDEFAULTCONFIG=" + bad + "\n",
         {"-c", bad},
         10,
         "Can't update product with ID=1046. Product not installed\n"},
        {"the first entry 1046 counts",
         "[x]\nID=1045\nDEFAULTCONFIG=" + bad + "\n[y]\nID=1046\nDEFAULTCONFIG=" + bad +
             "\n[z]\nID=1046\nDEFAULTCONFIG=" + env.dir / "main.conf" + "\n",
         {},
         75,
         "Could not load configuration file " + bad + ": " + kBadText + "\n"},
        {"-c replaces the entry's configuration",
         "[y]\nID=1046\nDEFAULTCONFIG=" + bad + "\n",
         {"-q", "-c", env.dir / "main.conf"},
         10,
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The file of the case before must go, or a case with an empty setup would run with it.
        unlink((env.dir / "app.setup").c_str());
        if (!c.setup.empty()) qivtest::write_text(env.dir / "app.setup", c.setup);
        const qivtest::RunResult r = env.run(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
}

// The proxy of the environment reaches the configuration only when a case
// sets it; every other "*_proxy" variable is gone.
TEST(Renewix, ProxyVariables) {
    RenewixEnv env;
    // UseProxy without a ProxyAddress makes the program look at the environment, and the load
    // fails when that has none either.
    qivtest::write_text(env.dir / "main.conf", env.config("[updater.options]\nUseProxy=yes\n"));
    const std::string failed = "Could not load configuration file " + env.dir / "main.conf" + ": ";
    EXPECT_EQ(env.run({}).out,
              failed +
                  "Config error: Proxy address not found neither in the config file or "
                  "enviroment.\n");
    // Code 10 instead of 75 means that the load passed and just the update failed: host and port
    // without a scheme are enough.
    qivtest::RunResult r = env.run({"-q"}, {{"http_proxy", "10.0.0.1:3128"}});
    EXPECT_EQ(r.code, 10);
    EXPECT_EQ(r.out, "");
    // The upper-case variable is read when the lower-case one is unset. The port is absent, so the
    // address is refused, and the message repeats it without the user and password before the "@".
    r = env.run({}, {{"HTTP_PROXY", "u:secret@10.0.0.1"}});
    EXPECT_EQ(r.code, 75);
    EXPECT_EQ(r.out, failed + "Bad proxy address 10.0.0.1\n");
    // A lower-case variable that is set but empty still hides the upper-case one: the load fails
    // although HTTP_PROXY holds a usable address.
    r = env.run({}, {{"http_proxy", ""}, {"HTTP_PROXY", "10.0.0.1:3128"}});
    EXPECT_EQ(r.code, 75);
}

// A proxy password in a configuration that group or others may read: a
// warning at level 2 in the log, naming the file and never the password.
TEST(Renewix, ReadableProxyPasswordIsWarnedAboutInTheLog) {
    RenewixEnv env;
    const std::string conf = env.dir / "main.conf";
    qivtest::write_text(conf,
                        env.config("[updater.options]\nProxyAddress=fred:pa55word@proxy:3128\n"
                                   "[updater.report]\nReportLevel=2\n"));
    // Starts with the level letter and its bracket, so finding this text checks the level together
    // with the words.
    const std::string warning = " W] Configuration file " + conf +
                                " holds a proxy password and is readable by group or others\n";
    // 0644 lets group and others read, 0640 the group alone, 0600 neither; the last must give no
    // warning.
    for (mode_t mode : {0644, 0640, 0600}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(chmod(conf.c_str(), mode), 0);
        // "-l" appends, so each mode gets a log of its own. to_string writes the mode in decimal:
        // 0644 becomes renewix420.log, 0640 renewix416.log and 0600 renewix384.log.
        const std::string log = env.dir / ("renewix" + std::to_string(mode) + ".log");
        const qivtest::RunResult r = env.run({"-q", "-l", log});
        EXPECT_EQ(r.code, 10);
        EXPECT_EQ(r.out, "");
        const std::string text = qivtest::read_text(log);
        EXPECT_EQ(text.find("pa55word"), std::string::npos);
        if (mode == 0600) {
            EXPECT_EQ(text.find(" W] "), std::string::npos) << text;
        } else {
            EXPECT_TRUE(std::regex_search(text, std::regex("^\\[[0-9-]+ [0-9:]+ W\\] .*\n")));
            EXPECT_NE(text.find(warning), std::string::npos) << text;
        }
    }
}

// Opens the writing end of the named pipe once renewix opened it for
// reading; -1 when it never does.
int openWriter(const std::string& fifo) {
    // A non-blocking open for writing fails with ENXIO as long as nobody reads the pipe, so it is
    // tried again. A blocking open would hang the test if renewix ended without reading; here the
    // number of rounds bounds the wait.
    for (int round = 0; round < 24000; ++round) {
        const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // Clears O_NONBLOCK again, so that the later write waits for room and does not fail
            // with EAGAIN. The close-on-exec flag is a descriptor flag and stays.
            fcntl(fd, F_SETFL, 0);
            return fd;
        }
        // Errors other than ENXIO, such as a pipe that is gone, would not pass with waiting.
        if (errno != ENXIO) return -1;
        qivtest::pause_briefly();
    }
    return -1;
}

// A signal while renewix waits for its install information or its
// configuration (named pipes, fed after the signal). SIGTERM and SIGINT end
// it once the file is read, before anything else happens; SIGHUP and
// SIGPIPE change nothing.
TEST(Renewix, TerminationSignals) {
    RenewixEnv env;
    // The configuration is bad on purpose: a run that outlives its signal ends at once with 75 and
    // a known text, well apart from the 10 of a terminated one.
    const std::string badConfig = env.config(kBadLines);
    const std::string setup = "[1046]\nID=1046\nDEFAULTCONFIG=" + env.dir / "main.conf" + "\n";
    struct Case {
        const char* what;
        bool pipeIsSetup;  // else the configuration
        int signal;
        int code;
        std::string out;
    } cases[] = {
        {"SIGTERM while the install information is read", true, SIGTERM, 10,
         "Terminating updater\n"},
        {"SIGINT while the install information is read", true, SIGINT, 10, "Terminating updater\n"},
        {"SIGTERM while the configuration is read", false, SIGTERM, 10, "Terminating updater\n"},
        {"SIGINT while the configuration is read", false, SIGINT, 10, "Terminating updater\n"},
        {"SIGHUP", false, SIGHUP, 75,
         "Could not load configuration file " + env.dir / "main.conf" + ": " + kBadText + "\n"},
        {"SIGPIPE", true, SIGPIPE, 75,
         "Could not load configuration file " + env.dir / "main.conf" + ": " + kBadText + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string fifo = c.pipeIsSetup ? env.dir / "app.setup" : env.dir / "main.conf";
        // Both names are freed first, as either may be the pipe of the case before: mkfifo fails
        // on a name that exists, and writing to a left-over pipe would wait for a reader.
        unlink((env.dir / "app.setup").c_str());
        unlink((env.dir / "main.conf").c_str());
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        if (c.pipeIsSetup)
            qivtest::write_text(env.dir / "main.conf", badConfig);
        else
            qivtest::write_text(env.dir / "app.setup", setup);
        bool fed = false;
        // The callback gets the pid of the running child. If renewix never opens the pipe it is
        // killed, so that run can return; fed then stays false and fails the case.
        const qivtest::RunResult r = env.run({}, {}, [&](pid_t pid) {
            const int fd = openWriter(fifo);
            if (fd < 0) {
                kill(pid, SIGKILL);
                return;
            }
            // The signal goes out before a byte is written, while the reader has nothing to finish
            // with. Feeding first would let renewix read on and perhaps end before the signal
            // came.
            kill(pid, c.signal);
            const std::string text = c.pipeIsSetup ? setup : badConfig;
            // The text is far smaller than a pipe's buffer, so one write takes it whole.
            fed = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
            // Closing gives the reader its end of file; with the pipe held open it would go on
            // waiting.
            close(fd);
        });
        EXPECT_TRUE(fed);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
    }
}

}  // namespace
