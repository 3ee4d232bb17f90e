// The shipped qivscanner, on the real engine, against a private copy of the
// generated and signed demo bases (QIV_DEMO_DIR) trusted through the
// configuration's trusted key file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <tuple>

#include "scanner/qiv_av_engine_port.h"
#include "scanner/tests/test_env.h"

using namespace scantest;
namespace fs = std::filesystem;

namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Flips one byte of a file in its middle.
void flip_byte(const std::string& path) {
    std::string bytes = read_file(path);
    // ASSERT_FALSE returns from this helper only, not from the calling test, and it needs a void
    // function. An empty file has no middle byte to flip.
    ASSERT_FALSE(bytes.empty()) << path;
    // XOR with 0x20 changes one bit whatever the byte was, for example 0x41 becomes 0x61, so the
    // content differs while the file keeps its length.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    write_file(path, bytes);
}

// The shipped scanner over a private copy of the demo bases.
class DemoEnv : public qivtest::ScannerEnv {
public:
    // The tests rely on what this leaves in the environment: the bases under bases/, the key as
    // trusted.key, and path settings naming both. They damage or redirect these before a run.
    DemoEnv() : ScannerEnv(QIVSCANNER_PATH) { use_demo_bases(QIV_DEMO_DIR); }

    // Whether the demo bases carry the threat (some need optional code modules).
    static bool has_threat(const std::string& name) {
        const std::string list = read_file(std::string(QIV_DEMO_DIR) + "/threats.txt");
        // The newlines on both sides make this a whole-line match, so "Demo" would not match a
        // line "Demo-Curable". The one put before the list lets its first line match as well.
        return contains("\n" + list, "\n" + name + "\n");
    }
};

// The marker the demo bases' curable record looks for (qivgen.demo).
const std::string kCurableMark = "QIV-DEMO-CURABLE-MARKER-0123456789";

// --- Bases: trust, absence, damage --------------------------------------------
// These need the engine's loading only.

TEST(ScannerEngine, MissingBasesExit50) {
    struct Case {
        const char* what;
        std::function<void(DemoEnv&)> change;
    };
    const Case cases[] = {
        {"no bases folder", [](DemoEnv& e) { e.keys["path"]["BasesPath"] = e.dir / "nowhere"; }},
        {"no set file", [](DemoEnv& e) { fs::remove(e.dir / "bases/ovu.set"); }},
        {"a listed base missing", [](DemoEnv& e) { fs::remove(e.dir / "bases/demo.avc"); }},
    };
    // Each case gets a fresh environment, since the change made for one would spoil the bases for
    // the next.
    for (const Case& c : cases) {
        DemoEnv env;
        c.change(env);
        // Needed after the change, because a case may alter only the keys in memory; the scanner
        // process sees them once they are in the configuration file.
        env.write_config();
        write_file(env.dir / "scan/clean.txt", "plain\n");
        RunResult r = env.run({env.dir / "scan"});
        // Absent bases end with 50, while bases that are present but fail their checks end with 55
        // in the next test. Callers can tell the two apart by the code alone.
        EXPECT_EQ(r.code, 50) << c.what << "\n" << r.out << r.err;
    }
}

TEST(ScannerEngine, TamperedOrUntrustedBasesExit55) {
    struct Case {
        const char* what;
        std::function<void(DemoEnv&)> change;
    };
    const Case cases[] = {
        {"tampered base file", [](DemoEnv& e) { flip_byte(e.dir / "bases/demo.avc"); }},
        {"tampered set file", [](DemoEnv& e) { flip_byte(e.dir / "bases/ovu.set"); }},
        // Without the setting the built-in key decides, and it did not sign
        // the demo bases.
        {"built-in key only", [](DemoEnv& e) { e.keys["path"].erase("TrustedKeyFile"); }},
        {"key that does not parse",
         [](DemoEnv& e) { write_file(e.dir / "trusted.key", "0001!!!!\n"); }},
    };
    for (const Case& c : cases) {
        DemoEnv env;
        c.change(env);
        env.write_config();
        write_file(env.dir / "scan/clean.txt", "plain\n");
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 55) << c.what << "\n" << r.out << r.err;
        // The two streams are joined because the test asks only that the message is shown, not on
        // which of them.
        EXPECT_TRUE(contains(r.err + r.out, "Loading bases error")) << c.what << "\n"
                                                                    << r.out << r.err;
    }
}

TEST(ScannerEngine, TrustedKeyFileOthersCouldChangeIsRefused) {
    struct Case {
        const char* what;
        std::function<void(DemoEnv&)> change;
    };
    // Beyond the owner's write bit, 0664 sets only the group's and 0646 only that of others, so
    // each of the two permission checks is tested alone.
    const Case cases[] = {
        {"group-writable", [](DemoEnv& e) { chmod((e.dir / "trusted.key").c_str(), 0664); }},
        {"world-writable", [](DemoEnv& e) { chmod((e.dir / "trusted.key").c_str(), 0646); }},
        {"symbolic link",
         [](DemoEnv& e) {
             // The link leads to the unchanged real key, so a refusal can come only from
             // trusted.key being a link, not from the content.
             fs::rename(e.dir / "trusted.key", e.dir / "real.key");
             fs::create_symlink(e.dir / "real.key", e.dir / "trusted.key");
         }},
        {"missing", [](DemoEnv& e) { fs::remove(e.dir / "trusted.key"); }},
        {"empty", [](DemoEnv& e) { write_file(e.dir / "trusted.key", "\n"); }},
    };
    for (const Case& c : cases) {
        DemoEnv env;
        c.change(env);
        write_file(env.dir / "scan/clean.txt", "plain\n");
        // There is no write_config() before this run, as these cases change files only and leave
        // the keys alone.
        RunResult r = env.run({env.dir / "scan"});
        // A key file refused as a file gives 66. The unparsable key of the previous test passes
        // this stage and fails later, while the bases load, with 55.
        EXPECT_EQ(r.code, 66) << c.what << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(r.err, "Cannot use trusted key file " + (env.dir / "trusted.key")))
            << c.what << r.err;
    }
}

// --- Detection ----------------------------------------------------------------
// These need the kernel's matching of the demo records.

TEST(ScannerEngine, EicarFolderExits25WithReportLineAndSummary) {
    DemoEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    write_file(env.dir / "scan/clean.txt", "Nothing to see here.\n");
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    const std::string report = env.report();
    EXPECT_TRUE(contains(report, env.dir / "scan/eicar.com\tINFECTED\tEICAR-Test-File")) << report;
    // The folder named on the command line is not counted, hence Folders=0. The blank after
    // Infected=1 ends the number, so a count such as 10 would not match.
    EXPECT_TRUE(contains(report, "Scan summary: Files=2 Folders=0 Archives=0 Packed=0 Infected=1 "))
        << report;
    // The console separates path, result and threat with blanks, where the report uses tabs.
    EXPECT_TRUE(contains(r.out, env.dir / "scan/eicar.com INFECTED EICAR-Test-File")) << r.out;
}

// Loading the bases works inside the bases folder; the scan must still start
// from the caller's working folder.
TEST(ScannerEngine, NoPathScansTheWorkingFolderAfterTheBasesLoad) {
    DemoEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    // The third argument is the scanner's working folder. The second, empty here, is the callback
    // that the SIGTERM test uses to act while the scanner runs.
    RunResult r = env.run({}, {}, env.dir / "scan");
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    EXPECT_TRUE(contains(env.report(), "The scan path: " + (env.dir / "scan"))) << env.report();
    EXPECT_TRUE(contains(env.report(), env.dir / "scan/eicar.com\tINFECTED\tEICAR-Test-File"))
        << env.report();
}

TEST(ScannerEngine, CleanFolderExits0) {
    DemoEnv env;
    write_file(env.dir / "scan/a.txt", "plain");
    mkdir((env.dir / "scan/sub").c_str(), 0755);
    write_file(env.dir / "scan/sub/b.txt", std::string(100000, 'x'));
    // The EICAR string not at the start of a file is not the test file.
    write_file(env.dir / "scan/sub/quoted.txt", "The test string is " + kEicar + "\n");
    RunResult r = env.run({env.dir / "scan"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    // The three files are a.txt, b.txt and quoted.txt, and the one folder is sub, so a subfolder
    // counts while the starting folder does not.
    EXPECT_TRUE(contains(env.report(), "Scan summary: Files=3 Folders=1 ")) << env.report();
}

TEST(ScannerEngine, NearMissOfAVariantIsAWarningExit21) {
    DemoEnv env;
    write_file(env.dir / "scan/variant.bin", "QIV-DEMO-VARIANT-CHANGED-BODY!!!\n");
    RunResult r = env.run({env.dir / "scan"});
    // The threat is still named for a near miss, but as WARNING with exit code 21 instead of
    // INFECTED with 25.
    EXPECT_EQ(r.code, 21) << r.out << r.err;
    EXPECT_TRUE(contains(env.report(), env.dir / "scan/variant.bin\tWARNING\tDemo-Variant"))
        << env.report();
}

TEST(ScannerEngine, CurableFileIsCuredWithBackupExits5) {
    // Has to come before any expectation: bases built without the optional code modules lack this
    // threat, and the test would fail for a reason outside the scanner.
    if (!DemoEnv::has_threat("Demo-Curable"))
        GTEST_SKIP() << "the demo bases carry no curable threat";
    DemoEnv env;
    fs::create_directory(env.dir / "backup");
    env.keys["scanner.path"]["BackupPath"] = env.dir / "backup";
    env.keys["scanner.options"]["Cure"] = "yes";
    env.write_config();
    const std::string file = env.dir / "scan/curable.bin";
    const std::string original = kCurableMark + "\npayload of the curable demo file\n";
    write_file(file, original);
    RunResult r = env.run({env.dir / "scan"});
    // A run whose only threat was cured ends with 5, not with the 25 of an infection that remains.
    EXPECT_EQ(r.code, 5) << r.out << r.err;
    EXPECT_EQ(read_file(file).find(kCurableMark), std::string::npos);
    // The slash binds before the plus, and file is an absolute path, so the backup repeats the
    // whole path below the backup folder: for /t/scan/curable.bin it is
    // /t/backup/t/scan/curable.bin.
    EXPECT_EQ(read_file(env.dir / "backup" + file), original);
    EXPECT_TRUE(contains(env.report(), file + "\tCURED\tDemo-Curable")) << env.report();
}

// The read-ahead changes nothing the user sees: over the same tree (files
// of one and of several read blocks, threats in the folder and in a
// subfolder, a link), the console lines and the report are the same line for
// line without it and with it (the times taken out), and so is the exit code.
TEST(ScannerEngine, ReadAheadChangesNoLineOfTheConsoleOrTheReport) {
    DemoEnv env;
    // With ShowOk set for both console and report, clean files get lines too, so the comparison
    // covers their order and not just the few threats.
    env.keys["scanner.display"]["ShowOk"] = "yes";
    env.keys["scanner.report"]["ShowOk"] = "yes";
    env.write_config();
    const std::string eicar = read_file(std::string(QIV_DEMO_DIR) + "/files/eicar.com");
    for (int i = 0; i < 40; ++i) {
        const std::string name = env.dir / ("scan/c" + std::to_string(i));
        // Every fourth file is large: i = 0, 4, up to 36 gives ten files of 70000 to 70036 bytes
        // among thirty tiny ones. The differing sizes mix slow and quick reads.
        write_file(name, i % 4 == 0 ? std::string(70000 + i, 'a') : "clean " + std::to_string(i));
    }
    fs::create_directory(env.dir / "scan/sub");
    write_file(env.dir / "scan/e1.com", eicar);
    write_file(env.dir / "scan/e2.txt", eicar + std::string(100000, 'b'));
    write_file(env.dir / "scan/sub/e3.com", eicar);
    write_file(env.dir / "scan/sub/clean", "clean");
    fs::create_symlink(env.dir / "scan/e1.com", env.dir / "scan/to_e1");
    // Starts the program through run_program() directly so that QIV_READ_AHEAD can be set for the
    // child; everything else stays equal between the two runs.
    const auto run = [&](const char* files_ahead) {
        // Both runs start from an empty report, so nothing of the first can show up in the
        // comparison of the second.
        write_file(env.dir / "report.log", "");
        qivtest::RunResult r = qivtest::run_program(env.program, {env.dir / "scan"},
                                                    {{"QIV_APPSETUP_PATH", env.dir / "app.setup"},
                                                     {"QIV_MONITOR_DEVICE", env.dir / "no-device"},
                                                     {"QIV_READ_AHEAD", files_ahead}},
                                                    env.dir.path(), env.dir / "scanner");
        // Cuts the opening bracket, date and time, so a report line starts at its letter, as in
        // "A] ", and cuts ScanTime= up to the end of the line. The dot does not match a newline,
        // so the line structure survives.
        const std::regex stamp(R"(\[\d\d-\d\d-\d{4} \d\d:\d\d:\d\d |ScanTime=.*)");
        return std::make_tuple(r.code, std::regex_replace(r.out, stamp, ""),
                               std::regex_replace(env.report(), stamp, ""));
    };
    const auto [alone_code, alone_out, alone_report] = run("0");
    const auto [ahead_code, ahead_out, ahead_report] = run("16");
    // Pins the plain run to a known result first; without this, two runs that failed in the same
    // way would compare as equal.
    EXPECT_EQ(alone_code, 25) << alone_out;
    EXPECT_EQ(ahead_code, alone_code);
    EXPECT_EQ(ahead_out, alone_out);
    EXPECT_EQ(ahead_report, alone_report);
    EXPECT_TRUE(contains(ahead_out, "sub/e3.com INFECTED")) << ahead_out;
    // The count is 40 numbered files, two beside them, two in sub, and the link to_e1, which
    // counts as a file of its own: 40 + 2 + 2 + 1 = 45.
    EXPECT_TRUE(contains(ahead_report, "Files=45 ")) << ahead_report;
}

TEST(ScannerEngine, InfectedActionsRemoveAndMove) {
    {
        DemoEnv env;
        write_file(env.dir / "scan/eicar.com", kEicar);
        write_file(env.dir / "scan/clean.txt", "plain\n");
        RunResult r = env.run({"-i4", env.dir / "scan"});
        // Removing the file does not soften the exit code: the run still reports that an infection
        // was found.
        EXPECT_EQ(r.code, 25) << r.out << r.err;
        EXPECT_FALSE(exists(env.dir / "scan/eicar.com"));
        EXPECT_TRUE(exists(env.dir / "scan/clean.txt"));
        EXPECT_TRUE(contains(env.report(), "File " + (env.dir / "scan/eicar.com") + " was removed"))
            << env.report();
    }
    {
        DemoEnv env;
        fs::create_directory(env.dir / "quarantine");
        // The action is one string, the word Move followed by the target folder. The folder is
        // created beforehand, and the moved file keeps its base name there.
        env.keys["scanner.object"]["OnInfected"] = "Move " + (env.dir / "quarantine");
        env.write_config();
        write_file(env.dir / "scan/eicar.com", kEicar);
        RunResult r = env.run({env.dir / "scan"});
        EXPECT_EQ(r.code, 25) << r.out << r.err;
        EXPECT_FALSE(exists(env.dir / "scan/eicar.com"));
        EXPECT_EQ(read_file(env.dir / "quarantine/eicar.com"), kEicar);
    }
}

TEST(ScannerEngine, InfectedListHoldsTheInfectedFiles) {
    DemoEnv env;
    write_file(env.dir / "scan/eicar.com", kEicar);
    // Blanks and a line end after the EICAR string leave it the test file, whereas text in front
    // of it, as in CleanFolderExits0, does not.
    write_file(env.dir / "scan/padded.txt", kEicar + "   \r\n");
    write_file(env.dir / "scan/clean.txt", "plain\n");
    RunResult r = env.run({"-pi" + (env.dir / "infected.lst"), env.dir / "scan"});
    EXPECT_EQ(r.code, 25) << r.out << r.err;
    const std::string list = read_file(env.dir / "infected.lst");
    EXPECT_TRUE(contains(list, env.dir / "scan/eicar.com\n")) << list;
    EXPECT_TRUE(contains(list, env.dir / "scan/padded.txt\n")) << list;
    EXPECT_FALSE(contains(list, "clean.txt")) << list;
}

TEST(ScannerEngine, VirusListNamesTheThreatsOfTheBasesAndExits0) {
    DemoEnv env;
    // With -g the run writes the names from the bases and needs no path to scan.
    RunResult r = env.run({"-g" + (env.dir / "viruses.txt")});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string list = read_file(env.dir / "viruses.txt");
    EXPECT_TRUE(contains(list, "EICAR-Test-File\n")) << list;
    EXPECT_TRUE(contains(list, "Demo-Variant\n")) << list;
    EXPECT_FALSE(contains(list, "#")) << list;
}

// The engine loaded, the run still ends on SIGTERM with 30 and "Terminated".
TEST(ScannerEngine, SigtermEndsTheRunWith30) {
    DemoEnv env;
    // Two FIFOs fix the order without sleeping: ready tells the test that the action runs, and go
    // holds the action until the signal has been sent.
    const std::string fifo = env.dir / "ready.fifo", go = env.dir / "go.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(go.c_str(), 0600), 0);
    // The action's command says it runs, then waits until the signal was sent.
    env.keys["scanner.object"]["OnInfected"] = "Exec echo ready > " + fifo + "; cat " + go;
    env.write_config();
    write_file(env.dir / "scan/eicar.com", kEicar);
    RunResult r = env.run({env.dir / "scan"}, [&](pid_t pid) {
        // The scanner waits for its action, long after its handlers are in place.
        int fd = open(fifo.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buffer[64];
        // Reads until end of file, which comes when echo has closed its end; from then on the
        // command only has the cat on the second FIFO left.
        while (read(fd, buffer, sizeof buffer) > 0) {
        }
        close(fd);
        // Sent to the scanner's process alone, so the shell command of the action does not get
        // this signal from the test.
        kill(pid, SIGTERM);
        // Opening for writing waits until cat has the FIFO open, and closing at once gives cat its
        // end of file. Done before the kill, this could let the scan finish before the signal
        // arrives.
        close(open(go.c_str(), O_WRONLY));
    });
    // The infected file was already found, yet the code is 30 and not 25: the termination takes
    // precedence.
    EXPECT_EQ(r.code, 30) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "Terminated\n")) << r.out;
    EXPECT_TRUE(contains(env.report(), "Qivscanner is terminated by SIGTERM")) << env.report();
}

// --- The engine seam over the wrapper, in process ----------------------------

// Records what the engine reports.
class RecordingEvents : public EngineEvents {
public:
    void on_yield() override { ++yields; }
    void on_object_begin(const std::string& name) override { log.push_back("begin " + name); }
    // The bits are logged in decimal, so the tests look for 4 where the result holds 0x4, and for
    // 2048 where it holds 0x800.
    void on_object_done(const std::string& name, uint32_t bits) override {
        log.push_back("done " + name + " " + std::to_string(bits));
    }
    void on_object_message(int type, const std::string& text) override {
        log.push_back("message " + std::to_string(type) + " " + text);
    }
    bool before_cure() override {
        log.push_back("before_cure");
        return false;
    }
    std::vector<std::string> log;
    int yields = 0;
};

// Strips the line ends because set_trusted_key() is handed the key's text itself, not the path of
// a key file.
std::string demo_key() {
    std::string key = read_file(std::string(QIV_DEMO_DIR) + "/trusted.key");
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    return key;
}

TEST(ScannerEnginePort, LoadsTheDemoBasesAndReportsTheirNamesAndInformation) {
    QivAvEnginePort port;
    port.set_trusted_key(demo_key());
    std::vector<std::string> names;
    port.load_bases(
        std::string(QIV_DEMO_DIR) + "/bases", [&](const std::string& n) { names.push_back(n); }, 0);
    EXPECT_NE(std::find(names.begin(), names.end(), "EICAR-Test-File"), names.end());
    EngineBasesInfo info = port.bases_info();
    // These three values pin the date carried by the demo bases and have to change along with it
    // when the bases are generated anew.
    EXPECT_EQ(info.year, 2026);
    EXPECT_EQ(info.month, 12);
    EXPECT_EQ(info.day, 16);
}

TEST(ScannerEnginePort, EngineFailuresBecomeScanEngineErrors) {
    QivAvEnginePort port;
    // Uses try and catch instead of EXPECT_THROW because the error's code must be examined too.
    // ADD_FAILURE catches the case where nothing was thrown.
    try {
        port.set_trusted_key("0001!!!!");
        ADD_FAILURE() << "a key that does not parse was accepted";
    } catch (const ScanEngineError& e) {
        EXPECT_EQ(e.code, ScanEngineError::kBadFormat);
    }
    // The port takes a good key after refusing a bad one, so the next failure can come only from
    // the missing folder.
    port.set_trusted_key(demo_key());
    TempDir dir;
    try {
        port.load_bases(dir / "nowhere", {}, 0);
        ADD_FAILURE() << "a missing folder loaded";
    } catch (const ScanEngineError& e) {
        EXPECT_EQ(e.code, ScanEngineError::kFolderNotFound);
    }
    // The demo bases are not signed with the built-in key.
    port.set_trusted_key("");
    try {
        port.load_bases(std::string(QIV_DEMO_DIR) + "/bases", {}, 0);
        ADD_FAILURE() << "bases signed with an untrusted key loaded";
    } catch (const ScanEngineError& e) {
        // Asks only for the top bit of the code, so the test does not depend on which particular
        // error the engine gives for a wrong signature.
        EXPECT_NE(e.code & 0x80000000u, 0u);
    }
}

TEST(ScannerEnginePort, NameCallbackFailureLeavesTheLoadAndIsRethrown) {
    QivAvEnginePort port;
    port.set_trusted_key(demo_key());
    int calls = 0;
    EXPECT_THROW(port.load_bases(
                     std::string(QIV_DEMO_DIR) + "/bases",
                     [&](const std::string&) {
                         ++calls;
                         throw std::runtime_error("disk full");
                     },
                     0),
                 std::runtime_error);
    // The bases hold several names, so a count of one shows that the callback was not called again
    // after it threw.
    EXPECT_EQ(calls, 1);
}

// The status the scanner hands over with a descriptor (zeros for none).
struct stat status_of(int fd) {
    struct stat st {};
    if (fd >= 0) {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one.
        EXPECT_EQ(fstat(fd, &st), 0);
    }
    return st;
}

// A file that is gone or is no longer a regular file when the engine comes
// to it is that file's error, not the end of the run.
TEST(ScannerEnginePort, VanishedOrReplacedFileIsAnErrorOfThatFileOnly) {
    QivAvEnginePort port;
    port.set_trusted_key(demo_key());
    port.load_bases(std::string(QIV_DEMO_DIR) + "/bases", {}, 0);
    TempDir dir;
    mkdir((dir / "folder").c_str(), 0755);
    for (const std::string& path : {dir / "gone", dir / "folder"}) {
        RecordingEvents events;
        EngineCheckResult result;
        // Opening a folder read-only succeeds, so that case hands the engine a valid descriptor of
        // the wrong kind, while the missing file gives it none.
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);  // -1 for the one gone
        EXPECT_NO_THROW(port.check_file(fd, status_of(fd), path, 0x1000, result, events)) << path;
        if (fd >= 0) close(fd);
        EXPECT_EQ(result.bits, 0x800u) << path;
        // Stops here on an empty log, since back() on an empty vector is undefined.
        ASSERT_FALSE(events.log.empty()) << path;
        // Even a file that could not be checked ends with its done event, carrying the same bits
        // as the result: 0x800 is 2048.
        EXPECT_EQ(events.log.back(), "done " + path + " 2048");
    }
    // The engine is still ready for the next file.
    write_file(dir / "clean.txt", "plain\n");
    RecordingEvents events;
    EngineCheckResult result;
    const int fd = open((dir / "clean.txt").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_NO_THROW(port.check_file(fd, status_of(fd), dir / "clean.txt", 0x1000, result, events));
    close(fd);
}

TEST(ScannerEnginePort, ChecksReportTheirObjectsToTheEventsOfThatCheck) {
    QivAvEnginePort port;
    port.set_trusted_key(demo_key());
    port.load_bases(std::string(QIV_DEMO_DIR) + "/bases", {}, 0);
    TempDir dir;
    write_file(dir / "eicar.com", kEicar);
    RecordingEvents events;
    EngineCheckResult result;
    const int fd = open((dir / "eicar.com").c_str(), O_RDONLY | O_CLOEXEC);
    port.check_file(fd, status_of(fd), dir / "eicar.com", 0x1000, result, events);
    close(fd);
    EXPECT_EQ(result.bits, 0x4u);
    // Compares the whole vector, so a threat listed twice or a second name would fail as well.
    EXPECT_EQ(result.infected, std::vector<std::string>{"EICAR-Test-File"});
    auto at = [&](const std::string& line) {
        return std::find(events.log.begin(), events.log.end(), line);
    };
    auto named = at("message 1 EICAR-Test-File");
    EXPECT_NE(named, events.log.end());
    // Iterators of a vector compare by position, so this checks the order: the threat is named
    // before its object is reported done.
    EXPECT_LT(named, at("done " + (dir / "eicar.com") + " 4"));
    // Outside a check nothing reaches those events, and stopping is harmless.
    const std::size_t seen = events.log.size();
    EXPECT_NO_THROW(port.stop_scan());
    EXPECT_EQ(events.log.size(), seen);
}

}  // namespace
