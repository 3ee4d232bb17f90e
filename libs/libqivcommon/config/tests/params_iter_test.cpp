/*
 * Checks how a ParamsIter turns the stored text of a key into typed values, and which error it
 * raises when it cannot. The conversion tests mostly go through check_getter, which stores each
 * row's text in a new one-key map, runs one getter and compares either the value or the
 * "code|section|parameter|text" form made by error_of. The later tests build larger maps by hand
 * to check indexes, defaults and the depth-first walk over sections. In the error texts, 0 is an
 * absent key, 2 a failed conversion, 4 an index outside the value and 8 a cursor without a map or
 * a name.
 */
#include "config/params_iter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "test_util.h"

using QivConfig::ConfigError;
using namespace VRPARAM;

namespace {

using qivtest::error_of;

// A section "sec" holding k=value, and a cursor on it.
struct OneKey {
    // The cursor points at the member p, so a OneKey must stay where it was built while the cursor
    // is in use.
    explicit OneKey(const std::string& value) {
        p.add("k", StringValue(value));
        it.reset(&p);
        // The section name is what appears as the second field of the expected errors.
        it.section = "sec";
    }
    // Declared before the cursor, so it is built first and destroyed last.
    Params p;
    ParamsIter it;
};

// Expected error for a failed conversion in a OneKey: bad("invalid port") gives "2|sec|k|invalid
// port".
std::string bad(const std::string& text) {
    return "2|sec|k|" + text;
}

// A row whose text must convert to value.
template <class T>
struct Ok {
    // A plain pointer: where a row is made from a std::string, that string must outlive the
    // check_getter call.
    const char* text;
    T value;
};
// A row whose text must be refused. The error holds the last field only; check_getter adds the
// rest through bad().
struct Bad {
    const char* text;
    const char* error;
};

// Each row gets its own OneKey, so nothing a getter leaves in the map or the cursor reaches the
// next row. T has to be named at the call, because it cannot be deduced from a braced list of
// rows.
template <class T, class Get>
void check_getter(const char* name, const std::vector<Ok<T>>& oks, const std::vector<Bad>& bads,
                  Get get) {
    for (const auto& c : oks) {
        OneKey k(c.text);
        // Starts with a defined value, because the comparison below still runs when the getter
        // throws.
        T got{};
        EXPECT_EQ(error_of([&] { got = get(k.it); }), "no error")
            << name << " of '" << c.text << "'";
        EXPECT_EQ(got, c.value) << name << " of '" << c.text << "'";
    }
    for (const auto& c : bads) {
        OneKey k(c.text);
        // The result is dropped: a getter that accepts the text yields "no error", which cannot
        // equal a text starting with "2|".
        EXPECT_EQ(error_of([&] { get(k.it); }), bad(c.error)) << name << " of '" << c.text << "'";
    }
}

std::string addr(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return std::to_string(a.sin_family) + " " + buf + ":" + std::to_string(ntohs(a.sin_port));
}

}  // namespace

TEST(ParamsIter, Numbers) {
    // Error texts are compared whole, so a change of wording in the getters fails these tests.
    constexpr const char* NaN = "this value is not number";
    // Only decimal digits are accepted: no sign, blank or prefix. Empty text reads as 0, leading
    // zeros do not mean octal ("007" is 7), and 2147483647 is the largest value.
    check_getter<int32_t>("get_int",
                          {{"0", 0}, {"42", 42}, {"007", 7}, {"", 0}, {"2147483647", 2147483647}},
                          {{"12abc", NaN},
                           {"-5", NaN},
                           {"+5", NaN},
                           {" 7", NaN},
                           {"7 ", NaN},
                           {"0x10", NaN},
                           // Out of range: an error, never a silent 0.
                           {"2147483648", NaN},
                           {"4294967296", NaN},
                           {"99999999999999999999999", NaN}},
                          [](ParamsIter& it) { return it.get_int("k", nullptr); });
    // The result is still a signed 32-bit number, so 4294967295 is refused. A minus before digits
    // has its own message, while a minus alone or before a letter is simply not a number.
    check_getter<int32_t>("get_unsigned", {{"5", 5}, {"", 0}, {"2147483647", 2147483647}},
                          {{"-1", "this value is negative"},
                           {"-", NaN},
                           {"-x", NaN},
                           {"4294967295", NaN},
                           {"1.5", NaN}},
                          [](ParamsIter& it) { return it.get_unsigned("k", nullptr); });
    // Digits must be upper case and without 0x: "FF" is 15 * 16 + 15 = 255. "80000000" is one
    // above the largest int32_t.
    check_getter<int32_t>("get_hex", {{"FF", 255}, {"7FFFFFFF", 2147483647}, {"0", 0}},
                          {{"ff", NaN}, {"0x1F", NaN}, {"G", NaN}, {"80000000", NaN}},
                          [](ParamsIter& it) { return it.get_hex("k", nullptr); });
    // "17" is 1 * 8 + 7 = 15, and "20000000000" is 2 * 8^10 = 2^31, one above the limit.
    check_getter<int32_t>("get_octal", {{"17", 15}, {"17777777777", 2147483647}},
                          {{"18", NaN}, {"20000000000", NaN}},
                          [](ParamsIter& it) { return it.get_octal("k", nullptr); });
    // The accepted range is 1 to 65535. Empty text is reported like "0", as a port out of range
    // and not as text that is no number.
    check_getter<uint16_t>(
        "get_port", {{"65535", 65535}, {"1", 1}, {"8080", 8080}},
        {{"0", "invalid port"}, {"65536", "invalid port"}, {"", "invalid port"}, {"x", NaN}},
        [](ParamsIter& it) { return it.get_port("k", nullptr); });
}

TEST(ParamsIter, DoublesBoolsEnums) {
    constexpr const char* NotDouble = "this value is not double";
    // A second dot ends the number, so "1.2.3" gives 1.2, and a lone dot or empty text gives 0.
    // Signs, exponents, blanks and decimal commas are errors.
    check_getter<double>(
        "get_double",
        {{"1.5", 1.5}, {"1.2.3", 1.2}, {"5", 5.0}, {"", 0.0}, {".", 0.0}, {".5", 0.5}},
        {{"1e3", NotDouble}, {"-1", NotDouble}, {" 1", NotDouble}, {"1,5", NotDouble}},
        [](ParamsIter& it) { return it.get_double("k", nullptr); });
    // Too large for a double: an error, not 0.
    {
        // 400 nines are about 1e400, while the largest double is about 1.8e308.
        OneKey k(std::string(400, '9'));
        EXPECT_EQ(error_of([&] { k.it.get_double("k", nullptr); }), bad(NotDouble));
    }

    constexpr const char* NotBool = "this value is not bool";
    // The words match in any case but must be the whole text: " yes" and "01" fail. Empty text is
    // an error here, whereas get_int reads it as 0.
    check_getter<bool>(
        "get_bool",
        {{"YES", true},
         {"On", true},
         {"true", true},
         {"1", true},
         {"no", false},
         {"OFF", false},
         {"False", false},
         {"0", false}},
        {{"2", NotBool}, {"", NotBool}, {"y", NotBool}, {" yes", NotBool}, {"01", NotBool}},
        [](ParamsIter& it) { return it.get_bool("k", nullptr); });

    // Names are matched without regard to case, so "CRC32" finds the entry "crc32" and gives 1.
    const EnumMap table{{"md5", 0}, {"crc32", 1}};
    check_getter<int32_t>("get_enum", {{"md5", 0}, {"CRC32", 1}, {"Md5", 0}},
                          {{"sha1", "enum value is not found"}, {"", "enum value is not found"}},
                          [&](ParamsIter& it) { return it.get_enum("k", table, nullptr); });
}

TEST(ParamsIter, Addresses) {
    struct Case {
        const char* getter;
        const char* text;
        const char* result;  // "family address:port", or the error text
    } cases[] = {
        {"address", "10.0.0.1:8080", "2 10.0.0.1:8080"},
        {"address", "10.0.0.1", "2 10.0.0.1:0"},
        {"address", "10.0.0.1:", "2 10.0.0.1:0"},
        {"address", "", "2 0.0.0.0:0"},
        {"address", "0.0.0.0:1", "0.0.0.0 adress is prohibited"},
        {"address", "10.0.0.1:70000", "invalid port"},
        {"address", "10.0.0.1:x", "this value is not number"},
        {"address", "10.0.0.1:99999999999", "this value is not number"},
        {"address_any", "0.0.0.0:70000", "invalid host humber"},
        {"address_any", "0.0.0.0:25", "2 0.0.0.0:25"},
        {"address_any", "", "no such host found"},
        {"host", "", "2 0.0.0.0:0"},
        {"host", "192.168.1.2", "2 192.168.1.2:0"},
        {"host", "0.0.0.0", "0.0.0.0 adress is prohibited"},
        {"host_any", "0.0.0.0", "2 0.0.0.0:0"},
        {"host_any", "", "no such host found"},
    };
    for (const Case& c : cases) {
        OneKey k(c.text);
        std::string got;
        const std::string err = error_of([&] {
            const std::string g = c.getter;
            sockaddr_in a = g == "address"       ? k.it.get_address("k", nullptr)
                            : g == "address_any" ? k.it.get_address_any("k", nullptr)
                            : g == "host"        ? k.it.get_host("k", nullptr)
                                                 : k.it.get_host_any("k", nullptr);
            // Reached only when the getter returns, so got stays empty after an error.
            got = addr(a);
        });
        // The outcome decides how result is read. A getter that throws where an address is
        // expected, or returns where an error is expected, still fails, because the two forms
        // never match.
        if (err == "no error")
            EXPECT_EQ(got, c.result) << c.getter << " of '" << c.text << "'";
        else
            EXPECT_EQ(err, bad(c.result)) << c.getter << " of '" << c.text << "'";
    }
}

TEST(ParamsIter, HostNameFromHostsFile) {
    std::ifstream hosts("/etc/hosts");
    // Resolving a name depends on the machine, so the test is skipped without a localhost entry.
    // An unreadable file gives empty text and is skipped as well.
    std::string all((std::istreambuf_iterator<char>(hosts)), std::istreambuf_iterator<char>());
    if (all.find("127.0.0.1") == std::string::npos || all.find("localhost") == std::string::npos)
        GTEST_SKIP() << "no localhost line in /etc/hosts";
    OneKey k("localhost:25");
    EXPECT_EQ(addr(k.it.get_address("k", nullptr)), "2 127.0.0.1:25");
}

TEST(ParamsIter, UsersGroupsDirectoriesFiles) {
    // Empty text gives id 0, the same as "root", so the result alone does not tell a caller which
    // was written. The error text includes the name that was looked up.
    check_getter<uid_t>("get_user", {{"", 0}, {"root", 0}},
                        {{"qiv_no_such_user", " no such user : qiv_no_such_user found"}},
                        [](ParamsIter& it) { return it.get_user("k", nullptr); });
    check_getter<gid_t>("get_group", {{"", 0}, {"root", 0}},
                        {{"qiv_no_such_group", " no such group : qiv_no_such_group found"}},
                        [](ParamsIter& it) { return it.get_group("k", nullptr); });

    // Real entries are needed here: a file, a folder, a link to that folder and a path where
    // nothing exists.
    qivtest::TempDir dir;
    const std::string file = dir.write("f", "x");
    const std::string folder = dir.path();
    const std::string missing = dir.file("missing");
    const std::string link = dir.file("link");
    // The link row below means nothing without the link, so a failure stops the test here.
    ASSERT_EQ(symlink(folder.c_str(), link.c_str()), 0);

    // A link to a directory is accepted and its path comes back as written, not resolved. Empty
    // text is accepted and stays empty.
    check_getter<std::string>(
        "get_directory", {{"", ""}, {folder.c_str(), folder}, {link.c_str(), link}},
        {{file.c_str(), "no such directory found"}, {missing.c_str(), "no such directory found"}},
        [](ParamsIter& it) { return it.get_directory("k", nullptr); });
    // Unlike get_directory, empty text is an error.
    check_getter<std::string>("get_file", {{file.c_str(), file}},
                              {{"", "no such file found"},
                               {folder.c_str(), "no such file found"},
                               {missing.c_str(), "no such file found"}},
                              [](ParamsIter& it) { return it.get_file("k", nullptr); });
}

TEST(ParamsIter, ListsAndActions) {
    using Strings = std::vector<std::string>;
    // Text is split at colons and the blanks around each part are dropped. Empty parts count, so
    // "a::" gives three elements, but wholly empty text gives none.
    check_getter<Strings>("get_list",
                          {{"a: b :c", {"a", "b", "c"}},
                           {"a::", {"a", "", ""}},
                           {"", {}},
                           {"/proc: /sys ", {"/proc", "/sys"}},
                           {"one", {"one"}}},
                          {}, [](ParamsIter& it) { return it.get_list("k", nullptr); });
    // One bad part fails the whole list; a negative part is refused with the text get_int gives
    // for "-5".
    check_getter<std::vector<int32_t>>(
        "get_int_list", {{"1:2: 3", {1, 2, 3}}, {"", {}}},
        {{"1:x", "this value is not number"}, {"1:-2", "this value is not number"}},
        [](ParamsIter& it) { return it.get_int_list("k", nullptr); });
    check_getter<std::vector<bool>>("get_bool_list", {{"yes:off: 1", {true, false, true}}},
                                    {{"yes:maybe", "this value is not bool"}},
                                    [](ParamsIter& it) { return it.get_bool_list("k", nullptr); });
    // The split is at the first blank, and the rest is kept untouched: "Exec  rm -f x" leaves " rm
    // -f x" with its second blank. When nothing follows the blank there is no split, so "a " keeps
    // it in the first field.
    check_getter<Action>("get_action",
                         {{"move /tmp/q", {"move", "/tmp/q"}},
                          {"report", {"report", ""}},
                          {"a b", {"a", "b"}},
                          {"a ", {"a ", ""}},
                          {"Exec  rm -f x", {"Exec", " rm -f x"}},
                          {"", {"", ""}}},
                         {}, [](ParamsIter& it) { return it.get_action("k", nullptr); });
}

TEST(ParamsIter, RawValuesIndexesAndDefaults) {
    // The map holds an array of three texts, a single text, an empty section, and an array mixing
    // a text with a section.
    Params p;
    ArrayValue three;
    three.push_back(StringValue("v0"));
    three.push_back(StringValue("v1"));
    three.push_back(StringValue("v2"));
    p.add("rep", three);
    p.add("one", StringValue("single"));
    p.add("sub", ParamsValue());
    ArrayValue mixed;
    mixed.push_back(StringValue("t"));
    mixed.push_back(ParamsValue());
    p.add("mixed", mixed);
    ParamsIter it(&p);
    it.section = "sec";

    EXPECT_EQ(it.get_string("rep", nullptr, 0), "v0");
    EXPECT_EQ(it.get_string("rep", nullptr, 1), "v1");
    EXPECT_EQ(it.get_string("rep", nullptr, 2), "v2");
    // Positions run from 0 to 2, so 3 gives code 4, with no text in the last field.
    EXPECT_EQ(error_of([&] { it.get_string("rep", nullptr, 3); }), "4|sec|rep|");
    EXPECT_EQ(it.get_string("one", nullptr, 0), "single");
    // A single text answers to index 0 and to -1; index 1 is already outside it.
    EXPECT_EQ(it.get_string("one", nullptr, -1), "single");
    EXPECT_EQ(error_of([&] { it.get_string("one", nullptr, 1); }), "4|sec|one|");
    EXPECT_EQ(error_of([&] { it.get_string("sub", nullptr); }),
              "2|sec|sub|unknown value type in params");
    EXPECT_EQ(it.get_string("mixed", nullptr, 0), "t");
    // The error concerns the element asked for, not the array: index 0 of the same array was just
    // read.
    EXPECT_EQ(error_of([&] { it.get_string("mixed", nullptr, 1); }),
              "2|sec|mixed|unknown value type in params");
    // Index -1 on an array gives an Error with code 1, not the code 4 of a position past the end.
    // error_of catches ConfigError only, so this one is caught by hand.
    try {
        it.get_string("rep", nullptr, -1);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, 1);
    }

    // Absent keys.
    EXPECT_EQ(error_of([&] { it.get_string("absent", nullptr); }), "0|sec|absent|");
    EXPECT_EQ(it.get_string("absent", "dflt"), "dflt");
    // A default without a comma is a single text, so it cannot answer index 1. The next line shows
    // that such a default is not stored in the map.
    EXPECT_EQ(error_of([&] { it.get_string("absent", "dflt", 1); }), "4|sec|absent|");
    EXPECT_FALSE(p.contains("absent"));
    // The default goes through the same conversion as a file value.
    EXPECT_EQ(it.get_int("absent", "12"), 12);
    EXPECT_EQ(error_of([&] { it.get_int("absent", "x"); }),
              "2|sec|absent|this value is not number");
    // The name of the last key asked for stays in the cursor even after its conversion failed.
    EXPECT_EQ(it.param_name, "absent");

    // A default with commas becomes an array stored under the key.
    EXPECT_EQ(it.get_string("list", "a, b"), "a");
    EXPECT_EQ(qivtest::dump_value(p.get("list")), "['a' 'b']");
    EXPECT_EQ(it.get_string("list", "a, b", 1), "b");
    EXPECT_EQ(error_of([&] { it.get_string("list", "a, b", 2); }), "4|sec|list|");

    // No map, or no name.
    ParamsIter unbound;
    EXPECT_EQ(error_of([&] { unbound.get_string("k", "d"); }), "8|||params are not set for iter");
    // This cursor has a map and a section, yet an empty name gives the same error with both fields
    // empty.
    EXPECT_EQ(error_of([&] { it.get_string("", "d"); }), "8|||params are not set for iter");
}

TEST(ParamsIter, WalkVisitsNestedSectionsDepthFirst) {
    // Built from the inside out, giving {a: {ka: 2, x: {kx: 1}}, b: {}, text: 3}.
    Params x;
    x.add("kx", StringValue("1"));
    Params a;
    a.add("x", ParamsValue(x));
    a.add("ka", StringValue("2"));
    Params root;
    root.add("b", ParamsValue());
    root.add("a", ParamsValue(a));
    root.add("text", StringValue("3"));

    ParamsIter it;
    it.reset(&root);
    // A new cursor stands on the root, whose path is empty, so the root is recorded before the
    // first next().
    std::vector<std::string> paths{it.current_path()};
    std::vector<std::string> keys;
    while (true) {
        it.next();
        // Has to be tested right after next(): at the end the cursor still names the last section,
        // and "b" would be recorded twice.
        if (it.at_end()) break;
        paths.push_back(it.current_path());
        std::vector<std::string> n;
        it.params->names(n);
        for (const auto& k : n)
            if (it.params->get(k)->type() == Value::kString)
                keys.push_back(it.current_path() + "/" + k);
    }
    // Siblings come in name order, so "a" precedes "b" although "b" was added first, and nested
    // names are joined by a colon. The root's own "text" is missing from keys because the loop
    // collects only after leaving the root.
    EXPECT_EQ(paths, (std::vector<std::string>{"", "a", "a:x", "b"}));
    EXPECT_EQ(keys, (std::vector<std::string>{"a/ka", "a:x/kx"}));
    // At the end the cursor keeps the last entry; next stays at the end.
    EXPECT_EQ(it.current_path(), "b");
    it.next();
    EXPECT_TRUE(it.at_end());

    it.rewind();
    EXPECT_EQ(it.params, &root);
    EXPECT_EQ(it.current_path(), "");
    EXPECT_FALSE(it.at_end());

    ParamsIter never;
    EXPECT_EQ(error_of([&] { never.next(); }), "8|||params are not set for iter");
    // rewind() on a cursor without a map does nothing visible, while next() and construction from
    // null throw.
    never.rewind();
    EXPECT_EQ(never.params, nullptr);
    EXPECT_EQ(error_of([&] { ParamsIter bad_bind(nullptr); }), "8|||params are not set for iter");
}
