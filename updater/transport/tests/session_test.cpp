// The transfer session: source protocol and address, name resolution once per
// source, the kept FTP connection, and the interim answers of the transfers
// that are not built yet; the facility numbers of URLs.
#include "transport/transfer_session.h"

#include <string>

#include <gtest/gtest.h>

#include "session_fixture.h"
#include "transport/updater_socket.h"

namespace {

using transporttest::SessionFixture;

// Protocol 1 is active FTP, 2 passive FTP, 3 everything that is not FTP and 0 not defined. The
// flag chooses between 1 and 2 only, as the http and folder rows give 3 with it set. FTP sources
// keep just the path, the others the whole text.
TEST(TransferSession, SetSourceCases) {
    struct Case {
        const char* url;
        bool active;
        bool ok;
        int protocol;
        const char* path;
        const char* trace;
    } cases[] = {
        {"ftp://127.0.0.1/pub/", true, true, 1, "/pub/",
         "URL is set to: protocol Active FTP, host 127.0.0.1, IP address 127.0.0.1, relative path "
         "on source /pub/, port 0"},
        {"FTP://127.0.0.1:2121/pub//x", false, true, 2, "/pub/",
         "URL is set to: protocol Passive FTP, host 127.0.0.1, IP address 127.0.0.1, relative "
         "path on source /pub/, port 2121"},
        {"ftps://127.0.0.1/a/b/", false, true, 2, "/a/b/", nullptr},
        {"http://127.0.0.1/pub/", true, true, 3, "http://127.0.0.1/pub/", nullptr},
        {"ab://127.0.0.1/pub/", true, true, 3, "ab://127.0.0.1/pub/", nullptr},
        {"/srv/updates/", true, true, 3, "/srv/updates/", nullptr},
        {"ftp:///pub/", true, false, 0, "", "Failed to resolve empty address 'ftp:///pub/'"},
        // The password never shows in a trace.
        {"ftp://user:secret@/pub/", true, false, 0, "",
         "Failed to resolve empty address 'ftp://user:***@/pub/'"},
        {"ftp://no-such-host.invalid/pub/", true, false, 1, "/pub/",
         "Unable to resolve address 'no-such-host.invalid'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SessionFixture f;
        EXPECT_EQ(f.session.setSource(VRUPD::Url(c.url), c.active), c.ok);
        EXPECT_EQ(f.session.source().protocol, c.protocol);
        EXPECT_EQ(f.session.source().path, c.path);
        // Rows with a null trace check only the answer and the fields.
        if (c.trace) {
            EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        }
        EXPECT_FALSE(f.log.has("secret")) << f.log.all();
        // A failed source is forgotten: the same URL is a new source again.
        if (!c.ok) {
            // Only the URL has to be cleared for the next attempt to count as new. Protocol and
            // path can remain: the host that does not resolve still leaves protocol 1 and "/pub/",
            // as both are set before the name is looked up.
            EXPECT_TRUE(f.session.source().url.empty());
        }
    }
}

// Journal records with code 116 serve as the count of real name resolutions. The count stays at 1
// through all three calls, first because the URL is the same and then because the cache knows the
// host.
TEST(TransferSession, SameSourceResolvesOnceAndKeepsTheConnection) {
    SessionFixture f;
    ASSERT_TRUE(f.session.setSource(VRUPD::Url("ftp://localhost/pub/"), true));
    EXPECT_EQ(f.journal.withCode(116).size(), 1u);
    // A socket that is created but not connected is enough here, since the test only asks whether
    // the session keeps or drops the object.
    f.session.source().controlSocket = std::make_unique<UpdaterSocket>(f.session);
    ASSERT_TRUE(f.session.source().controlSocket->create());

    // Same URL: only the mode follows the flag.
    ASSERT_TRUE(f.session.setSource(VRUPD::Url("ftp://localhost/pub/"), false));
    EXPECT_EQ(f.session.source().protocol, VRUPD::PROTOCOL_PASSIVE_FTP);
    EXPECT_EQ(f.journal.withCode(116).size(), 1u);
    // The trace is written when a source is taken anew, so a second one would mean that the
    // repeated URL was parsed again.
    EXPECT_EQ(f.log.count("URL is set to:"), 1u);
    ASSERT_NE(f.session.source().controlSocket, nullptr);

    // Another URL of the same host: the FTP session ends, the name comes
    // from the cache.
    ASSERT_TRUE(f.session.setSource(VRUPD::Url("ftp://localhost/other/"), true));
    // The control connection belongs to the former URL, even if the new one has the same host, so
    // it must be gone before the next transfer.
    EXPECT_EQ(f.session.source().controlSocket, nullptr);
    EXPECT_EQ(f.journal.withCode(116).size(), 1u);
    EXPECT_TRUE(f.log.has("Hostname 'localhost' resolved from cache"));
    EXPECT_EQ(f.session.source().path, "/other/");
}

// Checks the values a new session starts with, then that a reset takes a filled source back to its
// empty state, including identity and sockets.
TEST(TransferSession, NewSessionAndReset) {
    SessionFixture f;
    EXPECT_EQ(f.session.timeout(), 30);
    EXPECT_EQ(f.session.file().relativeUrl, "/");
    EXPECT_TRUE(f.session.file().fileName.empty());
    EXPECT_EQ(f.session.target(), nullptr);
    ASSERT_TRUE(f.session.setSource(VRUPD::Url("ftp://127.0.0.1:21/pub/"), true));
    f.session.setIdentity("id");
    // Gives the reset an owned socket to release, which the last check looks for.
    f.session.source().dataSocket = std::make_unique<UpdaterSocket>(f.session);
    f.session.source().reset();
    const auto& s = f.session.source();
    // One text covers protocol, host, address, path and port, so a field left over from the
    // earlier source would show here.
    EXPECT_EQ(s.toString(),
              "protocol not defined, host , IP address 0.0.0.0, relative path on source , port 0");
    EXPECT_TRUE(s.url.empty() && s.identity.empty());
    EXPECT_EQ(s.dataSocket, nullptr);
}

// Sources that no facility serves end with 28, each saying why.
TEST(FacilitySet, GetRemoteFileCases) {
    struct Case {
        const char* url;
        VRUPD::UpdateSourceType type;
        bool useProxy;
        const char* trace;
    } cases[] = {
        {"http://127.0.0.1/bases/", VRUPD::ControlCenterSource, false,
         "Failed to activate facility, unexpected source type 4"},
        {"/", VRUPD::ControlCenterMasterSource, false,
         "Failed to activate facility, unexpected source type 4"},
        {"ftp://127.0.0.1/bases/", VRUPD::VendorSource, false,
         "Failed to activate facility, unexpected source type 2"},
        {"/srv/bases/", VRUPD::UserUrlSource, false,
         "Failed to activate facility, unexpected source type 3"},
    };
    // A new session and facility set for each row keep an earlier failure from influencing the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        SessionFixture f;
        VRUPD::FacilitySet facilities(f.session, &f.log);
        VRUPD::AuthorizationMethodList methods;
        // A proxy address is handed over although each row has its use switched off.
        VRUPD::HostAddress proxy("127.0.0.1", 3128);
        VRUPD::FileRecord file("a.vrz", "/", VRUPD::kFileTypeBase, false, 0);
        EXPECT_EQ(
            facilities.getRemoteFile(VRUPD::UpdateSource(c.url, c.type, c.useProxy, "diffs/", 0),
                                     file, "", methods, proxy, VRUPD::Credentials(), nullptr),
            28);
        // The number in the trace is the facility, not the source type. The FTP and folder rows
        // get the 2 and 3 of their URLs, while the two ControlCenter types get 4 whatever their
        // URL says.
        EXPECT_TRUE(f.log.has(c.trace)) << f.log.all();
        EXPECT_TRUE(f.log.has("Failed to get file, unable activate facility")) << f.log.all();
        // After a failed activation no facility may stay marked as active.
        EXPECT_EQ(facilities.activeFacility(), 0);
    }
}

TEST(FacilitySet, FacilityOfUrl) {
    struct Case {
        const char* url;
        int facility;
    } cases[] = {
        {"http://host/", 1}, {"HTTP:x", 1},   {"ftp://host/", 2}, {"Ftp:", 2}, {"cc:", 4},
        {"CC://a", 4},       {"/srv/up/", 3}, {"https://h/", 3},  {"htt", 3},  {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VRUPD::FacilitySet::facilityOfUrl(c.url), c.facility) << c.url;
}

}  // namespace
