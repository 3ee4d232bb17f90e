// Settings of a run: the dump the engine traces, the object and filter
// descriptions, addresses and credentials, the identity string, the texts of
// authorization and protocols, and the reading of update periods.
#include "engine/updater_settings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using VRUPD::UpdateObjects;
using VRUPD::UpdaterSettings;

std::vector<std::string> linesOf(const STRING& text) {
    std::vector<std::string> lines;
    std::string s = text.str();
    size_t start = 0;
    for (;;) {
        size_t end = s.find('\n', start);
        lines.push_back(s.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

TEST(UpdaterSettings, DefaultRecordDescribesItself) {
    UpdaterSettings settings(nullptr, 0, 0, "");
    settings.sessionIdentifier = 0;
    const std::vector<std::string> expected = {
        "\tlocal region <default>",
        "\tlanguage: ",
        "\tOS: OS  ",
        "\tUpdate objects: no object to update",
        "\tRetranslation is not required",
        "\tretranslation folder: ",
        "\ttemporary folder: ",
        "\tControl Center transport is disabled",
        "\tnetwork timeout: 0",
        "\tFTP works in passive mode ",
        "\tproxy server address: :0",
        "\tauthorization methods: none",
        "\tUpdate build number filter: ''",
        "\tversion: ''",
        "\t  ** Data for statistics (not used for filtering) **",
        "\t\tapplication: 0",
        "\t\tbuild identifier: ",
        "\t\tinstallation identifier: 0",
        "\t\tsession identifier: 0",
        "\t\tupdater identity string: AAAAAAAB",
    };
    EXPECT_EQ(linesOf(settings.describe("\t")), expected);
    EXPECT_TRUE(settings.retranslationFilter.componentsAreWhiteList);
    EXPECT_TRUE(settings.retranslationFilter.applicationsAreWhiteList);
    EXPECT_FALSE(settings.updateRequested());
}

TEST(UpdaterSettings, FullRecordDescribesEverySettingButThePassword) {
    UpdaterSettings s(nullptr, 7, 9, "build-1");
    s.sessionIdentifier = 12;
    s.localRegion = "eu";
    s.language = "English";
    s.operatingSystem = {"Linux", "5.10"};
    s.updateObjects = {true, true, true};
    s.updateComponents = {"AVS", "Updater"};
    s.retranslationEnabled = true;
    s.retranslationObjects = {true, false, false};
    s.retranslateOnlyListedApplications = true;
    s.retranslationFilter = VRUPD::RetranslationFilter(false, true);
    s.retranslationFilter.components = {"x", "y"};
    VRUPD::appendNamedList(s.retranslationFilter.applications, "App", {"c1", "c2"});
    VRUPD::appendNamedList(s.retranslationFilter.applications, "Other", {});
    s.retranslationFolder = "/srv/mirror/";
    s.temporaryFolder = "/tmp/upd/";
    s.networkTimeout = 30;
    s.passiveFtp = false;
    s.bypassProxyForLocalAddresses = true;
    s.proxyAddress = "proxy.lan";
    s.proxyPort = 3128;
    s.proxyUserName = "alice";
    s.proxyPassword = "s3cret-Pw";
    s.authorizationMethods.add(VRUPD::kBasicAuthorization, true);
    s.buildNumberFilter = "1046";
    s.version = "5.1";

    const STRING text = s.describe("  ");
    const std::vector<std::string> lines = linesOf(text);
    const std::vector<std::string> expected = {
        "  local region eu",
        "  language: English",
        "  OS: OS Linux 5.10",
        "  Update objects: update bases enabled, update patches enabled",
        "  Update white list component filter: AVS,Updater",
        "  Retranslation objects: update bases enabled",
        "  Retranslation filters: ",
        "\t\tcomponent black list: x,y",
        "\t\tapplication while list: App(c1, c2), Other",
        "  retranslation folder: /srv/mirror/",
        "  temporary folder: /tmp/upd/",
        "  Control Center transport is disabled",
        "  network timeout: 30",
        "  FTP works in active mode",
        "  bypass proxy server for local addresses mode",
        "  proxy server address: proxy.lan:3128",
        "  proxy user name for authorization: alice",
        "  authorization methods: Basic authorization",
        "  Update build number filter: '1046'",
        "  version: '5.1'",
        "    ** Data for statistics (not used for filtering) **",
        "    application: 7",
        "    build identifier: build-1",
        "    installation identifier: 9",
        "    session identifier: 12",
        "    updater identity string: " + s.identityString().str(),
    };
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(text.str().find("s3cret"), std::string::npos);

    s.retranslateOnlyListedApplications = false;
    EXPECT_NE(s.describe("").str().find("\nRetranslate only listed applications mode disabled\n"),
              std::string::npos);
    s.detectProxyAutomatically = true;
    EXPECT_NE(s.describe("").str().find("\nobtain proxy server settings automatically\n"),
              std::string::npos);
}

TEST(UpdaterSettings, UpdateObjectsAndRequests) {
    struct Case {
        UpdateObjects objects;
        std::string text;
    } cases[] = {
        {{false, false, false}, "no object to update"},
        {{true, false, false}, "update bases enabled"},
        {{true, true, true}, "update bases enabled, update patches enabled"},
        {{true, true, false}, "update bases enabled, update only urgent patches"},
        {{false, true, false}, ", update only urgent patches"},
        {{false, false, true}, ", update patches enabled"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VRUPD::describeUpdateObjects(c.objects), c.text);
        EXPECT_EQ(UpdaterSettings::noObjectSelected(c.objects), c.text == "no object to update");
    }

    UpdaterSettings s(nullptr, 0, 0, "");
    s.retranslationEnabled = true;
    EXPECT_FALSE(s.retranslationRequested());
    s.retranslationObjects.patches = true;
    EXPECT_TRUE(s.retranslationRequested());
    s.retranslationEnabled = false;
    EXPECT_FALSE(s.retranslationRequested());
    s.updateObjects.urgentPatches = true;
    EXPECT_TRUE(s.updateRequested());
}

TEST(UpdaterSettings, SmallDescriptions) {
    EXPECT_EQ(VRUPD::joinComponentList({}), "");
    EXPECT_EQ(VRUPD::joinComponentList({"a", "b", "c"}), "a,b,c");
    EXPECT_EQ(VRUPD::describeApplicationComponents({}), "");
    EXPECT_EQ(VRUPD::describeUpdateSettingsVariable({"Key", "string", "v 1"}),
              "name 'Key', type 'string', value 'v 1'");
    EXPECT_EQ(VRUPD::splitList(";a,,b;c;"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(VRUPD::describeRetranslationFilter(VRUPD::RetranslationFilter(), ">"),
              ">component while list: \n>application while list: ");
}

TEST(UpdaterSettings, AddressesAndCredentials) {
    VRUPD::HostAddress a("proxy.example", 3128);
    EXPECT_EQ(a.toString(), "proxy.example:3128");
    VRUPD::HostAddress b("proxy.example", 8080);
    EXPECT_TRUE(a.differs(b));
    b.port = 3128;
    b.address = 0x0100007f;
    EXPECT_TRUE(a == b);
    a.clear();
    EXPECT_EQ(a.toString(), ":0");

    VRUPD::Credentials c("user", "pw");
    EXPECT_EQ(c.userName(), "user");
    EXPECT_EQ(c.password(), "pw");
    c.clear();
    EXPECT_EQ(c.userName(), "");
    EXPECT_EQ(c.password(), "");
}

TEST(UpdaterSettings, IdentityString) {
    UpdaterSettings s(nullptr, 0, 0, "");
    s.sessionIdentifier = 0;
    EXPECT_EQ(s.identityString(), "AAAAAAAB");

    // Masks: the installation identifier keeps 18 bits, the session 6.
    UpdaterSettings masked(nullptr, 0, 0x40000, "");
    masked.sessionIdentifier = 64;
    EXPECT_EQ(masked.identityString(), "AAAAAAAB");

    // The base64 characters of the build identifier follow the numbers.
    UpdaterSettings built(nullptr, 0, 0, "abc");
    built.sessionIdentifier = 0;
    const std::string id = built.identityString().str();
    ASSERT_GT(id.size(), 4u);
    EXPECT_EQ(id.substr(id.size() - 4), "YWJj");
    EXPECT_EQ(id.substr(0, 7), "AAAAAAA");

    // A long build identifier fills the 512 characters and stops there.
    UpdaterSettings longer(nullptr, 1, 1, std::string(1000, 'x'));
    EXPECT_EQ(longer.identityString().size(), 512u);
}

TEST(UpdaterSettings, TypePhaseAndProtocolTexts) {
    const std::pair<int, std::string> types[] = {
        {0, "authorization is not defined"},
        {1, "no authorization"},
        {2, "Basic authorization"},
        {3, "NTLM authorization"},
        {4, "NTLM authorization (with credentials)"},
        {5, "unknown authorization type 5"},
        {-1, "unknown authorization type -1"},
    };
    for (const auto& [v, t] : types) EXPECT_EQ(VRUPD::authorizationTypeToString(v), t);
    const std::pair<int, std::string> phases[] = {
        {0, "no information about authorization"}, {1, "authorization is not required"},
        {2, "basic authorization is required"},    {3, "about to sent initial NTLM token"},
        {4, "NTLM token has been obtained"},       {5, "connection is NTLM-authorized"},
        {6, "unknown authorization phase 6"},
    };
    for (const auto& [v, t] : phases) EXPECT_EQ(VRUPD::authorizationPhaseToString(v), t);
    const std::pair<int, std::string> protocols[] = {
        {0, "not defined"},   {1, "Active FTP"},         {2, "Passive FTP"},
        {3, "File Protocol"}, {4, "unknown protocol 4"},
    };
    for (const auto& [v, t] : protocols) EXPECT_EQ(VRUPD::protocolToString(v), t);
}

TEST(UpdaterSettings, UpdatePeriods) {
    struct Case {
        LAX::AttributeList attributes;
        int success;
        int failure;
    } cases[] = {
        {{}, 120, 20},
        {{{"SuccPeriod", "60"}, {"FailPeriod", "5"}}, 60, 5},
        {{{"FailPeriod", "7"}}, 120, 7},
        {{{"succperiod", "60"}, {"FAILPERIOD", "5"}}, 120, 20},
        {{{"SuccPeriod", "soon"}, {"FailPeriod", "-3"}}, 120, 20},
        {{{"SuccPeriod", ""}, {"FailPeriod", "99999999999"}}, 120, 20},
        {{{"SuccPeriod", "1"}, {"Other", "2"}, {"SuccPeriod", "3"}}, 3, 20},
    };
    for (const auto& c : cases) {
        VRUPD::UpdatePeriod period(120, 20);
        VRUPD::readUpdatePeriods(c.attributes, period);
        EXPECT_EQ(period.success, c.success);
        EXPECT_EQ(period.failure, c.failure);
    }
}

}  // namespace
