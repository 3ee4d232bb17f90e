/*
 * Checks run_program and ScannerEnv with small shell scripts in place of a scanner. Each script
 * prints its arguments, environment or working folder, and the tests compare the captured text
 * with what was passed in.
 */
#include "qivtest/scanner_env.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

namespace {

// A stand-in "scanner": a shell script that shows what it was given.
std::string script(const qivtest::TempDir& dir, const std::string& body) {
    const std::string path = dir.write("program.sh", "#!/bin/sh\n" + body);
    // The script is executed directly through its "#!/bin/sh" line, so it needs the execute bit.
    chmod(path.c_str(), 0755);
    return path;
}

TEST(RunProgram, CapturesOutputExitCodeEnvironmentAndFolder) {
    qivtest::TempDir dir;
    const std::string program =
        script(dir, "echo \"$1|$2|$QIVTEST_VALUE|$(pwd)\"\necho err >&2\nexit 3\n");
    const qivtest::RunResult r = qivtest::run_program(
        program, {"a b", ""}, {{"QIVTEST_VALUE", "v"}}, dir.path(), dir / "capture");
    EXPECT_EQ(r.code, 3);
    // "a b" arrives as one argument, and the empty second one leaves nothing between its bars.
    EXPECT_EQ(r.out, "a b||v|" + dir.path() + "\n");
    EXPECT_EQ(r.err, "err\n");
}

TEST(RunProgram, SignalEndsWith128PlusTheSignal) {
    qivtest::TempDir dir;
    // With exec, sleep takes over the shell's process, so the signal sent to that pid leaves no
    // separate sleep behind.
    const std::string program = script(dir, "echo started\nexec sleep 600\n");
    pid_t seen = 0;
    const qivtest::RunResult r =
        qivtest::run_program(program, {}, {}, dir.path(), dir / "capture", [&](pid_t pid) {
            seen = pid;
            kill(pid, SIGTERM);
        });
    EXPECT_GT(seen, 0);
    // SIGTERM is 15 on Linux, so the code is 143, as a shell would report it.
    EXPECT_EQ(r.code, 128 + SIGTERM);
}

TEST(ScannerEnv, FolderConfigurationAndInstallInformation) {
    qivtest::TempDir programs;
    qivtest::ScannerEnv env(script(programs, "echo \"$QIV_APPSETUP_PATH|$(pwd)|$*\"\n"));
    EXPECT_EQ(env.keys["path"]["BasesPath"], env.dir / "bases");
    EXPECT_EQ(env.keys["path"].count("TrustedKeyFile"), 0u);
    EXPECT_EQ(env.keys["scanner.report"]["ReportFileName"], env.dir / "report.log");
    EXPECT_EQ(env.keys["scanner.options"]["Cure"], "no");
    EXPECT_EQ(qivtest::parse_ini(qivtest::read_text(env.dir / "main.conf")), env.keys);
    EXPECT_EQ(qivtest::read_text(env.dir / "app.setup"),
              "[1046]\nID=1046\nDEFAULTCONFIG=" + (env.dir / "main.conf") + "\n");
    EXPECT_TRUE(qivtest::exists_nofollow(env.dir / "scan"));

    // A change in keys reaches main.conf through write_config, so that call has to come before the
    // file is read back.
    env.keys["scanner.options"]["Cure"] = "yes";
    env.write_config();
    EXPECT_EQ(qivtest::parse_ini(qivtest::read_text(env.dir / "main.conf")), env.keys);

    qivtest::RunResult r = env.run({"-v"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, (env.dir / "app.setup") + "|" + env.dir.path() + "|-v\n");
    // The third argument replaces the working folder; the setup file path stays the same.
    r = env.run({}, {}, env.dir / "scan");
    EXPECT_EQ(r.out, (env.dir / "app.setup") + "|" + (env.dir / "scan") + "|\n");
}

}  // namespace
