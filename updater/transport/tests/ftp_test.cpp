// The FTP transport through the transfer session against vsftpd on
// loopback, passive and active: the files of a folder over one control
// connection, a resumed partial file, a missing file, a refused login.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_fixture.h"
#include "qivtest/temp_dir.h"
#include "qivtest/test_servers.h"
#include "session_fixture.h"
#include "transport/ftp_transfer.h"

namespace {

using transporttest::pattern;
using transporttest::SessionFixture;

// One session and one target folder per fixture. Files fetched one after another through the same
// fixture can share the control connection, while a new fixture starts without one.
struct FtpFixture : SessionFixture {
    FtpFixture() : dir("ftp") {
        session.setTimeout(10);
        session.setTargetFolder(dir.path() + "/");
    }
    // Sets the source and the file as the engine does before every file.
    int fetch(const std::string& url, bool active, const std::string& folder,
              const std::string& name) {
        // No case expects -1, so a URL that the session rejects cannot pass for a transfer result.
        if (!session.setSource(VRUPD::Url(url), active)) return -1;
        session.setFile(VRUPD::FileRecord(name, folder, VRUPD::kFileTypeBase, false, 0));
        return session.getFile();
    }
    std::string onDisk(const std::string& name) const { return qivtest::read_text(dir / name); }

    qivtest::TempDir dir;
};

// The file number also seeds the pattern, so a file delivered under another's name would not
// compare equal.
struct Served {
    Served() : root("ftp-root") {
        ::mkdir((root / "pub").c_str(), 0755);
        for (size_t i = 0; i < sizes.size(); ++i)
            root.write("pub/f" + std::to_string(i) + ".vrz", pattern(sizes[i], unsigned(i)));
    }
    const std::vector<size_t> sizes = {1, 4095, 102400, 300001};
    qivtest::TempDir root;
};

TEST(FtpTransport, VsftpdPassiveAndActive) {
    Served served;
    qivtest::VsftpdServer vsftpd(served.root.path());
    const std::string url = vsftpd.ftp_url("/pub/");
    for (const bool active : {false, true}) {
        SCOPED_TRACE(active ? "active" : "passive");
        // Made anew for each mode, so the log counts and the byte total below belong to one mode
        // only.
        FtpFixture f;
        for (size_t i = 0; i < served.sizes.size(); ++i) {
            const std::string name = "f" + std::to_string(i) + ".vrz";
            ASSERT_EQ(f.fetch(url, active, "/", name), 0) << f.log.all();
            EXPECT_TRUE(f.onDisk(name) == pattern(served.sizes[i], unsigned(i))) << name;
        }
        // Every file needs a data connection of its own, hence one PORT or PASV per file. This is
        // counted before the fetches further down add more. PORT gives the address as
        // comma-separated numbers, followed by the port.
        EXPECT_EQ(f.log.count(active ? "Sending FTP command 'PORT 127,0,0,1," : "'PASV'"),
                  served.sizes.size())
            << f.log.all();
        // A partial file of 5000 bytes is resumed.
        const std::string whole = pattern(served.sizes[3], 3);
        // Cuts the file just fetched back to its true first 5000 bytes, so the resumed transfer
        // has to continue at that offset to give the whole again.
        qivtest::write_text(f.dir / "f3.vrz", whole.substr(0, 5000));
        ASSERT_EQ(f.fetch(url, active, "/", "f3.vrz"), 0) << f.log.all();
        EXPECT_TRUE(f.onDisk("f3.vrz") == whole);
        EXPECT_TRUE(f.log.has("Sending FTP command 'REST 5000'"));
        EXPECT_TRUE(f.log.has("Response from FTP server: '350 ")) << f.log.all();
        // A missing file: 6, and the connection serves the next file.
        EXPECT_EQ(f.fetch(url, active, "/", "missing.vrz"), 6) << f.log.all();
        ASSERT_EQ(f.fetch(url, active, "/", "f0.vrz"), 0) << f.log.all();
        // One connect for all the fetches of this mode, including the one after the missing file.
        EXPECT_EQ(f.log.count("Connecting to FTP server '127.0.0.1:"), 1u) << f.log.all();
        EXPECT_TRUE(f.log.has("Sending FTP command 'USER anonymous'"));
        // The closing quote directly after PASS matters: the trace shows the command without the
        // password that was sent.
        EXPECT_TRUE(f.log.has("Sending FTP command 'PASS'"));
        // f0 was whole already: REST 1 and nothing more came.
        EXPECT_EQ(f.onDisk("f0.vrz"), pattern(1, 0));
        // The four files, then the resumed rest of 295001 bytes, 701498 in all. The missing file
        // and the second fetch of f0 add nothing.
        EXPECT_EQ(f.callbacks.receivedBytes(), 1u + 4095 + 102400 + 300001 + (300001 - 5000));
    }
}

TEST(FtpTransport, RefusedLoginAndUnsafeNames) {
    Served served;
    qivtest::VsftpdServer vsftpd(served.root.path());
    FtpFixture f;
    f.session.setCredentials("someone", "not-this-one");
    EXPECT_EQ(f.fetch(vsftpd.ftp_url("/pub/"), false, "/", "f0.vrz"), 31) << f.log.all();
    // The password must not appear in the log, even when the login fails.
    EXPECT_EQ(f.log.all().find("not-this-one"), std::string::npos);
    // A refused login leaves no control connection, so the next fetch starts with a new login and
    // can use other credentials.
    EXPECT_EQ(f.session.source().controlSocket, nullptr);

    // A file name with a line break never reaches the server.
    f.session.setCredentials("", "");
    EXPECT_EQ(f.fetch(vsftpd.ftp_url("/pub/"), false, "/", "f0.vrz\r\nDELE f1.vrz"), 28)
        << f.log.all();
    EXPECT_TRUE(f.log.has("its argument holds a line break or NUL")) << f.log.all();
    // The server's own log confirms it from the other side: the second line of the name did not
    // arrive as a command.
    EXPECT_EQ(vsftpd.log().find("DELE"), std::string::npos);
}

}  // namespace

// The fake server's FTP answers: result, file on disk, trace, and what the
// server was sent.
TEST(FtpTransport, MisbehavingServers) {
    const std::string body = pattern(200000, 7);
    // The timeout is in seconds. A null trace or sent text is not checked, and neither is the file
    // on disk when whole is false.
    struct Case {
        const char* name;
        const char* answer;
        bool active;
        int timeout;
        int abortAt;  // 0: never
        int expected;
        bool whole;
        const char* trace;
        const char* sent;
    } cases[] = {
        {"multi-line greeting", "greeting-lines", false, 10, 0, 0, true, "'220 ready'",
         "USER anonymous\nPASS qiv-test@\nTYPE I\nPASV\nRETR pub/a.vrz\n"},
        {"dead PASV port falls back to active", "pasv-dead", false, 10, 0, 0, true,
         "FTP passive mode failed (are we behind firewall?), switching to active mode", "PORT "},
        {"foreign PASV address not used", "pasv-foreign", false, 10, 0, 0, true,
         "Address '127.0.0.3' named for data connection is not the server's, using '127.0.0.1'",
         nullptr},
        {"PASV without parenthesis", "pasv-bad", false, 10, 0, 28, false,
         "Expected symbol '(' in FTP response for 'PASV' command", nullptr},
        {"500 to PASS", "pass-500", false, 10, 0, 28, false, "Response from FTP server: '500 no'",
         nullptr},
        {"active, never connects", "active-never", true, 1, 0, 28, false,
         "unable to accept server connection to local port. Waited 1 of 1 seconds", nullptr},
        {"active, cancelled while waiting", "active-never", true, 10, 200, 19, false, nullptr,
         nullptr},
        {"active, connection from 127.0.0.2", "active-from-2", true, 1, 0, 28, false,
         "Data connection from '127.0.0.2' refused, it is not the server's", nullptr},
        {"endless reply line", "endless", false, 10, 0, 28, false,
         "FTP response line longer than 8192 bytes without its end", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FtpFixture f;
        f.session.setTimeout(c.timeout);
        // An anonymous login sends this text with "@" after it as the password, which the first
        // case expects as "PASS qiv-test@".
        f.session.setIdentity("qiv-test");
        // At 200 questions the cancel comes well inside the 10 seconds of its case, so the result
        // is 19 and not the 28 of a wait that ran out.
        if (c.abortAt) f.abortAtPoll(c.abortAt);
        // The served copy lies in the target folder too, under a name that differs from the
        // fetched a.vrz, so that the transfer cannot overwrite its own source.
        const std::string served = f.dir.write("served", body);
        qivtest::FakeServer fake(
            "ftp", {"--file", served, "--answer", c.answer, "--report", f.dir / "commands"});
        const std::string url = "ftp://127.0.0.1:" + std::to_string(fake.port()) + "/pub/";
        EXPECT_EQ(f.fetch(url, c.active, "/", "a.vrz"), c.expected) << f.log.all();
        if (c.whole) {
            EXPECT_TRUE(f.onDisk("a.vrz") == body);
        }
        if (c.trace) {
            EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        }
        // Read before any second fetch, so that its length marks where the first file's commands
        // end.
        const std::string sent = qivtest::read_text(f.dir / "commands");
        if (c.sent) {
            // Looked for as one piece of text, so a sent value of several lines also fixes the
            // order of the commands, from USER to RETR.
            EXPECT_NE(sent.find(c.sent), std::string::npos) << sent;
        }
        // A failed file ends the FTP session; a good one keeps it.
        EXPECT_EQ(f.session.source().controlSocket != nullptr, c.expected == 0);
        if (std::string(c.answer) == "pasv-dead") {
            // The next file tries passive mode again.
            ASSERT_EQ(f.fetch(url, false, "/", "b.vrz"), 0) << f.log.all();
            // The search starts after the first file's commands, as their own PASV would otherwise
            // satisfy it. The switch to active mode thus holds for one file only.
            EXPECT_NE(qivtest::read_text(f.dir / "commands").find("PASV", sent.size()),
                      std::string::npos);
        }
    }
}

// 502 to REST: the partial file is rewritten from its start.
TEST(FtpTransport, RefusedRestRewritesTheFile) {
    const std::string body = pattern(50000, 8);
    FtpFixture f;
    const std::string served = f.dir.write("served", body);
    // These bytes are no part of the served file. If the transfer appended to them, or left them
    // in place, the comparison with the body would fail.
    qivtest::write_text(f.dir / "a.vrz", std::string(5000, 'z'));
    qivtest::FakeServer fake("ftp", {"--file", served, "--answer", "rest-502"});
    const std::string url = "ftp://127.0.0.1:" + std::to_string(fake.port()) + "/pub/";
    ASSERT_EQ(f.fetch(url, false, "/", "a.vrz"), 0) << f.log.all();
    EXPECT_TRUE(f.onDisk("a.vrz") == body);
    // Shows that resuming was tried first, so the rewrite follows from the refusal and not from
    // ignoring the partial file.
    EXPECT_TRUE(f.log.has("Sending FTP command 'REST 5000'"));
}

// A target that cannot be opened after RETR ends the FTP session: the
// transfer's replies were never read, so the next file logs in anew.
TEST(FtpTransport, LocalFileFailureEndsTheSession) {
    FtpFixture f;
    const std::string served = f.dir.write("served", "served bytes\n");
    qivtest::FakeServer fake("ftp", {"--file", served, "--report", f.dir / "commands"});
    const std::string url = "ftp://127.0.0.1:" + std::to_string(fake.port()) + "/pub/";
    // This folder does not exist, so opening the target fails with 3 although the server has
    // already accepted the file request.
    f.session.setTargetFolder(f.dir / "missing-folder/");
    EXPECT_EQ(f.fetch(url, false, "/", "a.vrz"), 3) << f.log.all();
    EXPECT_EQ(f.session.source().controlSocket, nullptr);
    // Only the folder changes; session and server stay the same, so the second fetch shows what
    // the failure left behind.
    f.session.setTargetFolder(f.dir.path() + "/");
    ASSERT_EQ(f.fetch(url, false, "/", "a.vrz"), 0) << f.log.all();
    EXPECT_EQ(f.onDisk("a.vrz"), "served bytes\n");
    const std::string sent = qivtest::read_text(f.dir / "commands");
    // The order is the point: QUIT directly after the failed RETR, then a new USER. Without the
    // new login, the next file would read the replies left over from the first transfer as its
    // own.
    EXPECT_NE(sent.find("RETR pub/a.vrz\nQUIT\nUSER anonymous\n"), std::string::npos) << sent;
}
