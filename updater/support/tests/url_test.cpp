// Source URLs: the split into parts, the shown form, the protocol and the
// network test.
#include <string>

#include <gtest/gtest.h>

#include "support/url.h"

namespace {

using VRUPD::Url;

TEST(Url, Parts) {
    struct Case {
        std::string text;
        std::string scheme, userName, password, host;
        int port;
        std::string path, fileName;
    };
    const Case cases[] = {
        {"ftp://user:pass@host.example:21/dir1/dir2/file.dat", "ftp", "user", "pass",
         "host.example", 21, "/dir1/dir2/", "file.dat"},
        {"http://host", "http", "", "", "host", 0, "/", ""},
        {"http://host/", "http", "", "", "host", 0, "/", ""},
        {"http://host:8080", "http", "", "", "host", 8080, "/", ""},
        {"", "", "", "", "", 0, "/", ""},
        // "@" in the path is no end of credentials, in the password it is.
        {"http://host/path@x/file", "http", "", "", "host", 0, "/path@x/", "file"},
        {"http://u:pw@host/a@b/c", "http", "u", "pw", "host", 0, "/a@b/", "c"},
        {"ftp://user:p@ss@host/f", "ftp", "user", "p@ss", "host", 0, "/", "f"},
        {"ftp://anon@host/bases/", "ftp", "anon", "", "host", 0, "/bases/", ""},
        {"ftp://user:pw@", "ftp", "user", "pw", "", 0, "/", ""},
        // Ports: not a number, past 16 bits, the largest, digits then more.
        {"ftp://host:abc/f", "ftp", "", "", "host", 0, "/", "f"},
        {"ftp://host:65557/f", "ftp", "", "", "host", 0, "/", "f"},
        {"ftp://host:99999999999/f", "ftp", "", "", "host", 0, "/", "f"},
        {"ftp://host:65535/f", "ftp", "", "", "host", 65535, "/", "f"},
        {"ftp://host:-1/f", "ftp", "", "", "host", 0, "/", "f"},
        {"ftp://host:21x/f", "ftp", "", "", "host", 21, "/", "f"},
        // No scheme: a local folder.
        {"/var/db/updates/", "", "", "", "", 0, "/var/db/updates/", ""},
        {"host/f.xml", "", "", "", "host", 0, "/", "f.xml"},
        // Back slashes only where there is no "/", doubled separators collapse.
        {"ftp://host\\dir\\f.dat", "ftp", "", "", "host", 0, "/dir/", "f.dat"},
        {"http://host/a//b/f", "http", "", "", "host", 0, "/a/b/", "f"},
        {"http://host//f", "http", "", "", "host", 0, "/", "f"},
    };
    for (const auto& c : cases) {
        Url url(c.text);
        EXPECT_EQ(url.text, c.text);
        EXPECT_EQ(url.scheme, c.scheme) << c.text;
        EXPECT_EQ(url.userName, c.userName) << c.text;
        EXPECT_EQ(url.password, c.password) << c.text;
        EXPECT_EQ(url.host, c.host) << c.text;
        EXPECT_EQ(url.port, c.port) << c.text;
        EXPECT_EQ(url.path, c.path) << c.text;
        EXPECT_EQ(url.fileName, c.fileName) << c.text;
    }
}

TEST(Url, ShownFormHidesThePasswordOnly) {
    struct Case {
        std::string text, shown;
    };
    const Case cases[] = {
        {"ftp://user:secret@host/f", "ftp://user:***@host/f"},
        {"ftp://user:p@ss@host:21/d/f", "ftp://user:***@host:21/d/f"},
        {"user:pw@host/x", "user:***@host/x"},
        {"http://u:pw@host/a@b:c/f", "http://u:***@host/a@b:c/f"},
        {"http://host/a@b/c", "http://host/a@b/c"},
        {"http://host:8080/a:b@c", "http://host:8080/a:b@c"},
        {"ftp://anon@host/", "ftp://anon@host/"},
        {"/var/db/updates/", "/var/db/updates/"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VRUPD::shownUrl(c.text).toString(), c.shown) << c.text;
        EXPECT_EQ(VRUPD::shownUrl(c.text).str().find("secret"), std::string::npos);
    }
}

TEST(Url, ProtocolNetworkAndRootSlash) {
    struct ProtocolCase {
        std::string text;
        bool passive;
        int protocol;
    };
    const ProtocolCase protocols[] = {
        {"/var/db/updates/", true, VRUPD::PROTOCOL_FILE},
        {"FTP://host/", true, VRUPD::PROTOCOL_PASSIVE_FTP},
        {"ftp://host/", false, VRUPD::PROTOCOL_ACTIVE_FTP},
        {"ftps://host/", false, VRUPD::PROTOCOL_ACTIVE_FTP},
        {"http://host/", true, VRUPD::PROTOCOL_FILE},
        {"ab://host/", true, VRUPD::PROTOCOL_FILE},
        {"fp://host/", true, VRUPD::PROTOCOL_FILE},
    };
    for (const auto& c : protocols)
        EXPECT_EQ(VRUPD::protocolOfUrl(Url(c.text), c.passive), c.protocol) << c.text;

    struct NetworkCase {
        int type;
        std::string text;
        bool network;
    };
    const NetworkCase networks[] = {
        {3, "HTTP://host/", true},
        {3, "Ftp://host/", true},
        {3, "file:/var/db/", false},
        {2, "/", true},
        {2, "", true},
        {3, "/", false},
        {2, "/x/", false},
        {3, "ftp:/host/", false},
        {3, "http:/", false},
    };
    for (const auto& c : networks)
        EXPECT_EQ(VRUPD::isNetworkUrl(c.type, c.text), c.network) << c.type << " " << c.text;

    EXPECT_EQ(VRUPD::withoutRootSlash("/").toString(), "");
    EXPECT_EQ(VRUPD::withoutRootSlash("\\").toString(), "");
    EXPECT_EQ(VRUPD::withoutRootSlash("/bases/").toString(), "/bases/");
    EXPECT_EQ(VRUPD::withoutRootSlash("").toString(), "");
}

}  // namespace
