// upd-fetch from a folder source: whole files, a size mismatch, and a copy
// cancelled by SIGINT midway that the next run resumes after the bytes on
// disk; from nginx directly and through tinyproxy; from vsftpd, passive and
// active.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qivtest/scanner_env.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "qivtest/waits.h"

namespace {

// Byte i is the low byte of (i * 7) ^ (i >> 11). The first term repeats every 256 bytes and the
// second changes every 2048, so blocks differ: byte 0 is 0, byte 256 is 0 again (1792 ^ 0), byte
// 2048 is 1 (14336 ^ 1). A block copied to the wrong place therefore shows in a comparison, up to
// the full period of 2048 * 256 = 524288 bytes.
std::string pattern(size_t size) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 7) ^ (i >> 11));
    return data;
}

// Gives -1 when stat fails, so a missing file stays distinct from an empty one.
off_t sizeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

TEST(UpdFetch, FolderSource) {
    qivtest::TempDir dir("upd-fetch");
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "src/diffs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    qivtest::write_text(dir / "src/a.vrz", pattern(1000));
    qivtest::write_text(dir / "src/diffs/b.vrz", pattern(250000));
    // An argument may carry the expected size after a colon. c.vrz is never created, so its entry
    // must fail whatever size it names.
    auto run = qivtest::run_program(
        UPD_FETCH_PATH, {dir / "src/", dir / "dst/", "a.vrz", "diffs/b.vrz:250000", "c.vrz:5"}, {},
        dir.path(), dir / "run");
    // One failed file is enough for exit code 1, although the other two arrive and are reported in
    // argument order.
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out,
              "a.vrz: 0 Success, 1000 bytes received\n"
              "diffs/b.vrz: 0 Success, 250000 bytes received\n"
              "c.vrz: 3 No such file or directory, 0 bytes received\n");
    // The target is flat: diffs/b.vrz lands as b.vrz. Comparing inside EXPECT_TRUE keeps a failure
    // from printing both 250000-byte strings.
    EXPECT_TRUE(qivtest::read_text(dir / "dst/b.vrz") == pattern(250000));
    // Progress goes to standard error, which leaves standard output free for the exact comparison
    // above. The cancel test relies on this split too.
    EXPECT_NE(run.err.find("progress "), std::string::npos) << run.err;
}

// The progress lines of the first run fill a small pipe that the test does
// not read, so the copy stands still midway until SIGINT has arrived.
TEST(UpdFetch, CancelledCopyResumesAfterTheBytesOnDisk) {
    qivtest::TempDir dir("upd-fetch");
    // 64 MiB, 67108864 bytes: the copy must still be under way when its progress lines have filled
    // the pipe.
    const size_t kSize = 64u << 20;
    const std::string data = pattern(kSize);
    qivtest::write_text(dir / "big.vrz", data);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    const std::string size = std::to_string(kSize);

    // Close-on-exec keeps the original descriptors out of the tool; the copies that dup2 puts on 1
    // and 2 do not inherit the flag and stay open.
    int err[2];
    ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(err[0], F_SETPIPE_SZ, 4096), 0);
    int out = open((dir / "first.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(out, 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        dup2(out, 1);
        dup2(err[1], 2);
        execl(UPD_FETCH_PATH, UPD_FETCH_PATH, (dir.path() + "/").c_str(), (dir / "dst/").c_str(),
              ("big.vrz:" + size).c_str(), (char*)nullptr);
        // Reached only if execl fails. _exit skips the destructors and exit handlers inherited
        // from the test process, so the child cannot remove the parent's folder.
        _exit(127);
    }
    // The parent has to give up its write end, or the read loop below would never see end of file.
    close(err[1]);
    close(out);
    // Wait until the pipe is (nearly) full: the tool is blocked in a write.
    for (int i = 0; i < 24000; ++i) {
        int queued = 0;
        ioctl(err[0], FIONREAD, &queued);
        // The limit lies below the 4096 bytes asked for because a short pipe write is not split: a
        // line that does not fit blocks while some room is left.
        if (queued > 3500) break;
        qivtest::pause_briefly();
    }
    // The signal must go out before the pipe is drained; reading first would release the tool and
    // let the copy run on.
    ASSERT_EQ(kill(pid, SIGINT), 0);
    std::string progress;
    char buffer[4096];
    ssize_t n;
    while ((n = read(err[0], buffer, sizeof buffer)) > 0) progress.append(buffer, size_t(n));
    // End of file has been reached by now, so the tool has closed its standard error. Draining
    // before waitpid matters: a tool still blocked on a full pipe could never exit.
    close(err[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The tool has to end by itself after SIGINT; death by the signal would fail here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string first = qivtest::read_text(dir / "first.out");
    const off_t onDisk = sizeOf(dir / "dst/big.vrz");
    // The reported count must equal the size of the partial file, as the next run continues from
    // there.
    EXPECT_EQ(first,
              "big.vrz: 19 Operation canceled, " + std::to_string(onDisk) + " bytes received\n");
    // Strictly between nothing and everything; otherwise the second run would not exercise
    // resuming.
    ASSERT_GT(onDisk, 0);
    ASSERT_LT(onDisk, off_t(kSize));

    auto second =
        qivtest::run_program(UPD_FETCH_PATH, {dir.path() + "/", dir / "dst/", "big.vrz:" + size},
                             {}, dir.path(), dir / "second");
    EXPECT_EQ(second.code, 0) << second.err;
    // Only the remainder counts as received: with 1048576 bytes on disk, the second run reports
    // 66060288.
    EXPECT_EQ(second.out, "big.vrz: 0 Success, " + std::to_string(kSize - size_t(onDisk)) +
                              " bytes received\n");
    EXPECT_TRUE(qivtest::read_text(dir / "dst/big.vrz") == data);
}

TEST(UpdFetch, HttpSourceDirectAndThroughAProxy) {
    qivtest::TempDir dir("upd-fetch");
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "src/diffs").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "direct").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "proxied").c_str(), 0755), 0);
    qivtest::write_text(dir / "src/a.vrz", pattern(1000));
    qivtest::write_text(dir / "src/diffs/b.vrz", pattern(250000));
    qivtest::NginxServer nginx(dir / "src");
    qivtest::TinyproxyServer tinyproxy;
    // A file missing on a server gives code 6, where the folder source gives 3. Both runs must
    // print this same text.
    const std::string expected =
        "a.vrz: 0 Success, 1000 bytes received\n"
        "diffs/b.vrz: 0 Success, 250000 bytes received\n"
        "c.vrz: 6 File does not exist on update source, 0 bytes received\n";
    const std::vector<std::string> files = {"a.vrz", "diffs/b.vrz", "c.vrz"};
    std::vector<std::string> args = {nginx.url("/"), dir / "direct"};
    args.insert(args.end(), files.begin(), files.end());
    // Proxies of the environment never take part.
    const std::map<std::string, std::string> environment = {{"http_proxy", ""}, {"HTTP_PROXY", ""}};
    auto direct = qivtest::run_program(UPD_FETCH_PATH, args, environment, dir.path(), dir / "d");
    EXPECT_EQ(direct.code, 1) << direct.err;
    EXPECT_EQ(direct.out, expected);
    EXPECT_TRUE(qivtest::read_text(dir / "direct/b.vrz") == pattern(250000));

    // Each run gets its own empty target, so files from the direct run cannot satisfy the proxied
    // one.
    args = {"-x", "127.0.0.1:" + std::to_string(tinyproxy.port()), nginx.url("/"), dir / "proxied"};
    args.insert(args.end(), files.begin(), files.end());
    auto proxied = qivtest::run_program(UPD_FETCH_PATH, args, environment, dir.path(), dir / "p");
    EXPECT_EQ(proxied.code, 1) << proxied.err;
    EXPECT_EQ(proxied.out, expected);
    EXPECT_TRUE(qivtest::read_text(dir / "proxied/a.vrz") == pattern(1000));
}

TEST(UpdFetch, FtpSourcePassiveAndActive) {
    qivtest::TempDir dir("upd-fetch");
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "src/diffs").c_str(), 0755), 0);
    qivtest::write_text(dir / "src/a.vrz", pattern(1000));
    qivtest::write_text(dir / "src/diffs/b.vrz", pattern(250000));
    qivtest::VsftpdServer vsftpd(dir / "src");
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "passive");
        const std::string target = dir / (active ? "active" : "passive");
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        std::vector<std::string> args = {vsftpd.ftp_url("/"), target, "a.vrz", "diffs/b.vrz",
                                         "c.vrz"};
        // The option goes in front of the URL and target.
        if (active) args.insert(args.begin(), "-a");
        // The run's own path is a sibling of the target, outside the downloaded files.
        auto run = qivtest::run_program(UPD_FETCH_PATH, args, {}, dir.path(), target + "-run");
        EXPECT_EQ(run.code, 1) << run.err;
        EXPECT_EQ(run.out,
                  "a.vrz: 0 Success, 1000 bytes received\n"
                  "diffs/b.vrz: 0 Success, 250000 bytes received\n"
                  "c.vrz: 6 File does not exist on update source, 0 bytes received\n");
        EXPECT_TRUE(qivtest::read_text(target + "/b.vrz") == pattern(250000));
    }
}

// A proxy that asks for Basic authorization: the user from -u, the password
// from the environment.
TEST(UpdFetch, ProxyWithBasicAuthorization) {
    qivtest::TempDir dir("upd-fetch");
    ASSERT_EQ(mkdir((dir / "src").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "dst").c_str(), 0755), 0);
    qivtest::write_text(dir / "src/a.vrz", pattern(1000));
    qivtest::NginxServer nginx(dir / "src");
    // These credentials must match the -u argument and UPD_FETCH_PROXY_PASSWORD below.
    qivtest::SquidServer squid("updater", "pa55-w0rd");
    const std::vector<std::string> args = {
        "-x",           "127.0.0.1:" + std::to_string(squid.port()),
        "-u",           "updater",
        nginx.url("/"), dir / "dst",
        "a.vrz"};
    auto run = qivtest::run_program(
        UPD_FETCH_PATH, args,
        {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"UPD_FETCH_PROXY_PASSWORD", "pa55-w0rd"}},
        dir.path(), dir / "run");
    // Zero here, since no missing file is requested.
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "a.vrz: 0 Success, 1000 bytes received\n");
    EXPECT_TRUE(qivtest::read_text(dir / "dst/a.vrz") == pattern(1000));
}

}  // namespace
