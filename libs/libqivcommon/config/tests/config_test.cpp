/*
 * Tests Config, the base of records whose members are tied to INI keys. A bind call enters the key
 * in the schema table and ties it to a member, which load fills with the converted value or with
 * the default. Most cases write a file, call load and compare the members or the flattened error
 * "code|section|key|text". Others skip the files and hand trees built in memory to check_section
 * and find_section, or do by hand in a derived class what load does for bound members.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

#include "test_util.h"

using QivConfig::Config;
using QivConfig::ConfigError;

namespace {

using qivtest::error_of;

// A record in the shape a program builds: one member per key of its table.
class TestConfig : public Config {
public:
    // The binds run in the constructor body, when the members they are given already exist.
    // Defaults are written as text, as in a file, and converted to the member's type: "yes" ends
    // up as true, "3" as 3.
    TestConfig(const std::list<std::string>& files, bool check) : Config(0, files, check) {
        bind_string("network", "middlewareaddress", false, "", address);
        bind_action("monitor.actions", "oninfected", false, "", on_infected);
        bind_string("locale", "dateformat", true, "%d-%m-%Y", date_format);
        // Puts the key into the table without a member: a checked file may contain it, but its
        // value is not stored.
        allow_key("locale", "infectedmessage");
        bind_bool("monitor.report", "append", false, "yes", append);
        bind_int("monitor.report", "reportlevel", false, "3", report_level);
        bind_unsigned("monitor.options", "checkfileslimit", false, "10", check_limit);
        // The word is matched without regard to case, and the member receives the number paired
        // with it: CRC32 gives 1.
        bind_enum("monitor.options", "hashtype", false, {{"md5", 0}, {"crc32", 1}}, "md5",
                  hash_type);
        bind_list("monitor.options", "excludedirs", false, "", exclude_dirs);
        bind_double("monitor.options", "maxloadavg", false, "0", max_load);
        bind_directory("monitor.path", "backuppath", false, "", backup_path);
        bind_string("path", "basespath", false, "/var/db/qiv/bases", bases_path);
    }

    std::string address;
    VRPARAM::Action on_infected;
    std::string date_format;
    // From here on the starting values differ from the bound defaults (false against "yes", -1
    // against "3", "stale" against an empty text), so a member that load leaves untouched fails
    // the defaults test.
    bool append = false;
    int32_t report_level = -1;
    uint32_t check_limit = 0;
    int32_t hash_type = -1;
    std::vector<std::string> exclude_dirs{"stale"};
    double max_load = -1;
    std::string backup_path = "stale";
    std::string bases_path;
};

}  // namespace

TEST(Config, DefaultsForAFileWithoutTheSections) {
    qivtest::TempDir dir;
    // The check must be off: dateformat is mandatory and this file lacks it. Without the check a
    // mandatory key falls back to its default like the others.
    TestConfig c({dir.write("qiv.conf", "[other.program]\nanything=1\n")}, false);
    c.load();
    EXPECT_EQ(c.address, "");
    EXPECT_EQ(c.on_infected, VRPARAM::Action("", ""));
    EXPECT_EQ(c.date_format, "%d-%m-%Y");
    EXPECT_TRUE(c.append);
    EXPECT_EQ(c.report_level, 3);
    EXPECT_EQ(c.check_limit, 10u);
    EXPECT_EQ(c.hash_type, 0);
    EXPECT_TRUE(c.exclude_dirs.empty());
    EXPECT_EQ(c.max_load, 0.0);
    EXPECT_EQ(c.backup_path, "");
    EXPECT_EQ(c.bases_path, "/var/db/qiv/bases");
}

// Header and key spellings are mixed on purpose, since bindings use lower-case names. The values
// differ from the defaults, so a default used by mistake would show.
TEST(Config, ValuesFromTheFile) {
    qivtest::TempDir dir;
    TestConfig c(
        {dir.write(
            "qiv.conf",
            "[Network]\nMiddlewareAddress=/var/run/qiv.sock\n"
            "[Monitor.Actions]\nOnInfected=Move /var/q\n"
            "[Locale]\nDateFormat=%Y\n"
            "[monitor.report]\nappend=off\nreportlevel=11\n"
            "[monitor.options]\ncheckfileslimit=0\nhashtype=CRC32\nexcludedirs=/proc: /sys \n"
            "maxloadavg=2.5\n"
            "[monitor.path]\nbackuppath=" +
                dir.path() + "\n")},
        true);
    c.load();
    EXPECT_EQ(c.address, "/var/run/qiv.sock");
    // The first word becomes the action and the rest its argument.
    EXPECT_EQ(c.on_infected, VRPARAM::Action("Move", "/var/q"));
    EXPECT_EQ(c.date_format, "%Y");
    EXPECT_FALSE(c.append);
    EXPECT_EQ(c.report_level, 11);
    EXPECT_EQ(c.check_limit, 0u);
    EXPECT_EQ(c.hash_type, 1);
    // Items are split at the colon and trimmed: "/proc: /sys " gives /proc and /sys.
    EXPECT_EQ(c.exclude_dirs, (std::vector<std::string>{"/proc", "/sys"}));
    EXPECT_EQ(c.max_load, 2.5);
    // The temporary folder serves as the value because a bound directory has to exist; the error
    // cases in the next test use a missing one.
    EXPECT_EQ(c.backup_path, dir.path());
}

// Each case pins the first error load reports. Table sections are visited in name order, so with a
// bad key in monitor.report and no dateformat, the complaint about locale comes first. The value
// 4294967296 is one more than a uint32_t can hold and counts as no number, while -1 has a message
// of its own.
TEST(Config, SchemaCheckAndTypedReads) {
    qivtest::TempDir dir;
    // Satisfies the one mandatory key, so that cases starting with it get as far as the error they
    // are about.
    const std::string ok_locale = "[locale]\ndateformat=%Y\n";
    struct Case {
        const char* what;
        std::string content;
        bool check;
        std::string error;
    } cases[] = {
        {"mandatory key present", ok_locale, true, "no error"},
        {"mandatory key missing, check on", "", true, "0|locale|dateformat|paramater is mandatory"},
        {"mandatory key missing, check off: default used", "", false, "no error"},
        {"mandatory key empty", "[locale]\ndateformat=\n", true,
         "0|locale|dateformat|mandatory parameter cannot be empty"},
        {"unknown key in a table section", ok_locale + "[monitor.options]\nfoo=1\n", true,
         "1|monitor.options|foo|unknown parameter found"},
        {"unknown key, check off", ok_locale + "[monitor.options]\nfoo=1\n", false, "no error"},
        {"allowed key that is not read", ok_locale + "infectedmessage=x\n", true, "no error"},
        {"sections of other programs are not examined", ok_locale + "[middleware.options]\nfoo=1\n",
         true, "no error"},
        {"sections visited in name order", "[monitor.report]\nfoo=1\n", true,
         "0|locale|dateformat|paramater is mandatory"},
        {"nested section checked with the same keys, under its own name",
         ok_locale + "[monitor.options:sub]\nhashtype=md5\nbad=1\n", true,
         "1|sub|bad|unknown parameter found"},
        {"a repeated key is a list of texts and passes",
         ok_locale + "[network]\nmiddlewareaddress=/a\n"
                     "middlewareaddress=/b\n",
         true, "no error"},
        {"negative unsigned", ok_locale + "[monitor.options]\ncheckfileslimit=-1\n", true,
         "2|monitor.options|checkfileslimit|this value is negative"},
        {"unsigned out of range", ok_locale + "[monitor.options]\ncheckfileslimit=4294967296\n",
         true, "2|monitor.options|checkfileslimit|this value is not number"},
        {"bad number", ok_locale + "[monitor.report]\nreportlevel=high\n", true,
         "2|monitor.report|reportlevel|this value is not number"},
        {"word outside the table", ok_locale + "[monitor.options]\nhashtype=sha1\n", true,
         "2|monitor.options|hashtype|enum value is not found"},
        {"bad bool", ok_locale + "[monitor.report]\nappend=maybe\n", true,
         "2|monitor.report|append|this value is not bool"},
        {"bad double", ok_locale + "[monitor.options]\nmaxloadavg=-1\n", true,
         "2|monitor.options|maxloadavg|this value is not double"},
        {"missing directory", ok_locale + "[monitor.path]\nbackuppath=" + dir.file("nope") + "\n",
         true, "2|monitor.path|backuppath|no such directory found"},
    };
    for (const Case& c : cases) {
        // The file is rewritten under one name, and a new record per case keeps results apart.
        TestConfig config({dir.write("qiv.conf", c.content)}, c.check);
        EXPECT_EQ(error_of([&] { config.load(); }), c.error) << c.what;
    }
}

TEST(Config, UnsupportedValueTypes) {
    // Values the INI reader never makes, built by hand.
    VRPARAM::Params section;
    VRPARAM::ArrayValue array;
    array.push_back(VRPARAM::StringValue("t"));
    // The text before it is acceptable, so the error can only come from looking at the second
    // item.
    array.push_back(VRPARAM::ParamsValue());
    section.add("k", array);
    // The key is listed and optional, which leaves the type of its value as the only thing that
    // can be refused.
    const QivConfig::KeyList keys{{"k", false}};
    EXPECT_EQ(error_of([&] { QivConfig::check_section(section, "s", keys); }),
              "2|s|k|unsupported value type in params");

    VRPARAM::Params with_hole;
    VRPARAM::ArrayValue holes;
    // Makes a slot without putting a value into it; the check has to report it instead of reading
    // its type.
    holes.resize(1);
    with_hole.add("k", holes);
    EXPECT_EQ(error_of([&] { QivConfig::check_section(with_hole, "s", keys); }),
              "2|s|k|unsupported value type in params");

    // A mandatory key satisfied by a list, even an empty one.
    VRPARAM::Params empty_list;
    empty_list.add("k", VRPARAM::ArrayValue());
    EXPECT_EQ(error_of([&] {
                  QivConfig::check_section(empty_list, "s", {{"k", true}});
              }),
              "no error");
    // A nested section of the mandatory key's name does not count.
    VRPARAM::Params inner;
    // The nested section is checked with the same list and so needs a k of its own. Without this
    // line the recursion would throw first and name the section "k" instead of "s".
    inner.add("k", VRPARAM::StringValue("x"));
    VRPARAM::Params nested;
    nested.add("k", VRPARAM::ParamsValue(inner));
    EXPECT_EQ(error_of([&] {
                  QivConfig::check_section(nested, "s", {{"k", true}});
              }),
              "0|s|k|paramater is mandatory");
}

TEST(Config, FindSectionAddsAMissingOne) {
    VRPARAM::Params root;
    root.add("text", VRPARAM::StringValue("x"));
    VRPARAM::Params& made = QivConfig::find_section(root, "new");
    // Written through the returned reference and then seen in the dump of root, which shows that
    // the section is borrowed and not a copy.
    made.add("k", VRPARAM::StringValue("v"));
    EXPECT_EQ(qivtest::dump(root), "new{k='v'} text='x'");
    // A text of that name is replaced by a section.
    QivConfig::find_section(root, "text");
    EXPECT_EQ(qivtest::dump(root), "new{k='v'} text{}");
    // A repeated lookup returns the same object, and the first reference still holds after another
    // name was replaced.
    EXPECT_EQ(&QivConfig::find_section(root, "new"), &made);
}

// The check applies to the merged tree: the second file alone lacks the mandatory dateformat, yet
// the load passes because the first supplies it.
TEST(Config, LaterFilesOverrideSingleKeys) {
    qivtest::TempDir dir;
    const std::string main =
        dir.write("main.conf", "[locale]\ndateformat=%Y\n[monitor.report]\nreportlevel=5\n");
    const std::string home = dir.write("home.conf", "[monitor.report]\nreportlevel=9\n");
    TestConfig c({main, home}, true);
    c.load();
    EXPECT_EQ(c.date_format, "%Y");
    EXPECT_EQ(c.report_level, 9);
}

TEST(Config, FilesAndStorageTypes) {
    qivtest::TempDir dir;
    const std::string missing = dir.file("missing.conf");
    TestConfig c({missing}, true);
    EXPECT_EQ(error_of([&] { c.load(); }), "7|||Cannot open " + missing);

    EXPECT_EQ(error_of([] { Config c(1, "/x", true); }),
              "9|||wrong number of params in constructor");
    EXPECT_EQ(error_of([] { Config c(0, "/x", "a", "b", "c", true); }),
              "9|||wrong number of params in constructor");
    // Type 1 fits the form with four strings, so construction succeeds and the refusal comes only
    // from load.
    Config storage1(1, "/x", "a", "b", "c", true);
    EXPECT_EQ(error_of([&] { storage1.load(); }), "9|||This type of storage in unimplemented");

    // A single path is kept as a list of one. The file need not exist, since nothing is loaded
    // here.
    Config one(0, "/a.conf", true);
    EXPECT_EQ(one.files(), (std::list<std::string>{"/a.conf"}));
    EXPECT_TRUE(one.check_flag());
    EXPECT_EQ(one.storage_type(), 0);
}

// The table is complete after construction, with no load. Sections come out in byte order because
// the table is a std::map; the keys of a section keep the order of the bind calls.
TEST(Config, KeyTableFollowsTheBindings) {
    qivtest::TempDir dir;
    TestConfig c({dir.write("qiv.conf", "")}, false);
    const auto& table = c.param_table();
    std::vector<std::string> sections;
    for (const auto& [name, keys] : table) sections.push_back(name);
    EXPECT_EQ(sections,
              (std::vector<std::string>{"locale", "monitor.actions", "monitor.options",
                                        "monitor.path", "monitor.report", "network", "path"}));
    const auto& options = table.at("monitor.options");
    std::vector<std::string> keys;
    for (const auto& e : options) keys.push_back(e.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"checkfileslimit", "hashtype", "excludedirs",
                                              "maxloadavg"}));
    EXPECT_TRUE(table.at("locale")[0].mandatory);
    // The second entry comes from allow_key, which makes a key permitted but not required.
    EXPECT_FALSE(table.at("locale")[1].mandatory);
}

namespace {

// A record that reads its keys by hand, step by step.
class HandConfig : public Config {
public:
    // The check is on for every instance, so read's call to check takes effect.
    explicit HandConfig(const std::string& path) : Config(0, path, true) {}
    void read() {
        // The order matters. allow_key puts the section network into the table, and check examines
        // only sections found there, so it has to run before check; the reads come between check
        // and release_source.
        open_source();
        allow_key("network", "middlewareaddress");
        check();
        VRPARAM::ParamsIter it = section_iter("network");
        address = it.get_string("middlewareaddress", "");
        // The table does not name monitor.report, so this section is read without having been
        // checked. The default is given as text and converted like a value from a file.
        level = section_iter("monitor.report").get_int("reportlevel", "3");
        release_source();
    }
    std::string address;
    int32_t level = 0;
};

}  // namespace

// The first file has no monitor.report, so level comes from the default text "3". In the second
// the unlisted key makes check throw before a member is read.
TEST(Config, ReadingByHand) {
    qivtest::TempDir dir;
    HandConfig ok(dir.write("a.conf", "[network]\nmiddlewareaddress=/run/mw\n"));
    ok.read();
    EXPECT_EQ(ok.address, "/run/mw");
    EXPECT_EQ(ok.level, 3);

    HandConfig unknown(dir.write("b.conf", "[network]\nother=1\n"));
    EXPECT_EQ(error_of([&] { unknown.read(); }), "1|network|other|unknown parameter found");
}
