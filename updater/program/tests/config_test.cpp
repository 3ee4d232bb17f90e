// The install information and the main configuration through loadInstallInfo
// and loadConfig: one table each of files and the exact outcome (errorText
// with its line numbers and blanks, or the fields), the proxy variables of
// the environment, the readable-password warning and the key files.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "datatree/sign5.h"
#include "program/install_info.h"
#include "program/updater_config.h"
#include "qivtest/temp_dir.h"
#include "renewix_run.h"
#include "support/signature5.h"
#include "support/signature6.h"
#include "zern/zern.h"

namespace {

using renewix::ApplicationInfo;
using renewix::InstallInfo;
using renewix::UpdaterConfig;

std::string replaced(std::string text, const std::string& dir) {
    for (size_t at; (at = text.find("@D@")) != std::string::npos;) text.replace(at, 3, dir);
    return text;
}

std::string fixture(const std::string& name) {
    return std::string(RENEWIX_FIXTURES) + "/" + name;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sets (or, for nullopt, removes) the two proxy variables for one case and
// puts the test's own values back afterwards.
class ProxyEnvironment {
public:
    ProxyEnvironment(const std::optional<std::string>& lower,
                     const std::optional<std::string>& upper) {
        for (const std::string& name : qivtest::proxy_variables()) {
            if (const char* v = getenv(name.c_str())) saved_.emplace_back(name, v);
            unsetenv(name.c_str());
        }
        if (lower) setenv("http_proxy", lower->c_str(), 1);
        if (upper) setenv("HTTP_PROXY", upper->c_str(), 1);
    }
    ~ProxyEnvironment() {
        unsetenv("http_proxy");
        unsetenv("HTTP_PROXY");
        for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(InstallInfo, Files) {
    qivtest::TempDir dir;
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        std::string errorText;
        std::vector<int> ids;
    } cases[] = {
        {"comments only", "# nothing\n; installed\n\n", false, "", {}},
        {"two applications in file order, any section names, other keys ignored",
         "[first]\nID=1045\nOTHER=x\n\n[Velmor anti-virus]\r\nID = 1046 \r\n",
         true,
         "",
         {1045, 1046}},
        {"no ID, an empty ID, 007", "[a]\nNAME=x\n[b]\nID=\n[c]\nID=007", true, "", {0, 0, 7}},
        {"below the minimum",
         "[a]\n# c\nID=-5\n",
         false,
         "Config error in line 3: value -5 is less than minimum allowed value 0",
         {}},
        {"above the maximum",
         "[a]\nID=100001\n",
         false,
         "Config error in line 2: value 100001 is greater than maximum allowed value 100000",
         {}},
        {"not a number",
         "[a]\nID=12a\n",
         false,
         "Config error in line 2: value 12a is not a valid integer number",
         {}},
        {"a key before any section",
         "\nID=1046\n[a]\n",
         false,
         "Config error in line 2: key ID belongs to no section",
         {}},
        {"keys after []",
         "[a]\nID=1\n[]\nID=2\n",
         false,
         "Config error in line 4: key ID belongs to no section",
         {}},
        {"[] appends nothing", "[]\n[a]\nID=3\n", true, "", {3}},
        {"a line starting with =",
         "[a]\n=1046\n",
         false,
         "Config error in line 2: not a key=value pair",
         {}},
        {"[ without ] nor =",
         "[a]\n[b\n",
         false,
         "Config error in line 2: not a key=value pair",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.write("app.setup", c.text);
        InstallInfo info;
        info.applications.resize(4);  // emptied by the load
        EXPECT_EQ(renewix::loadInstallInfo(info, path), c.ok);
        EXPECT_EQ(info.errorText, c.errorText);
        if (!c.ok) continue;
        std::vector<int> ids;
        for (const ApplicationInfo& a : info.applications) ids.push_back(a.ID);
        EXPECT_EQ(ids, c.ids);
    }

    InstallInfo info;
    EXPECT_FALSE(renewix::loadInstallInfo(info, dir / "missing"));
    EXPECT_EQ(info.errorText, "No such file or directory");

    const std::string path = dir.write(
        "full", "[1046]\nNAME=\"Velmor anti-virus\"\nVERSION=5.7\nDEFAULTCONFIG=/etc/a=b.conf\n");
    ASSERT_TRUE(renewix::loadInstallInfo(info, path));
    ASSERT_EQ(info.applications.size(), 1u);
    EXPECT_EQ(info.applications[0].NAME, "\"Velmor anti-virus\"");
    EXPECT_EQ(info.applications[0].VERSION, "5.7");
    EXPECT_EQ(info.applications[0].DEFAULTCONFIG, "/etc/a=b.conf");
}

struct ConfigCase {
    const char* what;
    std::string lines;  // after the good [path] and [updater.path] lines; @D@ is the folder
    std::optional<std::string> httpProxy;
    std::optional<std::string> httpProxyUpper;
    std::string errorText;  // empty: the load succeeds
    std::function<void(const UpdaterConfig&, const std::string& dir)> check = {};
};

TEST(UpdaterConfig, Files) {
    qivtest::TempDir dir;
    mkdir((dir / "bases").c_str(), 0700);
    mkdir((dir / "backup").c_str(), 0700);
    ASSERT_EQ(symlink((dir / "bases").c_str(), (dir / "link").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
    const std::string R = real;
    const std::string good =
        "[path]\nBasesPath=@D@/bases\n[updater.path]\nBackUpPath=@D@/backup\n";  // 4 lines
    const std::string key = fixture("trusted.key");
    const std::string keys = fixture("first.keys");
    const std::string writableKey = dir.write("writable.key", fileBytes(key));
    chmod(writableKey.c_str(), 0664);
    const struct passwd* daemonUser = getpwnam("daemon");
    const struct group* rootGroup = getgrgid(0);
    ASSERT_TRUE(daemonUser && rootGroup);

    const ConfigCase cases[] = {
        {"defaults",
         "",
         {},
         {},
         "",
         [&](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.BasesPath, R + "/bases/");
             EXPECT_EQ(c.BackUpPath, R + "/backup/data/");
             EXPECT_EQ(c.OS, "Linux");
             EXPECT_EQ(c.DateFormat, "%d-%m-%Y");
             EXPECT_EQ(c.TimeFormat, "%H:%M:%S");
             EXPECT_TRUE(c.Append);
             EXPECT_EQ(c.ReportLevel, 4);
             EXPECT_EQ(c.UpdateBases, "all");
             EXPECT_EQ(c.ConnectTimeout, 20);
             EXPECT_FALSE(c.KeepSilent || c.UseUpdateServerUrl || c.UseUpdateServerUrlOnly ||
                          c.PassiveFtp || c.UseProxy);
             EXPECT_TRUE(c.retranslationFilter.componentsAreWhiteList &&
                         c.retranslationFilter.applicationsAreWhiteList);
             EXPECT_EQ(c.middlewareHost, "");
             EXPECT_EQ(c.middlewareSocketPath, "");
             EXPECT_EQ(c.User, 0u);
             EXPECT_EQ(c.Group, 0u);
             EXPECT_TRUE(c.trustedKey.empty() && c.signature6Keys.empty());
         }},
        {"bases through a symbolic link, relative steps, CRLF, no last line feed",
         "[path]\r\nBasesPath=@D@/backup/../link\r\n[locale]\nDateFormat=%Y\nTimeFormat=%H",
         {},
         {},
         "",
         [&](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.BasesPath, R + "/bases/");
             EXPECT_EQ(c.DateFormat, "%Y");
             EXPECT_EQ(c.TimeFormat, "%H");
         }},
        {"bases folder missing",
         "[path]\nBasesPath=@D@/none\n",
         {},
         {},
         "Config error in line 6: path @D@/none is not an existing directory"},
        {"backup path is a file",
         "[updater.path]\nBackUpPath=@D@/main.conf\n",
         {},
         {},
         "Config error in line 6: path @D@/main.conf is not an existing directory"},
        {"no bases path", "", {}, {}, "Config error: Bases path not found"},
        {"no backup path", "", {}, {}, "Config error: Backup path not found"},
        {"section names keep their case",
         "[Updater.Options]\nAnything=1\n[PATH]\nBasesPath=x\n",
         {},
         {},
         ""},
        {"key names keep their case",
         "# a comment\n\n[updater.options]\nkeepsilent=yes\n",
         {},
         {},
         "Config error in line 8:  invalid key keepsilent"},
        {"quotes stay, text after ] ignored, values may hold =",
         "[updater.options] trailing\nPostUpdateCmd=\"/bin/echo a=b\"  \nPostRetranslateCmd=r\n"
         "RegionSettings=eu\nUpdateBases=some\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.PostUpdateCmd, "\"/bin/echo a=b\"");
             EXPECT_EQ(c.PostRetranslateCmd, "r");
             EXPECT_EQ(c.RegionSettings, "eu");
             EXPECT_EQ(c.UpdateBases, "some");
         }},
        {"empty values",
         "[updater.options]\nKeepSilent=\nPassiveFtp=\nUseProxy=\nConnectTimeout=\n"
         "[updater.path]\nAVBasesTestPath=\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_FALSE(c.KeepSilent);
             EXPECT_TRUE(c.PassiveFtp);
             EXPECT_FALSE(c.UseProxy);  // no address anywhere
             EXPECT_EQ(c.ConnectTimeout, 20);
             EXPECT_EQ(c.AVBasesTestPath, "");
         }},
        {"an empty Append",
         "[updater.report]\nAppend=\n",
         {},
         {},
         "Config error in line 6: value  is not a valid boolean value"},
        {"booleans",
         "[updater.options]\nKeepSilent=yes\nUseUpdateServerUrl=True\n"
         "UseUpdateServerUrlOnly=Y\nPassiveFtp=0\nUpdateServerUrl=\n"
         "[updater.report]\nAppend=n\nReportLevel=10\nReportFileName=@D@/r.log\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string& d) {
             EXPECT_TRUE(c.KeepSilent && c.UseUpdateServerUrl && c.UseUpdateServerUrlOnly);
             EXPECT_FALSE(c.PassiveFtp || c.Append);
             EXPECT_EQ(c.ReportLevel, 10);
             EXPECT_EQ(c.ReportFileName, d + "/r.log");
             EXPECT_EQ(c.UpdateServerUrl, std::vector<std::string>{""});
         }},
        {"01 is no boolean",
         "[updater.options]\nKeepSilent=01\n",
         {},
         {},
         "Config error in line 6: value 01 is not a valid boolean value"},
        {"ConnectTimeout 0",
         "[updater.options]\nConnectTimeout=0\n",
         {},
         {},
         "Config error in line 6: value 0 is less than minimum allowed value 1"},
        {"ReportLevel 11",
         "[updater.report]\nReportLevel=11\n",
         {},
         {},
         "Config error in line 6: value 11 is greater than maximum allowed value 10"},
        {"ConnectTimeout 5x",
         "[updater.options]\nConnectTimeout=5x\n",
         {},
         {},
         "Config error in line 6: value 5x is not a valid integer number"},
        {"unknown report key",
         "[updater.report]\nReportLevels=1\n",
         {},
         {},
         "Config error in line 6:  invalid key ReportLevels"},
        {"retired key in updater.options",
         "[updater.options]\nRandomServerOrder=yes\n",
         {},
         {},
         "Config error in line 6:  deprecated key RandomServerOrder"},
        {"retired key in updater.path",
         "[updater.path]\nRandomServerOrder=yes\n",
         {},
         {},
         "Config error in line 6:  invalid key RandomServerOrder"},
        {"retired key in options, accepted keys of updater.path",
         "[options]\nRandomServerOrder=yes\n[updater.path]\nUploadPatchPath=x\nDiffUtilPath=y\n"
         "PidFile=@D@/renewix.pid\nAVBasesTestPath=@D@/main.conf\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string& d) {
             EXPECT_EQ(c.PidFile, d + "/renewix.pid");
             EXPECT_EQ(c.AVBasesTestPath, d + "/main.conf");
         }},
        {"bases test program missing",
         "[updater.path]\nAVBasesTestPath=@D@/none\n",
         {},
         {},
         "Config error in line 6: Could not read file @D@/none: No such file or directory"},
        {"three servers",
         "[updater.options]\nUpdateServerUrl=a\nUpdateServerUrl=b\nUpdateServerUrl=c\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.UpdateServerUrl, (std::vector<std::string>{"a", "b", "c"}));
         }},
        {"a server to use but none given",
         "[updater.options]\nUseUpdateServerUrl=yes\n",
         {},
         {},
         "Config error: Update server url is empty"},
        {"a key before any section",
         "",
         {},
         {},
         "Config error in line 1: key Stray belongs to no section"},
        {"a key after []",
         "[]\nBasesPath=x\n",
         {},
         {},
         "Config error in line 6: key BasesPath belongs to no section"},
        {"a line that begins with =",
         "[path]\n=x\n",
         {},
         {},
         "Config error in line 6: not a key=value pair"},
        {"[ without ] nor =",
         "[path]\n[path\n",
         {},
         {},
         "Config error in line 6: not a key=value pair"},
        {"user and group",
         "[options]\nUser=daemon\nGroup=" + std::string(rootGroup->gr_name) + "\n",
         {},
         {},
         "",
         [&](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.User, daemonUser->pw_uid);
             EXPECT_EQ(c.Group, 0u);
         }},
        {"no such user",
         "[options]\nUser=renewix-nobody\n",
         {},
         {},
         "Config error in line 6:   no such user : renewix-nobody found"},
        {"an empty user",
         "[options]\nUser=\n",
         {},
         {},
         "Config error in line 6:   no such user :  found"},
        {"no such group",
         "[options]\nGroup=renewix-nogroup\n",
         {},
         {},
         "Config error in line 6:   no such group :  renewix-nogroup found"},
        {"broker host and port",
         "[network]\nMiddlewareAddress=127.0.0.1:2222\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.middlewareHost, "127.0.0.1");
             EXPECT_EQ(c.middlewarePort, 2222);
             EXPECT_EQ(c.middlewareSocketPath, "");
         }},
        {"broker socket",
         "[network]\nMiddlewareAddress=@D@/mw.sock\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string& d) {
             EXPECT_EQ(c.middlewareSocketPath, d + "/mw.sock");
             EXPECT_EQ(c.middlewareHost, "");
         }},
        {"broker address whose port is no number",
         "[network]\nMiddlewareAddress=host:abc\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.middlewareSocketPath, "host:abc");
             EXPECT_EQ(c.middlewarePort, 0);
         }},
        {"broker address with port 0",
         "[network]\nMiddlewareAddress=host:0\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.middlewareSocketPath, "host:0");
         }},
        {"proxy from the file",
         "[updater.options]\nUseProxy=yes\nProxyAddress=http://proxy.example:3128\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_TRUE(c.UseProxy);
             EXPECT_EQ(c.proxyHost, "proxy.example");
             EXPECT_EQ(c.proxyPort, 3128);
             EXPECT_EQ(c.proxyUser, "");
         }},
        {"proxy scheme in capitals",
         "[updater.options]\nProxyAddress=HTTP://proxy.example:3128\n",
         {},
         {},
         "Bad proxy address HTTP://proxy.example:3128"},
        {"proxy without a port",
         "[updater.options]\nProxyAddress=proxy.example\n",
         {},
         {},
         "Bad proxy address proxy.example"},
        {"proxy credentials",
         "[updater.options]\nProxyAddress=http://fred:s3cret@10.1.2.3:8080\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_TRUE(c.UseProxy);
             EXPECT_EQ(c.proxyUser, "fred");
             EXPECT_EQ(c.proxyPassword, "s3cret");
             EXPECT_EQ(c.proxyHost, "10.1.2.3");
             EXPECT_EQ(c.proxyPort, 8080);
         }},
        {"a bad proxy address never shows the user part",
         "[updater.options]\nProxyAddress=fred:s3cret@proxy.example\n",
         {},
         {},
         "Bad proxy address proxy.example"},
        {"@ and : inside the password",
         "[updater.options]\nProxyAddress=http://fred:p@ss:w@rd@proxy.example:3128\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.proxyUser, "fred");
             EXPECT_EQ(c.proxyPassword, "p@ss:w@rd");
             EXPECT_EQ(c.proxyHost, "proxy.example");
             EXPECT_EQ(c.proxyPort, 3128);
         }},
        {"a proxy switched off is not parsed",
         "[updater.options]\nUseProxy=no\nProxyAddress=nonsense\n",
         "also nonsense",
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_FALSE(c.UseProxy);
             EXPECT_EQ(c.proxyHost, "");
         }},
        {"proxy from http_proxy", "", "10.0.0.1:3128", "10.9.9.9:1", "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_TRUE(c.UseProxy);
             EXPECT_EQ(c.proxyHost, "10.0.0.1");
             EXPECT_EQ(c.proxyPort, 3128);
         }},
        {"proxy from HTTP_PROXY with credentials",
         "",
         {},
         "http://u:p@10.9.9.9:81",
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_EQ(c.proxyHost, "10.9.9.9");
             EXPECT_EQ(c.proxyPort, 81);
             EXPECT_EQ(c.proxyUser, "u");
             EXPECT_EQ(c.proxyPassword, "p");
             EXPECT_EQ(c.readableSecretWarning, "");  // not in the file
         }},
        {"an empty http_proxy hides HTTP_PROXY", "", "", "10.9.9.9:1", "",
         [](const UpdaterConfig& c, const std::string&) { EXPECT_FALSE(c.UseProxy); }},
        {"a bad proxy in the environment", "", "10.0.0.1", {}, "Bad proxy address 10.0.0.1"},
        {"the file's address before the environment",
         "[updater.options]\nProxyAddress=10.1.1.1:3128\n",
         "10.0.0.1:1",
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) { EXPECT_EQ(c.proxyHost, "10.1.1.1"); }},
        {"a proxy asked for but found nowhere",
         "[updater.options]\nUseProxy=yes\n",
         {},
         {},
         "Config error: Proxy address not found neither in the config file or enviroment."},
        {"key files",
         "[path]\nTrustedKeyFile=" + key + "\nSignature6KeyFile=" + keys + "\n",
         {},
         {},
         "",
         [&](const UpdaterConfig& c, const std::string&) {
             std::string text = fileBytes(key);
             ASSERT_EQ(text.back(), '\n');
             text.pop_back();
             EXPECT_EQ(c.trustedKey, text);
             EXPECT_EQ(c.TrustedKeyFile, key);
             EXPECT_EQ(c.signature6Keys, fileBytes(keys));
             EXPECT_EQ(c.Signature6KeyFile, keys);
         }},
        {"empty key file names",
         "[path]\nTrustedKeyFile=\nSignature6KeyFile=\n",
         {},
         {},
         "",
         [](const UpdaterConfig& c, const std::string&) {
             EXPECT_TRUE(c.trustedKey.empty() && c.signature6Keys.empty());
         }},
        {"trusted key file missing",
         "[path]\nTrustedKeyFile=@D@/none.key\n",
         {},
         {},
         "Config error in line 6: Cannot use key file @D@/none.key: No such file or directory"},
        {"trusted key file others may change",
         "[path]\nTrustedKeyFile=" + writableKey + "\n",
         {},
         {},
         "Config error in line 6: Cannot use key file " + writableKey +
             ": writable by group or others"},
        {"signature 6 key file unreadable",
         "[path]\nSignature6KeyFile=@D@/bases\n",
         {},
         {},
         "Config error in line 6: Cannot use key file @D@/bases: not a regular file"},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string text = good + c.lines;
        const std::string what = c.what;
        if (what == "no bases path")
            text = "[updater.path]\nBackUpPath=@D@/backup\n";
        else if (what == "no backup path")
            text = "[path]\nBasesPath=@D@/bases\n";
        else if (what == "a key before any section")
            text = "Stray=1\n" + good;
        const std::string path = dir.write("main.conf", replaced(text, dir.path()));
        const ProxyEnvironment environment(c.httpProxy, c.httpProxyUpper);
        UpdaterConfig config;
        const bool ok = renewix::loadConfig(config, path);
        EXPECT_EQ(ok, c.errorText.empty()) << config.errorText;
        if (!c.errorText.empty()) {
            EXPECT_EQ(config.errorText, replaced(c.errorText, dir.path()));
        }
        if (ok && c.check) c.check(config, dir.path());
    }

    UpdaterConfig config;
    EXPECT_FALSE(renewix::loadConfig(config, dir / "missing.conf"));
    EXPECT_EQ(config.errorText, "No such file or directory");
}

TEST(UpdaterConfig, ParseProxyAddress) {
    struct Case {
        std::string address;
        bool ok;
        std::string user, password, host;
        int port;
        std::string errorText;
    } cases[] = {
        {"proxy:3128", true, "", "", "proxy", 3128, ""},
        {"http://a:b@proxy:1", true, "a", "b", "proxy", 1, ""},
        {"http://a:@proxy:1", true, "a", "", "proxy", 1, ""},
        {"a:b:c@proxy:1", true, "a", "b:c", "proxy", 1, ""},
        {"a:b@c@proxy:1", true, "a", "b@c", "proxy", 1, ""},
        // A ":" only after the "@": no credentials, read as before.
        {"a@proxy:1", true, "", "", "a@proxy", 1, ""},
        {"a:b@proxy:0", false, "a", "b", "", 0, "Bad proxy address proxy:0"},
        {"a:b@", false, "a", "b", "", 0, "Bad proxy address "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        UpdaterConfig config;
        EXPECT_EQ(config.parseProxyAddress(c.address), c.ok);
        EXPECT_EQ(config.UseProxy, c.ok);
        EXPECT_EQ(config.proxyUser, c.user);
        EXPECT_EQ(config.proxyPassword, c.password);
        EXPECT_EQ(config.proxyHost, c.host);
        if (c.ok) {
            EXPECT_EQ(config.proxyPort, c.port);
        }
        EXPECT_EQ(config.errorText, c.errorText);
    }
}

// A proxy password in a file that group or others may read is worth a
// warning in the log; the warning names the file and never the password.
TEST(UpdaterConfig, ReadableProxyPasswordIsWarnedAbout) {
    qivtest::TempDir dir;
    mkdir((dir / "bases").c_str(), 0700);
    mkdir((dir / "backup").c_str(), 0700);
    const std::string good = "[path]\nBasesPath=" + dir / "bases" +
                             "\n[updater.path]\nBackUpPath=" + dir / "backup" +
                             "\n[updater.options]\n";
    struct Case {
        std::string lines;
        mode_t mode;
        bool warned;
    } cases[] = {
        {"ProxyAddress=fred:pa55word@proxy:3128\n", 0644, true},
        {"ProxyAddress=fred:pa55word@proxy:3128\n", 0640, true},
        {"ProxyAddress=fred:pa55word@proxy:3128\n", 0604, true},
        {"ProxyAddress=fred:pa55word@proxy:3128\n", 0600, false},
        {"ProxyAddress=proxy:3128\n", 0644, false},
        {"ProxyAddress=fred:@proxy:3128\n", 0644, false},
        // Not in use, yet written in the file.
        {"UseProxy=no\nProxyAddress=fred:pa55word@proxy:3128\n", 0644, true},
    };
    const std::string path = dir / "main.conf";
    const std::string expected =
        "Configuration file " + path + " holds a proxy password and is readable by group or others";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines + std::to_string(c.mode));
        qivtest::write_text(path, good + c.lines);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        UpdaterConfig config;
        ASSERT_TRUE(renewix::loadConfig(config, path)) << config.errorText;
        EXPECT_EQ(config.readableSecretWarning, c.warned ? expected : "");
    }
}

// The keys of the configuration become the keys of the bases checks.
TEST(UpdaterConfig, KeysAreInstalledForTheChecks) {
    const std::string trustedFile = fixture("trusted.key");
    const std::string keysFile = fixture("first.keys");
    std::string trusted = fileBytes(trustedFile);
    trusted.pop_back();
    const auto install = [](const std::string& trustedFile, const std::string& trusted,
                            const std::string& keysFile, const std::string& keys,
                            std::string& why) {
        UpdaterConfig config;
        config.TrustedKeyFile = trustedFile;
        config.trustedKey = trusted;
        config.Signature6KeyFile = keysFile;
        config.signature6Keys = keys;
        return renewix::installTrustedKeys(config, why);
    };
    std::string why;

    const STRING signedFile(fixture("signed.bin"));
    EXPECT_FALSE(VRUPD::checkSignature5File(signedFile));  // the library's own key
    ASSERT_TRUE(install(trustedFile, trusted, keysFile, fileBytes(keysFile), why)) << why;
    EXPECT_TRUE(VRUPD::checkSignature5File(signedFile));

    EXPECT_FALSE(install(trustedFile, trusted, trustedFile, trusted, why));
    EXPECT_EQ(why, "Cannot use key file " + trustedFile + ": " +
                       VRUPD::zernResultToString(ZERN_INVALID_BUFFER).toString());

    EXPECT_FALSE(install(trustedFile, "0001@@@@", keysFile, fileBytes(keysFile), why));
    EXPECT_EQ(why, "Cannot use key file " + trustedFile + ": not a signature key");
    sign_set_builtin_pubkey(nullptr);
    ZERN_SetFirstLevelKeys(nullptr, 0);
}

}  // namespace
