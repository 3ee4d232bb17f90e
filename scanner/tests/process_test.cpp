// The qivscanner start-up road (its test build over the test engine) against
// test-engine bases in a temporary folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "scanner/tests/test_env.h"

using namespace scantest;

namespace {

// An empty part is found at position 0 and so counts as contained; a caller with an optional text
// has to test for empty itself.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The same hit is checked in two places with two layouts: fields are separated by tabs in the
// report and by spaces on standard output.
TEST(ScannerProcess, InfectedFolderExits25WithReportLineAndSummary) {
    ScanEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    write_file(env.dir / "scan/clean.txt", "hello\n");
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    const std::string report = env.report();
    EXPECT_TRUE(contains(report, env.dir / "scan/eicar.com\tINFECTED\tEICAR-Test-File")) << report;
    // The start folder itself is not counted, hence Folders=0 although it was walked. The space
    // after Infected=1 keeps a count such as 10 from matching.
    EXPECT_TRUE(contains(report, "Scan summary: Files=2 Folders=0 Archives=0 Packed=0 Infected=1 "))
        << report;
    EXPECT_TRUE(contains(r.out, env.dir / "scan/eicar.com INFECTED EICAR-Test-File")) << r.out;
}

// Both files are counted, so the walk has to enter sub without any recursion option being given.
// Folders=1 is that subfolder alone.
TEST(ScannerProcess, CleanFolderExits0) {
    ScanEnv env;
    write_file(env.dir / "scan/a.txt", "plain");
    mkdir((env.dir / "scan/sub").c_str(), 0755);
    write_file(env.dir / "scan/sub/b.txt", "plain too");
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(env.report(), "Scan summary: Files=2 Folders=1 ")) << env.report();
}

TEST(ScannerProcess, NoPathScansTheWorkingFolder) {
    ScanEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    // No arguments and no environment changes; the third parameter makes the scan folder the
    // working folder, and the report must name it by its full path.
    RunResult r = env.run({}, {}, env.dir / "scan");
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    EXPECT_TRUE(contains(env.report(), "The scan path: " + (env.dir / "scan"))) << env.report();
}

// A curable hit that was fully cured ends with 5, not with the 25 of a file left infected. The
// backup folder is created before the run.
TEST(ScannerProcess, CurableFileIsCuredWithBackupExits5) {
    ScanEnv env;
    mkdir((env.dir / "backup").c_str(), 0755);
    env.keys["scanner.path"]["BackupPath"] = env.dir / "backup";
    env.keys["scanner.options"]["Cure"] = "yes";
    env.write_config();
    const std::string file = env.dir / "scan/cure.bin";
    write_file(file, "head " + kCurableSig + " tail");
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_EQ(read_file(file).find(kCurableSig), std::string::npos);
    // The backup repeats the whole absolute path below the backup folder: /t/scan/cure.bin is kept
    // as backup/t/scan/cure.bin. It must hold the bytes from before the cure.
    EXPECT_EQ(read_file(env.dir / "backup" + file), "head " + kCurableSig + " tail");
    EXPECT_TRUE(contains(env.report(), "CURED")) << env.report();
}

// Each part has its own environment because the action takes the infected file away. The exit code
// stays 25 in both: getting rid of the file does not undo the finding.
TEST(ScannerProcess, ActionsRemoveAndMove) {
    {
        ScanEnv env;
        write_file(env.dir / "scan/eicar.com", kEicar);
        RunResult r = env.run({"-i4", env.dir / "scan"});
        EXPECT_EQ(r.code, 25) << r.out << r.err;
        EXPECT_FALSE(exists(env.dir / "scan/eicar.com"));
        EXPECT_TRUE(contains(env.report(), "File " + (env.dir / "scan/eicar.com") + " was removed"))
            << env.report();
    }
    {
        ScanEnv env;
        mkdir((env.dir / "quarantine").c_str(), 0755);
        // The action and its target folder share one configuration value, separated by a space.
        // The file arrives under its bare name, without the folders it came from.
        env.keys["scanner.object"]["OnInfected"] = "Move " + (env.dir / "quarantine");
        env.write_config();
        write_file(env.dir / "scan/eicar.com", kEicar);
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 25) << r.out << r.err;
        EXPECT_FALSE(exists(env.dir / "scan/eicar.com"));
        EXPECT_EQ(read_file(env.dir / "quarantine/eicar.com"), kEicar);
    }
}

TEST(ScannerProcess, ListFilesGetOnePathPerLine) {
    ScanEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    write_file(env.dir / "scan/warn.bin", kWarningSig);
    write_file(env.dir / "scan/susp.bin", kSuspiciousSig);
    write_file(env.dir / "scan/clean.txt", "x");
    // The path is glued to the option letters, as in -pi/t/infected.lst. With all three kinds
    // present the infected one decides the exit code, 25.
    RunResult r = env.run({"-pi" + (env.dir / "infected.lst"), "-pw" + (env.dir / "warning.lst"),
                           "-ps" + (env.dir / "susp.lst"), env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    // Comparing whole contents, not a part, also proves that clean.txt and the hits of the other
    // kinds stayed out of each list.
    EXPECT_EQ(read_file(env.dir / "infected.lst"), (env.dir / "scan/eicar.com") + "\n");
    EXPECT_EQ(read_file(env.dir / "warning.lst"), (env.dir / "scan/warn.bin") + "\n");
    EXPECT_EQ(read_file(env.dir / "susp.lst"), (env.dir / "scan/susp.bin") + "\n");
}

// The link is replaced by a new regular file and the scan goes on to its normal exit code, while
// the file it pointed to keeps its contents.
TEST(ScannerProcess, ListFileThroughSymlinkIsRefused) {
    ScanEnv env;
    write_file(env.dir / "victim", "keep me");
    ASSERT_EQ(symlink((env.dir / "victim").c_str(), (env.dir / "link.lst").c_str()), 0);
    // A link planted after the removal must not be followed either: the
    // file is created exclusively.
    write_file(env.dir / "scan/eicar.com", kEicar);
    RunResult r = env.run({"-pi" + (env.dir / "link.lst"), env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    EXPECT_EQ(read_file(env.dir / "victim"), "keep me");
    struct stat st;
    // lstat looks at the name itself. stat would follow a link and report the regular file behind
    // it, so the check would pass even with the link still there.
    ASSERT_EQ(lstat((env.dir / "link.lst").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// Unlike a list file, a report path that is a link is not replaced: the run ends with 30 and the
// message goes to standard error, since there is no report to hold it.
TEST(ScannerProcess, ReportFileThatIsASymlinkIsRefused) {
    ScanEnv env;
    write_file(env.dir / "victim", "keep me");
    ASSERT_EQ(symlink((env.dir / "victim").c_str(), (env.dir / "report.log").c_str()), 0);
    write_file(env.dir / "scan/clean.txt", "x");
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 30) << r.out << r.err;
    EXPECT_TRUE(contains(r.err, "You have no write permissions for " + (env.dir / "report.log")))
        << r.err;
    EXPECT_EQ(read_file(env.dir / "victim"), "keep me");
}

// Asking for the list takes the place of scanning. The infected file in the folder proves it: a
// scan would exit with 25 and write a summary, but the code is 0 and no summary appears. The names
// come in the order in which the engine hands them out while loading.
TEST(ScannerProcess, VirusListIsWrittenOnceEachAndExits0) {
    ScanEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    RunResult r = env.run({"-g" + (env.dir / "viruses.txt"), env.dir / "scan"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(read_file(env.dir / "viruses.txt"),
              "EICAR-Test-File\nCurable-Test\nWarning-Test\nSuspicious-Test\n");
    EXPECT_TRUE(contains(r.out, "Finished, 4 records has been saved")) << r.out;
    EXPECT_FALSE(contains(env.report(), "Scan summary")) << env.report();
}

// Without a path the scanner would scan its working folder, which could also exit with 0, so the
// printed text is what shows that these options were handled.
TEST(ScannerProcess, HelpAndVersionExit0) {
    ScanEnv env;
    RunResult h = env.run({"-h"});
    EXPECT_EQ(h.code, 0);
    EXPECT_TRUE(contains(h.out, "-i4   Don't cure. If infected then delete all the file types"))
        << h.out;
    RunResult v = env.run({"-v"});
    EXPECT_EQ(v.code, 0);
    EXPECT_TRUE(contains(
        v.out, "Velmor Anti-Virus On-Demand Scanner Linux. Version 5.7.13/RELEASE build #36"))
        << v.out;
}

// A known option with a bad value exits with 30; an unknown option or a missing argument exits
// with 66. The long -j number consists of digits only but exceeds 2147483647, so it checks the
// range and not just the syntax.
TEST(ScannerProcess, OptionErrorsAndExitCodes) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    };
    const Case cases[] = {
        {{"-ePz"}, 30, "Invalid -e option"},          {{"-jabc"}, 30, "Invalid -j option"},
        {{"-j99999999999"}, 30, "Invalid -j option"}, {{"-i7"}, 30, "Invalid -i option"},
        {{"-px"}, 30, "Invalid -p option"},           {{"-xZ"}, 30, "Invalid -x option"},
        {{"-mP"}, 30, "Invalid -m option"},           {{"-z"}, 66, "invalid option"},
        {{"-o"}, 66, "requires an argument"},
    };
    for (const Case& c : cases) {
        ScanEnv env;
        RunResult r = env.run(c.args);
        // The first argument is printed on failure because all cases share these two checks.
        EXPECT_EQ(r.code, c.code) << c.args[0] << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, c.err)) << c.args[0] << "\n" << r.err;
    }
}

// A configuration file that cannot be found or read gives 65, whether the setup file or -c names
// it. One that is read but holds a bad value gives 66.
TEST(ScannerProcess, ConfigurationProblems) {
    {
        ScanEnv env;
        // Rewrites the setup file so that it points to a configuration file that does not exist.
        qivtest::write_app_setup(env.dir / "app.setup", env.dir / "missing.conf");
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 65) << r.err;
        EXPECT_TRUE(contains(r.err, (env.dir / "missing.conf") + "  config file is not found"))
            << r.err;
    }
    {
        ScanEnv env;
        RunResult r = env.run({"-c", env.dir / "nothere.conf", env.dir / "scan"});
        EXPECT_EQ(r.code, 65) << r.err;
        EXPECT_TRUE(contains(r.err, "Error reading config: ")) << r.err;
    }
    {
        ScanEnv env;
        // The key is written with a capital letter here, but the expected message names it in
        // lower case.
        env.keys["scanner.options"]["Recursion"] = "maybe";
        env.write_config();
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 66) << r.err;
        EXPECT_TRUE(
            contains(r.err,
                     "Error reading config: wrong value of parameter recursion found in section "
                     "[scanner.options]"))
            << r.err;
    }
}

// Files given with -c are applied in order, and a later one wins for the keys it sets.
// Recursion=no hides the infected file in sub, so Files=0 and exit code 0 show that this key took
// effect; with recursion the code would be 25.
TEST(ScannerProcess, SecondConfigFileOverridesKeysOfTheFirst) {
    ScanEnv env;
    write_file(env.dir / "second.conf",
               "[scanner.report]\nReportFileName=" + (env.dir / "second.log") +
                   "\n[scanner.options]\nRecursion=no\n");
    mkdir((env.dir / "scan/sub").c_str(), 0755);
    write_file(env.dir / "scan/sub/eicar.com", kEicar);
    RunResult r =
        env.run({"-c", env.dir / "main.conf", "-c", env.dir / "second.conf", env.dir / "scan"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Config file: " + (env.dir / "main.conf") +
                                    "\nConfig file: " + (env.dir / "second.conf")))
        << r.out;
    EXPECT_TRUE(contains(read_file(env.dir / "second.log"), "Scan summary: Files=0 "));
    // The report name was replaced, not added to: nothing may be written under the first file's
    // name.
    EXPECT_FALSE(exists(env.dir / "report.log"));
}

// A missing folder and a missing base file both exit with 50 and differ only in the message; a
// base file that is present but malformed exits with 55.
TEST(ScannerProcess, BasesProblems) {
    {
        ScanEnv env;
        env.keys["path"]["BasesPath"] = env.dir / "nobases";
        env.write_config();
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 50) << r.err;
        EXPECT_TRUE(contains(r.err, "Loading bases error(Directory not found)")) << r.err;
    }
    {
        ScanEnv env;
        unlink((env.dir / "bases/standin.bases").c_str());
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 50) << r.err;
        EXPECT_TRUE(contains(r.err, "Loading bases error(Database files not found)")) << r.err;
    }
    {
        ScanEnv env;
        // The added line has a valid kind and name, but zz is not hexadecimal, so the engine
        // rejects the whole file although the lines before it are good.
        write_file(env.dir / "bases/standin.bases", standin_bases() + "infected Broken zz\n");
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 55) << r.err;
        EXPECT_TRUE(contains(r.err, "Loading bases error(Bases are corrupted)")) << r.err;
    }
}

// Two named pipes fix the order of events without sleeping: the action reports that it runs, the
// signal is sent, and only then may the action finish.
TEST(ScannerProcess, SignalsEndTheRunWith30) {
    struct Case {
        int sig;
        std::string out;
        std::string report;
    };
    const Case cases[] = {
        {SIGTERM, "Terminated\n", "Qivscanner is terminated by SIGTERM"},
        {SIGINT, "Interrupted\n", "Qivscanner is interrupted by SIGINT"},
        {SIGSEGV, "Scanning sigmentation fault, please send a report to Velmor Lab\n", ""},
    };
    for (const Case& c : cases) {
        ScanEnv env;
        const std::string fifo = env.dir / "ready.fifo", go = env.dir / "go.fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
        // The action's command says it runs, then waits until the signal was sent.
        env.keys["scanner.object"]["OnInfected"] = "Exec echo ready > " + fifo + "; cat " + go;
        env.write_config();
        write_file(env.dir / "scan/eicar.com", kEicar);
        // A crash ends the process at once, without removing the engine's
        // temporary files: they go to the case's folder, not to /tmp.
        const char* tmp = getenv("TMP");
        // Copied because the setenv below can invalidate the pointer that getenv returned. The
        // pointer itself is later used only to tell whether the variable was set.
        const std::string old_tmp = tmp ? tmp : "";
        if (c.sig == SIGSEGV) setenv("TMP", env.dir.path().c_str(), 1);
        RunResult r = env.run({env.dir / "scan"}, [&](pid_t pid) {
            // The scanner waits for its action, long after its handlers are in place.
            int fd = open(fifo.c_str(), O_RDONLY);
            // A failed assertion here leaves only this callback, not the test.
            ASSERT_GE(fd, 0);
            char buffer[64];
            // Reads up to end of file, which comes when the echo has closed its end; by then the
            // shell is moving on to cat.
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
            close(fd);
            kill(pid, c.sig);
            // Opening for writing pairs with the waiting cat, and closing at once gives it end of
            // file, so the command can finish and is not left behind.
            close(open(go.c_str(), O_WRONLY));
        });
        // The environment belongs to the test process, so it is put back for the cases and tests
        // that follow.
        if (tmp) {
            setenv("TMP", old_tmp.c_str(), 1);
        } else {
            unsetenv("TMP");
        }
        EXPECT_EQ(r.code, 30) << c.sig << r.out << r.err;
        EXPECT_TRUE(contains(r.out, c.out)) << r.out;
        // The segmentation fault case has an empty report text because only its message on
        // standard output is checked.
        if (!c.report.empty()) {
            EXPECT_TRUE(contains(env.report(), c.report)) << env.report();
        }
    }
}

TEST(ScannerProcess, ExecActionRunsTheCommandForTheFile) {
    ScanEnv env;
    env.keys["scanner.object"]["OnInfected"] =
        "Exec echo %FILENAME% %VIRUSNAME% > " + (env.dir / "ran.txt");
    env.write_config();
    // A name that would mean something to a shell stays plain text.
    const std::string file = env.dir / "scan/e;$(touch x).com";
    write_file(file, kEicar);
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    // The command gets the bare file name, while the report line below has the full path. Had the
    // shell interpreted the name, the semicolon would have split the command and touch would have
    // created x.
    EXPECT_EQ(read_file(env.dir / "ran.txt"), "e;$(touch x).com EICAR-Test-File\n");
    EXPECT_FALSE(exists(env.dir / "x"));
    EXPECT_TRUE(contains(env.report(), " for file " + file + " was executed with code 0"))
        << env.report();
}

// Root starts a copy owned by user 65534 with the set-user-id bit, so the real id is 0 and the
// effective id is 65534. Where the system does not allow such a run, the test is skipped instead
// of failing.
TEST(ScannerProcess, DifferingRealAndEffectiveUserIdsAreRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a set-user-id copy";
    ScanEnv env;
    const std::string copy = env.dir / "qivscanner-suid";
    ASSERT_EQ(system(("cp '" + std::string(QIVSCANNER_PATH) + "' '" + copy + "'").c_str()), 0);
    ASSERT_EQ(chown(copy.c_str(), 65534, 65534), 0);
    // Set after chown, because changing the owner clears the set-user-id bit of an executable.
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);
    // The copy acts as user 65534, so it needs access to the folder and a report file that anyone
    // may write.
    chmod(env.dir.path().c_str(), 0755);
    write_file(env.dir / "report.log", "");
    chmod((env.dir / "report.log").c_str(), 0666);
    const std::string cmd = "QIV_APPSETUP_PATH='" + (env.dir / "app.setup") + "' '" + copy +
                            "' -o '" + (env.dir / "report.log") + "' '" + (env.dir / "scan") +
                            "' > '" + (env.dir / "out.txt") + "' 2>&1";
    int status = system(cmd.c_str());
    const std::string out = read_file(env.dir / "out.txt");
    // Tested before WEXITSTATUS is used, which has a meaning only for a process that exited
    // normally.
    if (contains(out, "You have no write permissions") || !WIFEXITED(status))
        GTEST_SKIP() << "the set-user-id copy cannot run here: " << out;
    struct stat st;
    ASSERT_EQ(stat(copy.c_str(), &st), 0);
    if (!(st.st_mode & S_ISUID)) GTEST_SKIP();
    // On a nosuid mount the bit is ignored, both ids are 0 and the scan simply succeeds; that says
    // nothing about the check.
    if (WEXITSTATUS(status) == 0 && !contains(out, "Security error"))
        GTEST_SKIP() << "mounted nosuid";
#if !defined(__SANITIZE_ADDRESS__)
    // (The leak checker of a sanitizer build fails the exit of a
    // set-user-id process whatever its options say.)
    EXPECT_EQ(WEXITSTATUS(status), 30) << out;
#endif
    EXPECT_TRUE(contains(out, "Security error: real user id is not equal to effective user id"))
        << out;
}

TEST(ScannerProcess, PathListLinesOfAnyLengthAreReadWhole) {
    ScanEnv env;
    std::string deep = env.dir / "scan";
    // A path well beyond 1024 bytes, built from folders of 200 characters.
    for (int i = 0; i < 7; ++i) {
        // Each name stays below the usual limit of 255 bytes for one component, while seven levels
        // add 7 * 201 = 1407 bytes. The letters run from a to g.
        deep += "/" + std::string(200, static_cast<char>('a' + i));
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    const std::string file = deep + "/eicar.com";
    write_file(file, kEicar);
    ASSERT_GT(file.size(), 1024u);
    // The carriage return must not become part of the path and the blank line must not be taken
    // for a path; either would show up as a scanning error or a wrong list.
    write_file(env.dir / "list.txt", file + "\r\n\n");
    RunResult r = env.run({"-@" + (env.dir / "list.txt"), "-pi" + (env.dir / "inf.lst")});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    EXPECT_EQ(read_file(env.dir / "inf.lst"), file + "\n");
    EXPECT_FALSE(contains(r.out, "Error on scanning")) << r.out;
}

// Turning the cache on without naming its database ends the run. The message is looked for in the
// report, so the report has to be open by then.
TEST(ScannerProcess, CacheWithoutDatabaseExits30) {
    ScanEnv env;
    env.keys["scanner.options"]["VCache"] = "yes";
    env.write_config();
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 30) << r.err;
    EXPECT_TRUE(contains(env.report(), "Vcache database file is not set")) << env.report();
}

}  // namespace
