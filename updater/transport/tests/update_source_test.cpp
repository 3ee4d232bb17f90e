// Update sources and the source list: adding, equality, walking with and
// without skipping proxy sources, descriptions (a password shown as "***"),
// and the proxy detector's answers and traces.
#include "transport/update_source.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/updater_settings.h"
#include "transport/proxy_detector.h"
#include "updtest/recording.h"

namespace {

using VRUPD::UpdateSource;
using VRUPD::UpdateSourceList;

TEST(UpdateSourceList, Adding) {
    struct Add {
        VRUPD::UpdateSourceType type;
        std::string url;
        bool proxy;
        std::string diff;
    };
    struct Stored {
        std::string url;
        VRUPD::UpdateSourceType type;
        bool proxy;
        std::string diff;
    };
    struct Case {
        const char* what;
        std::vector<Add> adds;
        std::vector<Stored> stored;
    } cases[] = {
        {"host name gets a slash; the same again is one entry",
         {{3, "http://update.example", true, "diffs/"},
          {3, "http://update.example", true, "diffs"}},
         {{"http://update.example/", 3, true, "diffs/"}}},
        {"another type is another entry",
         {{3, "http://update.example", false, "diffs/"},
          {1, "http://update.example", false, "diffs/"}},
         {{"http://update.example/", 3, false, "diffs/"},
          {"http://update.example/", 1, false, "diffs/"}}},
        {"a local folder never uses the proxy",
         {{3, "/srv/updates", true, "d"}, {3, "/srv/updates/", false, "d/"}},
         {{"/srv/updates/", 3, false, "d/"}}},
        {"the maker's servers with an empty URL keep the flag",
         {{2, "", true, "diffs/"}},
         {{"/", 2, true, "diffs/"}}},
        {"FTP in capitals is a network URL",
         {{3, "FTP://mirror.example//pub\\bases", true, "x\\y"}},
         {{"FTP://mirror.example/pub/bases/", 3, true, "x/y/"}}},
        {"case of the URL counts",
         {{3, "http://A.example/", false, "diffs/"}, {3, "http://a.example/", false, "diffs/"}},
         {{"http://A.example/", 3, false, "diffs/"}, {"http://a.example/", 3, false, "diffs/"}}},
    };
    for (const auto& c : cases) {
        UpdateSourceList list(nullptr);
        EXPECT_TRUE(list.empty());
        for (const auto& a : c.adds) list.add(a.type, a.url, a.proxy, a.diff);
        ASSERT_EQ(list.sources().size(), c.stored.size()) << c.what;
        for (size_t i = 0; i < c.stored.size(); ++i) {
            const UpdateSource& s = list.sources()[i];
            EXPECT_EQ(s.url, c.stored[i].url) << c.what;
            EXPECT_EQ(s.type, c.stored[i].type) << c.what;
            EXPECT_EQ(s.useProxy, c.stored[i].proxy) << c.what;
            EXPECT_EQ(s.diffFolder, c.stored[i].diff) << c.what;
            EXPECT_EQ(s.structure, 0) << c.what;
        }
    }
}

TEST(UpdateSource, DescriptionsAndTypes) {
    struct Case {
        UpdateSource source;
        std::string text;
    } cases[] = {
        {UpdateSource("http://u.example/", 3, true, "diffs", 0),
         "user defined URL http://u.example/, proxy enabled, difference path 'diffs/'"},
        {UpdateSource("ftp://u.example/", 2, false, "diffs/", 0),
         "Velmor Laboratory ftp://u.example/, proxy disabled, difference path 'diffs/'"},
        {UpdateSource("/srv/upd/", 3, false, "diffs/", 0),
         "user defined URL /srv/upd/, difference path 'diffs/'"},
        {UpdateSource("/", 2, true, "diffs/", 0),
         "Velmor Laboratory /, proxy enabled, difference path 'diffs/'"},
        {UpdateSource("http://cc/", 1, false, "", 0),
         "ControlCenter http://cc/, proxy disabled, difference path '/'"},
        {UpdateSource("http://cc/", 4, false, "d/", 0),
         "ControlCenter Master http://cc/, proxy disabled, difference path 'd/'"},
        {UpdateSource("x/", 0, false, "d/", 0), "no x/, difference path 'd/'"},
        {UpdateSource("x/", 7, false, "d/", 0), "undefined source type 7 x/, difference path 'd/'"},
        {UpdateSource("http://bob:Secret-9@u.example/bases/", 3, true, "diffs/", 0),
         "user defined URL http://bob:***@u.example/bases/, proxy enabled, difference path "
         "'diffs/'"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.source.describe(), c.text);

    EXPECT_TRUE(UpdateSource("", 2, false, "", 0).isVendorSource());
    EXPECT_FALSE(UpdateSource("", 3, false, "", 0).isVendorSource());
    EXPECT_EQ(VRUPD::sourceTypeToString(-1), "undefined source type -1");
    // The constructor keeps the URL as given.
    EXPECT_EQ(UpdateSource("http://h", 3, false, "", 0).url, "http://h");
    EXPECT_FALSE(UpdateSource("u/", 3, false, "d/", 0) == UpdateSource("u/", 3, false, "d/", 1));
}

TEST(UpdateSourceList, WalkingAndTheCurrentSource) {
    updtest::RecordingLog log;
    UpdateSourceList list(&log);
    UpdateSource out("untouched", 0, false, "diffs/", 0);
    EXPECT_FALSE(list.current(out));
    EXPECT_EQ(out.url, "untouched");
    EXPECT_EQ(list.currentStructure(), 0);
    list.setCurrentStructure(1);
    list.disableProxyForCurrent();
    EXPECT_FALSE(list.currentIsNotVendor());
    EXPECT_EQ(list.describe("\t"), "");

    list.add(2, "http://a.example", true, "diffs/");
    list.add(3, "/srv/local", true, "diffs/");
    list.add(3, "http://b.example", true, "diffs/");
    EXPECT_EQ(list.describe("\t"),
              "\tVelmor Laboratory http://a.example/, proxy enabled, difference path 'diffs/'\n"
              "\tuser defined URL /srv/local/, difference path 'diffs/'\n"
              "\tuser defined URL http://b.example/, proxy enabled, difference path 'diffs/'");

    // Without skipping every source is visited.
    std::vector<std::string> visited;
    for (list.first(false); list.hasCurrent(); list.next(false)) {
        ASSERT_TRUE(list.current(out));
        visited.push_back(out.url.str());
    }
    EXPECT_EQ(visited,
              (std::vector<std::string>{"http://a.example/", "/srv/local/", "http://b.example/"}));
    EXPECT_TRUE(log.lines().empty());

    // Skipping: only the local folder is left, each skip traced.
    visited.clear();
    for (list.first(true); list.hasCurrent(); list.next(true)) {
        ASSERT_TRUE(list.current(out));
        visited.push_back(out.url.str());
        EXPECT_TRUE(list.currentIsNotVendor());
        list.setCurrentStructure(2);
        EXPECT_EQ(list.currentStructure(), 2);
    }
    EXPECT_EQ(visited, std::vector<std::string>{"/srv/local/"});
    EXPECT_EQ(log.count("Source skipped, because it uses proxy server: "), 2u) << log.all();
    EXPECT_EQ(list.sources()[1].structure, 2);

    // The proxy cleared for the current source only.
    list.first(false);
    EXPECT_FALSE(list.currentIsNotVendor());
    list.disableProxyForCurrent();
    EXPECT_FALSE(list.sources()[0].useProxy);
    EXPECT_TRUE(list.sources()[2].useProxy);
    list.first(true);
    ASSERT_TRUE(list.current(out));
    EXPECT_EQ(out.url, "http://a.example/");
}

TEST(UpdateSourceList, AllProxySourcesSkipped) {
    updtest::RecordingLog log;
    UpdateSourceList list(&log);
    list.add(3, "http://a.example", true, "diffs/");
    list.add(3, "http://bob:pw@b.example", true, "diffs/");
    list.first(true);
    EXPECT_FALSE(list.hasCurrent());
    UpdateSource out("", 0, false, "diffs/", 0);
    EXPECT_FALSE(list.current(out));
    EXPECT_EQ(list.currentStructure(), 0);
    ASSERT_EQ(log.lines().size(), 2u) << log.all();
    EXPECT_EQ(log.lines()[1],
              "Source skipped, because it uses proxy server: user defined URL "
              "http://bob:***@b.example/, proxy enabled, difference path 'diffs/'");
    // Past the end the cursor stays past the end.
    list.next(true);
    list.next(false);
    EXPECT_FALSE(list.hasCurrent());

    UpdateSourceList silent(nullptr);
    silent.add(3, "http://a.example", true, "diffs/");
    silent.first(true);
    EXPECT_FALSE(silent.hasCurrent());
}

TEST(ProxyDetector, AlwaysDirectWithItsReasons) {
    const uint32_t address = inet_addr("192.168.1.20");
    const std::string kNoPeriod =
        "' is considered to be local, because no period symbol '.' is found";
    const std::string kPeriod =
        "' is considered to be local, because enumerate local networks is not implemeted for "
        "current platform";
    const std::string kWarning = "Warning: automatic proxy detection is not implemented";
    struct Case {
        std::string url;
        bool bypass;
        std::vector<std::string> lines;
    } cases[] = {
        {"http://updates/", true, {"address 192.168.1.20 'http://updates/" + kNoPeriod}},
        {"http://updates.example/",
         true,
         {"address 192.168.1.20 'http://updates.example/" + kPeriod, kWarning}},
        {"http://updates/", false, {"", kWarning}},
        {"http://u:pw@updates/", true, {"address 192.168.1.20 'http://u:***@updates/" + kNoPeriod}},
        {"http://%s%n/", true, {"address 192.168.1.20 'http://%s%n/" + kNoPeriod}},
    };
    for (const auto& c : cases) {
        updtest::RecordingLog log;
        VRUPD::ProxyDetector detector(nullptr, nullptr, &log);
        VRUPD::HostAddress proxy("kept", 8080);
        EXPECT_EQ(detector.detect(proxy, c.url, address, c.bypass), 1) << c.url;
        EXPECT_EQ(proxy.host, "kept");
        EXPECT_EQ(proxy.port, 8080);
        EXPECT_EQ(log.lines(), c.lines) << c.url;
    }
    VRUPD::ProxyDetector silent(nullptr, nullptr, nullptr);
    VRUPD::HostAddress proxy;
    EXPECT_EQ(silent.detect(proxy, "http://a/", address, true), 1);
    STRING reason;
    EXPECT_TRUE(silent.isLocalAddress("local", address, reason));
    EXPECT_FALSE(silent.isLocalAddress("a.b", address, reason));
    EXPECT_EQ(reason, "address 192.168.1.20 'a.b" + kPeriod);
}

}  // namespace
