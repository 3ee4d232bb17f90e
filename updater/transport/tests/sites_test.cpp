// The sites file, the built-in site list and the weighted selection by
// region: signed files written by the generator at build time (the test key
// is set as the built-in key), the built-in hosts from the environment, and
// the weighted order through the generator seam.
#include "transport/sites.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datatree/sign5.h"
#include "qivtest/temp_dir.h"
#include "updtest/recording.h"

namespace {

using VRUPD::SiteDescription;
using VRUPD::SiteList;
using VRUPD::UrlList;

// SITE_FIXTURES is a string literal set by the build, the directory of the generated files.
std::string fixture(const std::string& name) {
    return std::string(SITE_FIXTURES) + "/" + name;
}

// Keeps the order of the list, so comparisons with the result check the order as well.
std::vector<std::string> urls_of(const SiteList& sites) {
    std::vector<std::string> urls;
    for (const SiteDescription& site : sites) urls.push_back(site.url.str());
    return urls;
}

std::vector<std::string> texts(const UrlList& urls) {
    std::vector<std::string> out;
    for (const STRING& url : urls) out.push_back(url.str());
    return out;
}

// A fixed sequence for the generator seam.
std::mt19937 g_engine;
// The engine gives 32 bits; the remainder by 2147483648 leaves 0 to 2147483647, which fits an
// int32_t without becoming negative.
int32_t seeded_random() {
    return int32_t(g_engine() % 2147483648u);
}
// The generator seam takes a plain function, so the value it should return is passed through this
// global.
int32_t g_fixed = 0;
int32_t fixed_random() {
    return g_fixed;
}

// The key, the generator and the host variable are all process-wide. They are set for each test
// and taken back after it, so the tests do not depend on their order.
class Sites : public ::testing::Test {
protected:
    void SetUp() override {
        std::string key = qivtest::read_text(fixture("test.key"));
        // The bytes are kept in a member, so they live until TearDown has taken the key back.
        key_.assign(key.begin(), key.end());
        // Without a key every signed file would fail its check and the tests would report
        // misleading errors.
        ASSERT_FALSE(key_.empty());
        ASSERT_EQ(sign_set_builtin_pubkey(key_.data()), 0);
        ::unsetenv("QIV_UPD_SITE_HOSTS");
    }
    void TearDown() override {
        sign_set_builtin_pubkey(nullptr);
        VRUPD::setSiteRandom(nullptr);
        ::unsetenv("QIV_UPD_SITE_HOSTS");
    }

    std::vector<uint8_t> key_;
};

// The answer and the collected sites are independent results. A file that fails during parsing
// keeps the sites read before the error, as with nourl.xml and badsyntax.xml, whereas a wrong
// signature or a missing file adds none.
TEST_F(Sites, ReadingTheFile) {
    struct Case {
        const char* file;
        // Selects which entries of a file are taken: formats.xml gives different sites for the two
        // values.
        bool oldFormat;
        bool answer;
        std::vector<std::string> urls;
        std::vector<std::string> traces;  // each must appear
    } cases[] = {
        {"regions.xml",
         false,
         true,
         {"http://ru.test/", "http://any.test/", "http://de.test/"},
         {"\tSource site found : region de at, url 'http://de.test/', weight 300, difference "
          "folder 'diffs/', parsed regions de,at"}},
        {"weights.xml",
         false,
         true,
         {"http://w0.test/", "http://wneg.test/", "http://wabc.test/", "http://wnone.test/",
          "http://w7.test/", "http://wbig.test/", "http://wmax.test/"},
         {"No (or zero) site weight specified for size region , url 'http://wabc.test/', weight 0",
          "Unexpected tag while parsed 'site2' tag for site 'region , url 'http://w7.test/', "
          "weight 7",
          "url 'http://wmax.test/', weight 2147483647, difference folder 'diffs/', parsed "
          "regions ru,ua"}},
        {"nourl.xml",
         false,
         false,
         {"http://first.test/"},
         {"XML exception while parsing sites: 'No site URL specified while parsing site "
          "information'"}},
        {"formats.xml", false, true, {"http://new.test/", "http://beforetext.test/"}, {}},
        {"formats.xml", true, true, {"http://old.test/"}, {}},
        {"empty_list.xml", false, true, {}, {}},
        // The site is read at its start tag, before the depth fails the file.
        {"level20_end.xml",
         false,
         false,
         {"http://deep.test/"},
         {"Parse error: too deep sites XML structure"}},
        {"level20_empty.xml", false, true, {"http://deep.test/"}, {}},
        {"level19_end.xml", false, true, {"http://deep.test/"}, {}},
        {"badsyntax.xml",
         false,
         false,
         {"http://a.test/"},
         {"XML exception while parsing sites: 'XML:"}},
        {"unsigned.xml", false, false, {}, {"XML sites file has wrong signature '"}},
        {"damaged.xml", false, false, {}, {"XML sites file has wrong signature '"}},
        {"missing.xml",
         false,
         false,
         {},
         {"Failed to read XML sites configuration file '" + fixture("missing.xml") +
          "', result '"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + (c.oldFormat ? " old" : " new"));
        updtest::RecordingLog log;
        SiteList sites;
        VRUPD::UpdatePeriod period{1, 2};
        EXPECT_EQ(VRUPD::readSitesXml(sites, period, fixture(c.file), c.oldFormat, &log), c.answer)
            << log.all();
        // Compared for failing files too, because callers receive the partial list.
        EXPECT_EQ(urls_of(sites), c.urls) << log.all();
        for (const std::string& trace : c.traces)
            EXPECT_TRUE(log.has(trace)) << trace << "\n" << log.all();
        // The same without a log answers the same.
        SiteList quiet;
        // Tracing must not influence the result, and a null log must be accepted on the failure
        // paths as well.
        EXPECT_EQ(VRUPD::readSitesXml(quiet, period, fixture(c.file), c.oldFormat, nullptr),
                  c.answer);
    }
}

// The period starts with values that differ from those in the file, so it can be seen which field
// was replaced and which was left alone.
TEST_F(Sites, FieldsAndPeriod) {
    SiteList sites;
    VRUPD::UpdatePeriod period{1, 2};
    ASSERT_TRUE(VRUPD::readSitesXml(sites, period, fixture("regions.xml"), false, nullptr));
    EXPECT_EQ(period.success, 360);
    EXPECT_EQ(period.failure, 2);  // "x5" leaves it
    ASSERT_EQ(sites.size(), 3u);
    EXPECT_EQ(sites[1].region, "*");
    EXPECT_EQ(sites[1].diffUrl, "d/");
    EXPECT_EQ(sites[1].weight, 200);
    // The region text is "de at", so a blank separates names just as a comma does.
    EXPECT_EQ(sites[2].regions, (std::vector<std::string>{"de", "at"}));
    EXPECT_EQ(sites[0].diffUrl, "diffs/");

    SiteList weights;
    ASSERT_TRUE(VRUPD::readSitesXml(weights, period, fixture("weights.xml"), false, nullptr));
    std::vector<int32_t> got;
    for (const SiteDescription& site : weights) got.push_back(site.weight);
    // In file order these belong to w0, wneg, wabc, wnone, w7, wbig and wmax. A weight that is no
    // usable positive number is stored as 1, although the trace for wabc reports 0, so every site
    // keeps a share in the weighted draw.
    EXPECT_EQ(got, (std::vector<int32_t>{1, 1, 1, 1, 7, 1, 2147483647}));
}

// The built-in list is appended to what was read, not put in its place: nourl.xml yields one site
// before its error, and ten more make 11. A valid file with no sites is a success and does not
// trigger the fallback.
TEST_F(Sites, FallbackToBuiltinList) {
    ::setenv("QIV_UPD_SITE_HOSTS",
             "127.0.0.1:1,127.0.0.1:2 127.0.0.1:3,127.0.0.1:4,127.0.0.1:5,"
             "127.0.0.1:6,127.0.0.1:7,127.0.0.1:8,127.0.0.1:9,127.0.0.1:10",
             1);
    struct Case {
        const char* file;
        bool fallback;
        bool answer;
        size_t count;
        bool builtin;
    } cases[] = {
        {"regions.xml", true, true, 3, false},    {"unsigned.xml", true, true, 10, true},
        {"damaged.xml", true, true, 10, true},    {"missing.xml", true, true, 10, true},
        {"unsigned.xml", false, false, 0, false}, {"nourl.xml", true, true, 11, true},
        {"empty_list.xml", true, true, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        updtest::RecordingLog log;
        SiteList sites;
        EXPECT_EQ(VRUPD::getSiteList(sites, fixture(c.file), false, &log, c.fallback), c.answer);
        // Must stop the test on a mismatch, because back() on an empty list is undefined.
        ASSERT_EQ(sites.size(), c.count) << log.all();
        EXPECT_EQ(log.has("Using hardcoded source list"), c.builtin);
        if (c.builtin) {
            const SiteDescription& last = sites.back();
            // The tenth host of the variable, which belongs to the FTP half of the list.
            EXPECT_EQ(last.url, "ftp://127.0.0.1:10");
            // The parsed regions are filled in on this path; builtinSiteList alone leaves them
            // empty.
            EXPECT_EQ(last.regions, (std::vector<std::string>{"*"}));
        }
    }
}

// Checks the fixed order, weights and schemes first, then how the environment variable replaces
// the hosts while the schemes stay.
TEST_F(Sites, BuiltinList) {
    const int32_t weights[] = {30000, 40000, 40000, 10000, 40000,
                               10000, 20000, 30000, 30000, 30000};
    SiteList configured = VRUPD::builtinSiteList();
    ASSERT_EQ(configured.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(configured[i].weight, weights[i]);
        EXPECT_EQ(configured[i].region, "*");
        EXPECT_EQ(configured[i].diffUrl, "diffs/");
        EXPECT_TRUE(configured[i].regions.empty());
        // rfind with position 0 looks only at the start of the text, so 0 means that it begins
        // with the scheme.
        EXPECT_EQ(configured[i].url.str().rfind(i < 5 ? "http://" : "ftp://", 0), 0u);
        // Both halves name the same five servers in the same order.
        if (i >= 5) {
            EXPECT_EQ(configured[i].url.str().substr(6), configured[i - 5].url.str().substr(7));
        }
    }

    std::string hosts;
    // Commas and blanks alternate, and the text ends with a blank, which must not count as an
    // eleventh host.
    for (int i = 0; i < 10; ++i)
        hosts += "127.0.0." + std::to_string(i + 1) + ":80" + (i % 2 ? " " : ",");
    ::setenv("QIV_UPD_SITE_HOSTS", hosts.c_str(), 1);
    SiteList loopback = VRUPD::builtinSiteList();
    EXPECT_EQ(loopback[0].url, "http://127.0.0.1:80");
    EXPECT_EQ(loopback[4].url, "http://127.0.0.5:80");
    EXPECT_EQ(loopback[5].url, "ftp://127.0.0.6:80");
    EXPECT_EQ(loopback[9].url, "ftp://127.0.0.10:80");

    // Not ten texts: the configured names stay.
    ::setenv("QIV_UPD_SITE_HOSTS", "127.0.0.1 127.0.0.2", 1);
    // A list of the wrong length is ignored as a whole; the two hosts given are not mixed with the
    // configured ones.
    EXPECT_EQ(urls_of(VRUPD::builtinSiteList()), urls_of(configured));
}

// Sites are put in groups by how well they fit the region, and only the order inside a group is
// drawn. Sites of other regions are still returned, behind the fitting ones.
TEST_F(Sites, SelectionByRegion) {
    SiteList sites;
    VRUPD::UpdatePeriod period{0, 0};
    ASSERT_TRUE(VRUPD::readSitesXml(sites, period, fixture("regions.xml"), false, nullptr));
    g_engine.seed(7);
    VRUPD::setSiteRandom(seeded_random);
    // Repeated because a wrong grouping could give the right first site by chance in a single
    // draw.
    for (int round = 0; round < 20; ++round) {
        updtest::RecordingLog log;
        UrlList urls;
        VRUPD::selectSitesByRegion(sites, "RU", urls, &log);
        ASSERT_EQ(urls.size(), 3u);
        // The file spells the region in another case than the "RU" asked for, so this also checks
        // that case is ignored.
        EXPECT_EQ(urls[0], "http://ru.test/");
        urls.clear();
        VRUPD::selectSitesByRegion(sites, "fr", urls, &log);
        ASSERT_EQ(urls.size(), 3u);
        EXPECT_EQ(urls[0], "http://any.test/");
        std::vector<std::string> rest = {texts(urls)[1], texts(urls)[2]};
        // The order of these two depends on the draw, so they are sorted before the comparison.
        std::sort(rest.begin(), rest.end());
        EXPECT_EQ(rest, (std::vector<std::string>{"http://de.test/", "http://ru.test/"}));
        EXPECT_FALSE(log.has("No region specified"));
    }

    // No region: the "*" sites first; a site without regions comes last.
    SiteDescription bare;
    bare.url = "http://bare.test/";
    // Far heavier than the other sites, so it would most likely lead if weight counted before the
    // group.
    bare.weight = 1000000;
    sites.push_back(bare);
    updtest::RecordingLog log;
    UrlList urls{"http://stale.test/"};
    VRUPD::selectSitesByRegion(sites, "", urls, &log);
    // Three sites of the file and the bare one; the stale entry given in has been replaced, not
    // extended.
    ASSERT_EQ(urls.size(), 4u);
    EXPECT_EQ(urls[0], "http://any.test/");
    EXPECT_TRUE(log.has("No region specified, going default\n"));

    // Nothing at all: one built-in URL.
    ::setenv("QIV_UPD_SITE_HOSTS", "a:1 b:2 c:3 d:4 e:5 f:6 g:7 h:8 i:9 j:10", 1);
    UrlList one;
    VRUPD::selectSitesByRegion({}, "RU", one, &log);
    // Which of the ten is taken is left to the draw, so the test asks only for one URL that is in
    // the list.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_TRUE(log.has("No site URL's found, adding site from hardcoded list"));
    std::vector<std::string> all = urls_of(VRUPD::builtinSiteList());
    EXPECT_NE(std::find(all.begin(), all.end(), one[0].str()), all.end());
}

// The first part checks the share of first places over many draws, the second the exact edges of
// single draws.
TEST_F(Sites, WeightedOrder) {
    // 30000 against 10000: the first pick lands on the heavier site in about
    // three draws out of four.
    g_engine.seed(12345);
    VRUPD::setSiteRandom(seeded_random);
    int first = 0;
    const int draws = 20000;
    for (int i = 0; i < draws; ++i) {
        // Built anew for each draw, as the ordering rearranges the list itself.
        SiteList sites(2);
        sites[0].url = "heavy";
        sites[0].weight = 30000;
        sites[1].url = "light";
        sites[1].weight = 10000;
        VRUPD::orderSitesByWeight(sites);
        ASSERT_EQ(sites.size(), 2u);
        if (sites[0].url == "heavy") ++first;
    }
    // About 15000 of 20000 are expected. The tolerance of 0.02 is 400 draws, more than six
    // standard deviations, and the fixed seed makes the result repeatable.
    EXPECT_NEAR(double(first) / draws, 0.75, 0.02);

    // The boundaries of a draw: 0 picks the first site, the largest value the
    // last one; with weights whose sum does not fit 32 bits the top draw
    // still reaches the last site (a wrapped sum picked the first).
    struct Case {
        // With 30000 and 10000 the first site owns three quarters of the range: a draw of
        // 1610612735 still picks it, and 1610666423 picks the second. The three large weights add
        // up to 4294967296, which is 0 in 32 bits. A draw of 1000000000 is then about 47 percent
        // of the range, within the first site's half.
        std::vector<int32_t> weights;
        int32_t draw;
        std::string first;
    } cases[] = {
        {{30000, 10000}, 0, "0"},
        {{30000, 10000}, 2147483647, "1"},
        {{30000, 10000}, int32_t(2147483647LL * 30000 / 40000), "0"},
        {{30000, 10000}, int32_t(2147483647LL * 30001 / 40000) + 1, "1"},
        {{2147483647, 2147483647, 2}, 2147483647, "2"},
        {{2147483647, 2147483647, 2}, 1000000000, "0"},
    };
    for (const Case& c : cases) {
        SiteList sites;
        for (size_t i = 0; i < c.weights.size(); ++i) {
            SiteDescription site;
            // The URL is the position before ordering, so the first URL afterwards names the site
            // that was picked.
            site.url = STRING(std::to_string(i));
            site.weight = c.weights[i];
            sites.push_back(site);
        }
        g_fixed = c.draw;
        VRUPD::setSiteRandom(fixed_random);
        VRUPD::orderSitesByWeight(sites);
        ASSERT_EQ(sites.size(), c.weights.size());
        // Only the first place is compared, as each row describes the outcome of one draw.
        EXPECT_EQ(sites[0].url, c.first) << c.draw;
    }
}

// Splitting replaces the old content of the list, separates at commas and blanks and drops empty
// names. Lookups ignore case but compare whole names, so "u" is not found in "ua".
TEST(SiteRegions, SplitAndDescribe) {
    std::vector<std::string> list{"stale"};
    VRUPD::splitRegionList("ru,, , ua", list);
    EXPECT_EQ(list, (std::vector<std::string>{"ru", "ua"}));
    EXPECT_TRUE(VRUPD::regionListContains(list, "UA"));
    EXPECT_FALSE(VRUPD::regionListContains(list, "u"));

    SiteDescription site;
    site.region = "ru,, , ua";
    site.url = "http://x/";
    site.weight = 5;
    site.regions = list;
    // The parsed regions are added only if they say something new. Joined they read "ru,ua", which
    // differs from the text in the file.
    EXPECT_EQ(site.describe(),
              "region ru,, , ua, url 'http://x/', weight 5, difference folder 'diffs/', parsed "
              "regions ru,ua");
    site.region = "RU,UA";
    // Here the text differs from the joined names in case alone, so the addition is left out.
    EXPECT_EQ(site.describe(),
              "region RU,UA, url 'http://x/', weight 5, difference folder 'diffs/'");
}

}  // namespace
