/*
 * Checks the monitor's MD5 and CRC-32 hashes and the result cache that uses them for its paths.
 * The cache tests insert, look up, touch and remove entries, and read back through slot_of which
 * slot a path holds. Tests about replacement install a settable clock, because a full table gives
 * up the entry with the oldest stamp, or the highest slot among equal stamps. The others use real
 * files in a temporary folder, since a hit needs the file's identity to match as well as its path.
 */
#include <cstdio>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <gtest/gtest.h>

#include "monitor/hash.h"
#include "monitor/result_cache.h"
#include "net/clock.h"
#include "qivtest/temp_dir.h"

namespace {

// Time moves when a test assigns now_ and at no other moment, so several insertions can share one
// stamp exactly.
class StepClock : public Net::Clock {
public:
    std::time_t now() override { return now_; }
    std::time_t now_ = 100;
};

// Installs the clock for one scope. Declare it before the cache, so that the cache is destroyed
// while the clock is still in place.
struct Clocked {
    std::shared_ptr<StepClock> clock = std::make_shared<StepClock>();
    Clocked() { Net::set_clock(clock); }
    ~Clocked() { Net::set_clock(nullptr); }
};

CheckResult result(int code, const std::string& virus = "") {
    CheckResult r;
    r.first = 7;
    r.code = code;
    if (!virus.empty()) r.viruses.push_back(virus);
    return r;
}

// Two names in `dir` whose CRC-32 (as the monitor computes it) is equal:
// a birthday search over random eight-letter names (about 2^16 tries).
std::pair<std::string, std::string> crc_twins(const std::string& dir) {
    std::unordered_map<std::uint32_t, std::string> seen;
    // The fixed seed makes the search repeatable: the same folder gives the same names in each
    // run.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (;;) {
        std::string path = dir + "/";
        for (int k = 0; k < 8; ++k) {
            state = state * 6364136223846793005ull + 1442695040888963407ull;
            // The high bits are used because the low bits of a generator modulo 2^64 repeat after
            // short periods.
            path.push_back(static_cast<char>('a' + (state >> 33) % 26));
        }
        // emplace leaves an existing entry alone, so on an equal checksum `it` points at the
        // earlier path. The comparison then rules out the same name drawn twice, which is no
        // collision.
        auto [it, fresh] = seen.emplace(Crc32_Hash(path).value(), path);
        if (!fresh && it->second != path) return {it->second, path};
    }
}

TEST(Hash, KnownValuesAndTypes) {
    struct Case {
        int type;
        std::string text;
        std::string hex;
    };
    const Case cases[] = {
        {Hash::kMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
        {Hash::kMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
        {Hash::kCrc32, "", "0"},
        {Hash::kCrc32, "abc", "ca6598d0"},
        {Hash::kCrc32, std::string("\0\0abc", 5), "ca6598d0"},  // start 0: leading zeros vanish
        {7, "abc", "900150983cd24fb0d6963f7d28e17f72"},         // any other type is MD5
    };
    for (const Case& c : cases) {
        SmartPtr<Hash> h = Hash::make(c.type, c.text);
        EXPECT_EQ(h->to_hex(), c.hex) << c.type << " " << c.text;
        EXPECT_TRUE(h->equal(*Hash::make(c.type, c.text)));
    }
    // Pieces give the same digest as the whole.
    Md5_Hash pieces;
    pieces.update("a", 1);
    pieces.update("bc", 2);
    pieces.final();
    EXPECT_TRUE(pieces.equal(Md5_Hash("abc")));

    Md5_Hash md5;
    Crc32_Hash crc;
    md5.final();
    // Comparing across types gives false from either side.
    EXPECT_FALSE(md5.equal(crc));
    EXPECT_FALSE(crc.equal(md5));
    Crc32_Hash abc("abc");
    abc.copy_from(Md5_Hash("x"));  // other type: unchanged
    EXPECT_EQ(abc.to_hex(), "ca6598d0");
    Md5_Hash target;
    target.copy_from(Md5_Hash("abc"));
    EXPECT_EQ(target.to_hex(), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(ResultCache, DisabledCacheDoesNothing) {
    qivtest::TempDir dir;
    qivtest::write_text(dir / "a", "x");
    const FileIdentity id = FileIdentity::of_path(dir / "a");
    // Size 0 disables the cache for both hash types yet leaves one slot; type 5 disables it
    // although 10 slots are made. Hash::make differs here: it takes an unknown type as MD5.
    for (auto [size, type] : {std::pair{0u, 0}, std::pair{0u, 1}, std::pair{10u, 5}}) {
        SmartPtr<ResultCache> cache(new ResultCache(size, type));
        EXPECT_FALSE(cache->is_enabled());
        EXPECT_EQ(cache->slot_count(), size == 0 ? 1u : size);
        cache->insert(nullptr, dir / "a", id, result(1));
        EXPECT_EQ(cache->lookup(dir / "a", id), nullptr);
        cache->remove(dir / "a");
    }
}

// Which slot a new path takes, for tables filled at given times (each row:
// the insertion times of slots 0..n-1, then the slot expected for a new path).
TEST(ResultCache, ReplacesOldestInsertionLastOfEqual) {
    struct Case {
        std::vector<std::time_t> stamps;
        long expected;
    };
    // In {105, 101, 101, 101} the oldest stamp, 101, is shared by slots 1 to 3, so the last of
    // them, 3, is replaced.
    const Case cases[] = {
        {{100, 100, 101}, 1}, {{100, 101, 102}, 0}, {{105, 101, 101, 101}, 3},
        {{103, 102, 101}, 2}, {{101, 101, 101}, 2},
    };
    for (int hash_type : {0, 1}) {
        for (const Case& c : cases) {
            Clocked t;
            SmartPtr<ResultCache> cache(new ResultCache(c.stamps.size(), hash_type));
            // These paths need no files: the identity is marked known by hand and shared by all
            // the insertions.
            FileIdentity id;
            id.known = true;
            for (std::size_t i = 0; i < c.stamps.size(); ++i) {
                t.clock->now_ = c.stamps[i];
                cache->insert(nullptr, "/p" + std::to_string(i), id, result(0));
                // Free slots are taken from 0 upwards even when the stamps run backwards; the
                // expected slot numbers depend on this.
                ASSERT_EQ(cache->slot_of("/p" + std::to_string(i)), static_cast<long>(i));
            }
            t.clock->now_ = 200;
            cache->insert(nullptr, "/new", id, result(1));
            EXPECT_EQ(cache->slot_of("/new"), c.expected) << hash_type;
            EXPECT_EQ(cache->slot_of("/p" + std::to_string(c.expected)), -1);
        }
    }
}

TEST(ResultCache, RemovalReinsertAndHitsDoNotRefresh) {
    Clocked t;
    SmartPtr<ResultCache> cache(new ResultCache(3, Hash::kMd5));
    FileIdentity id;
    id.known = true;
    t.clock->now_ = 100;
    cache->insert(nullptr, "/a", id, result(0));
    t.clock->now_ = 101;
    cache->insert(nullptr, "/b", id, result(0));
    cache->insert(nullptr, "/c", id, result(0));

    // The same path keeps its slot and takes the new result and stamp.
    t.clock->now_ = 102;
    // This call passes a ready hash where the others pass nullptr; both ways must find the same
    // slot.
    cache->insert(Hash::make(Hash::kMd5, "/a"), "/a", id, result(1, "EICAR"));
    EXPECT_EQ(cache->slot_of("/a"), 0);
    ASSERT_NE(cache->lookup("/a", id), nullptr);
    EXPECT_EQ(*cache->lookup("/a", id), result(1, "EICAR"));

    // An emptied slot is taken by the next new path.
    cache->remove("/b");
    EXPECT_EQ(cache->lookup("/b", id), nullptr);
    cache->insert(nullptr, "/d", id, result(0));
    EXPECT_EQ(cache->slot_of("/d"), 1);

    // Hits change nothing of the order: /c (101) goes first, then the last
    // of /a and /d (both 102).
    t.clock->now_ = 103;
    ASSERT_NE(cache->lookup("/c", id), nullptr);
    cache->lookup("/c", id)->code = 5;  // written in place, stamp kept
    // The stamps are now 102, 102, 101, so slot 2 goes. Had the second insertion left /a at 100,
    // slot 0 would go; had the hit moved /c to 103, slot 1 would.
    cache->insert(nullptr, "/e", id, result(0));
    EXPECT_EQ(cache->slot_of("/e"), 2);
    // With /e at 103 the stamps are 102, 102, 103: slots 0 and 1 tie, and the later one goes.
    cache->insert(nullptr, "/f", id, result(0));
    EXPECT_EQ(cache->slot_of("/f"), 1);
    cache->touch("/a");  // all three at 103 now: the last slot goes
    cache->insert(nullptr, "/g", id, result(0));
    EXPECT_EQ(cache->slot_of("/g"), 2);
}

TEST(ResultCache, PathsOfEqualChecksumKeepTheirOwnResults) {
    qivtest::TempDir dir;
    const auto [one, two] = crc_twins(dir.path());
    // Without equal checksums the rest would pass even for a cache that compares checksums alone.
    ASSERT_TRUE(Crc32_Hash(one).equal(Crc32_Hash(two)));
    qivtest::write_text(one, "1");
    qivtest::write_text(two, "2");
    const FileIdentity id1 = FileIdentity::of_path(one);
    const FileIdentity id2 = FileIdentity::of_path(two);
    SmartPtr<ResultCache> cache(new ResultCache(10, Hash::kCrc32));
    cache->insert(nullptr, one, id1, result(1, "bad"));
    // An entry with this checksum exists, but it belongs to the other path, so this must miss.
    EXPECT_EQ(cache->lookup(two, id2), nullptr);
    cache->insert(nullptr, two, id2, result(0));
    ASSERT_NE(cache->lookup(one, id1), nullptr);
    ASSERT_NE(cache->lookup(two, id2), nullptr);
    EXPECT_EQ(cache->lookup(one, id1)->code, 1);
    EXPECT_EQ(cache->lookup(two, id2)->code, 0);
    // Removal must go by path as well, or it could drop the twin's entry.
    cache->remove(one);
    EXPECT_EQ(cache->lookup(one, id1), nullptr);
    EXPECT_NE(cache->lookup(two, id2), nullptr);
}

TEST(ResultCache, AnotherFileUnderTheSamePathMisses) {
    qivtest::TempDir dir;
    const std::string path = dir / "doc";
    qivtest::write_text(path, "clean");
    const FileIdentity checked = FileIdentity::of_path(path);
    SmartPtr<ResultCache> cache(new ResultCache(4, Hash::kMd5));
    cache->insert(nullptr, path, checked, result(0));
    EXPECT_NE(cache->lookup(path, FileIdentity::of_path(path)), nullptr);

    // Both files exist at once before the rename, so the new one cannot have the old one's inode;
    // their lengths differ too.
    qivtest::write_text(dir / "new", "a virus, longer");
    ASSERT_EQ(std::rename((dir / "new").c_str(), path.c_str()), 0);
    EXPECT_EQ(cache->lookup(path, FileIdentity::of_path(path)), nullptr);
    // A file that cannot be looked at never hits.
    EXPECT_EQ(cache->lookup(path, FileIdentity::of_path(dir / "gone")), nullptr);
}

}  // namespace
