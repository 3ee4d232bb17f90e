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

struct FtpFixture : SessionFixture {
    FtpFixture() : dir("ftp") {
        session.setTimeout(10);
        session.setTargetFolder(dir.path() + "/");
    }
    // Sets the source and the file as the engine does before every file.
    int fetch(const std::string& url, bool active, const std::string& folder,
              const std::string& name) {
        if (!session.setSource(VRUPD::Url(url), active)) return -1;
        session.setFile(VRUPD::FileRecord(name, folder, VRUPD::kFileTypeBase, false, 0));
        return session.getFile();
    }
    std::string onDisk(const std::string& name) const { return qivtest::read_text(dir / name); }

    qivtest::TempDir dir;
};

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
        FtpFixture f;
        for (size_t i = 0; i < served.sizes.size(); ++i) {
            const std::string name = "f" + std::to_string(i) + ".vrz";
            ASSERT_EQ(f.fetch(url, active, "/", name), 0) << f.log.all();
            EXPECT_TRUE(f.onDisk(name) == pattern(served.sizes[i], unsigned(i))) << name;
        }
        EXPECT_EQ(f.log.count(active ? "Sending FTP command 'PORT 127,0,0,1," : "'PASV'"),
                  served.sizes.size())
            << f.log.all();
        // A partial file of 5000 bytes is resumed.
        const std::string whole = pattern(served.sizes[3], 3);
        qivtest::write_text(f.dir / "f3.vrz", whole.substr(0, 5000));
        ASSERT_EQ(f.fetch(url, active, "/", "f3.vrz"), 0) << f.log.all();
        EXPECT_TRUE(f.onDisk("f3.vrz") == whole);
        EXPECT_TRUE(f.log.has("Sending FTP command 'REST 5000'"));
        EXPECT_TRUE(f.log.has("Response from FTP server: '350 ")) << f.log.all();
        // A missing file: 6, and the connection serves the next file.
        EXPECT_EQ(f.fetch(url, active, "/", "missing.vrz"), 6) << f.log.all();
        ASSERT_EQ(f.fetch(url, active, "/", "f0.vrz"), 0) << f.log.all();
        EXPECT_EQ(f.log.count("Connecting to FTP server '127.0.0.1:"), 1u) << f.log.all();
        EXPECT_TRUE(f.log.has("Sending FTP command 'USER anonymous'"));
        EXPECT_TRUE(f.log.has("Sending FTP command 'PASS'"));
        // f0 was whole already: REST 1 and nothing more came.
        EXPECT_EQ(f.onDisk("f0.vrz"), pattern(1, 0));
        EXPECT_EQ(f.callbacks.receivedBytes(), 1u + 4095 + 102400 + 300001 + (300001 - 5000));
    }
}

TEST(FtpTransport, RefusedLoginAndUnsafeNames) {
    Served served;
    qivtest::VsftpdServer vsftpd(served.root.path());
    FtpFixture f;
    f.session.setCredentials("someone", "not-this-one");
    EXPECT_EQ(f.fetch(vsftpd.ftp_url("/pub/"), false, "/", "f0.vrz"), 31) << f.log.all();
    EXPECT_EQ(f.log.all().find("not-this-one"), std::string::npos);
    EXPECT_EQ(f.session.source().controlSocket, nullptr);

    // A file name with a line break never reaches the server.
    f.session.setCredentials("", "");
    EXPECT_EQ(f.fetch(vsftpd.ftp_url("/pub/"), false, "/", "f0.vrz\r\nDELE f1.vrz"), 28)
        << f.log.all();
    EXPECT_TRUE(f.log.has("its argument holds a line break or NUL")) << f.log.all();
    EXPECT_EQ(vsftpd.log().find("DELE"), std::string::npos);
}

}  // namespace
