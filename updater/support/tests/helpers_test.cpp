// Update dates, C library errors and the host name cache with its resolver.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/error_text.h"
#include "support/host_name_cache.h"
#include "support/update_date.h"
#include "updtest/recording.h"

namespace {

// The text is day, month, year, then hour and minute, read as UTC; anything after the minutes is
// ignored. "31121999 2359" gives 946684740, one minute before the year 2000 begins. Text that is
// not valid gives 0, the same as the valid start of 1970, so only isValidUpdateDate tells the two
// apart.
TEST(UpdateDate, ValidityAndSeconds) {
    struct Case {
        std::string text;
        bool valid;
        time_t seconds;
    };
    const Case cases[] = {
        {"01012006 1230", true, 1136118600},  // 2006-01-01 12:30 UTC
        {"01012006 1230 and more", true, 1136118600},
        {"31121999 2359", true, 946684740},
        {"01011970 0000", true, 0},
        {"", false, 0},
        {"2006-01-01", false, 0},
        {"32012006 1230", false, 0},
        {"01012006", false, 0},
        {"01012006 12", false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VRUPD::isValidUpdateDate(c.text), c.valid) << c.text;
        EXPECT_EQ(VRUPD::parseUpdateDate(c.text), c.seconds) << c.text;
    }
}

TEST(ErrorText, ResultsAndTexts) {
    struct Case {
        int error;
        VRUPD::UpdateResult result;
    };
    // A missing file and the permission errors have results of their own; the other codes tried
    // here, 0 included, share 18.
    const Case cases[] = {{ENOENT, 3},  {EPERM, 2},   {EACCES, 2},  {EROFS, 2},
                          {EISDIR, 18}, {ENOSPC, 18}, {EEXIST, 18}, {0, 18}};
    for (const auto& c : cases) EXPECT_EQ(VRUPD::errnoToResult(c.error), c.result) << c.error;
    // The number follows the system's text in brackets with no space between; 2 and 13 are the
    // Linux values of the two constants.
    EXPECT_EQ(VRUPD::lastErrorText(ENOENT), std::string(std::strerror(ENOENT)) + "(2)");
    EXPECT_EQ(VRUPD::lastErrorText(EACCES), std::string(std::strerror(EACCES)) + "(13)");
}

TEST(HostNameCache, AddAndFind) {
    VRUPD::HostNameCache cache;
    // A value no call stores, so the check after the failed lookups shows that a miss leaves the
    // caller's variable untouched.
    uint32_t address = 7;
    EXPECT_FALSE(cache.add(nullptr, 1));
    EXPECT_FALSE(cache.add("", 1));
    EXPECT_FALSE(cache.find(nullptr, address));
    EXPECT_FALSE(cache.find("", address));
    EXPECT_FALSE(cache.find("a", address));
    EXPECT_EQ(address, 7u);
    EXPECT_TRUE(cache.add("a", 1));
    EXPECT_TRUE(cache.add("b", 2));
    EXPECT_TRUE(cache.add("a", 3));  // replaces
    EXPECT_TRUE(cache.find("a", address));
    EXPECT_EQ(address, 3u);
    EXPECT_TRUE(cache.find("b", address));
    EXPECT_EQ(address, 2u);
    EXPECT_FALSE(cache.find("A", address));  // names compare byte for byte
}

TEST(HostNameCache, ANameResolvedTwicePublishesItsEventOnce) {
    VRUPD::HostNameCache cache;
    updtest::RecordingJournal journal;
    updtest::RecordingLog log;
    // inet_addr answers in network byte order, the order in which the resolver is expected to give
    // addresses too.
    const uint32_t loopback = inet_addr("127.0.0.1");
    uint32_t address = 0;
    ASSERT_TRUE(VRUPD::HostNameCache::resolve("localhost", cache, address, journal, &log));
    EXPECT_EQ(address, loopback);
    // Reset so that the next comparison proves the cached answer was written, not left over from
    // the first call.
    address = 0;
    ASSERT_TRUE(VRUPD::HostNameCache::resolve("localhost", cache, address, journal, &log));
    EXPECT_EQ(address, loopback);
    // The second answer comes from the cache: it adds a log line but no journal message, hence one
    // message against two lines.
    ASSERT_EQ(journal.messages().size(), 1u);
    EXPECT_EQ(journal.messages()[0].code, 116);
    EXPECT_EQ(journal.messages()[0].first, "localhost");
    EXPECT_EQ(journal.messages()[0].second, "127.0.0.1");
    ASSERT_EQ(log.lines().size(), 2u) << log.all();
    EXPECT_EQ(log.lines()[0],
              "Host name localhost resolved and added to cache, address is: 127.0.0.1");
    EXPECT_EQ(log.lines()[1], "Hostname 'localhost' resolved from cache, address is: 127.0.0.1");
}

// A dotted address is cached and logged like a name but publishes no event. A failed lookup sets
// the address to 0 and caches nothing.
TEST(HostNameCache, DottedAddressesAndFailures) {
    VRUPD::HostNameCache cache;
    updtest::RecordingJournal journal;
    updtest::RecordingLog log;
    uint32_t address = 0;
    ASSERT_TRUE(VRUPD::HostNameCache::resolve("127.0.0.2", cache, address, journal, &log));
    EXPECT_EQ(address, inet_addr("127.0.0.2"));
    EXPECT_TRUE(journal.messages().empty());
    EXPECT_TRUE(log.has("Host name 127.0.0.2 resolved and added to cache, address is: 127.0.0.2"));
    uint32_t cached = 0;
    EXPECT_TRUE(cache.find("127.0.0.2", cached));

    log.clear();
    // Not 0, so the check below shows that the failure itself cleared it. The .invalid domain is
    // reserved and has no hosts.
    address = 5;
    EXPECT_FALSE(
        VRUPD::HostNameCache::resolve("no-such-host.invalid", cache, address, journal, &log));
    EXPECT_EQ(address, 0u);
    EXPECT_TRUE(log.has("Failed to resolve host name 'no-such-host.invalid', last socket error '"))
        << log.all();
    EXPECT_FALSE(cache.find("no-such-host.invalid", cached));

    address = 5;
    EXPECT_FALSE(VRUPD::HostNameCache::resolve("", cache, address, journal, &log));
    EXPECT_EQ(address, 0u);
    EXPECT_TRUE(log.has("Failed to resolve host name: host name is empty"));
    // Covers the whole test: neither the dotted address nor the two failures reached the journal.
    EXPECT_TRUE(journal.messages().empty());

    // Without a log: the same answers, nothing traced.
    EXPECT_FALSE(VRUPD::HostNameCache::resolve("", cache, address, journal, nullptr));
    EXPECT_TRUE(VRUPD::HostNameCache::resolve("127.0.0.2", cache, address, journal, nullptr));
}

}  // namespace
