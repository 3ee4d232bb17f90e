// Task parameters: the reader's table of accepted and refused structs, and
// the round trip of a parsed struct through the task record's formatter.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "ipc/value.h"
#include "middleware/ods_records.h"
#include "task_values.h"

namespace {

using ipc::Value;

using mwtest::arr;
using mwtest::include_entry;
using mwtest::params;
using mwtest::strct;

// Wraps a single element in an array, so that a case can vary one include entry while the list
// around it stays well formed.
Value one_of(const Value& element) {
    return arr({element});
}

// Each case spoils or reshapes one thing in a struct that is otherwise accepted, so the outcome
// can be put down to that change alone. The full message is compared, which also pins which check
// refused the struct.
TEST(MwRecordsTest, ParseTable) {
    struct Case {
        const char* what;
        std::function<void(Value&)> change;
        std::string error;  // empty: accepted
    };
    // The include value is captured by copy because the returned function outlives this call and
    // is run only in the loop below.
    const auto with_include = [](Value include) {
        return [include](Value& p) { p.insert(include, "include"); };
    };
    Value two_members = strct();
    two_members.insert(include_entry("/b", false), "z");
    two_members.insert(include_entry("/a", true), "a");
    // An include entry holding a path and nothing else: the refusal has to name the missing key,
    // not fall back to a default.
    Value no_recurse = arr();
    Value only_path = strct();
    only_path.insert(Value("/x"), "path");
    no_recurse.insert(only_path);
    const auto list_of = [](const std::string& s) {
        Value v = arr();
        v.insert(Value(s));
        return v;
    };
    // A scalar where a list belongs is accepted, but a list holding an element of the wrong type
    // is refused. The NUL case passes the length 4 explicitly, since a string built from the bare
    // literal would end after "/a" and be a valid path.
    const Case cases[] = {
        {"valid", [](Value&) {}, ""},
        {"include as a struct", with_include(two_members), ""},
        {"include as a string", with_include(Value("/x")), ""},
        {"exclude_dirs as an int", [](Value& p) { p.insert(Value(4), "exclude_dirs"); }, ""},
        {"include element without recurse", with_include(no_recurse),
         "Failed to find key 'recurse' in Struct"},
        {"groups as a bool", [](Value& p) { p.insert(Value(true), "groups"); },
         "Bad typecast into i"},
        {"cure as an int", [](Value& p) { p.insert(Value(1), "cure"); }, "Bad typecast into b"},
        {"folder as an int",
         [](Value& p) {
             Value v = arr();
             v.insert(Value(1));
             p.insert(v, "exclude_dirs");
         },
         "Bad typecast into Ss"},
        {"include path with a line break", with_include(one_of(include_entry("/a\nb", true))),
         "include path must not hold a line break or a NUL character"},
        {"include path with a NUL",
         with_include(one_of(include_entry(std::string("/a\0b", 4), true))),
         "include path must not hold a line break or a NUL character"},
        {"folder with a colon", [&](Value& p) { p.insert(list_of("/a:/b"), "exclude_dirs"); },
         "excluded folder must not hold a line break, a NUL character or ':'"},
        {"folder with CR", [&](Value& p) { p.insert(list_of("/a\r"), "exclude_dirs"); },
         "excluded folder must not hold a line break, a NUL character or ':'"},
        {"mask with a colon", [&](Value& p) { p.insert(list_of("*.a:*.b"), "exclude_mask"); },
         "excluded mask must not hold a line break, a NUL character or ':'"},
        {"no ext",
         [](Value& p) {
             // The members are copied out, one is erased and a new struct is built from the rest,
             // leaving every other key as it was.
             Value::Struct members = p.as_struct();
             members.erase("ext");
             p = Value(members);
         },
         "Failed to find key 'ext' in Struct"},
        {"an array", [](Value& p) { p = arr(); }, "Bad attempt ['include'] on non Struct value"},
    };
    // Parameters are built anew for each case, so one change never leaks into the next.
    for (const Case& c : cases) {
        Value p = params();
        c.change(p);
        mw::ODSTaskParams out;
        try {
            mw::parseODSTaskParams(p, out);
            // Reached only when the parser accepted the struct; a case that expected a refusal
            // fails here, as its error is not empty.
            EXPECT_EQ(c.error, "") << c.what;
        } catch (const ipc::Exception& e) {
            EXPECT_EQ(e.what(), c.error) << c.what;
        }
    }
}
// Covers what the accepted shapes turn into, which the table above does not look at.
TEST(MwRecordsTest, ListShapes) {
    Value p = params();
    Value two = strct();
    two.insert(include_entry("/b", false), "z");
    two.insert(include_entry("/a", true), "a");
    p.insert(two, "include");
    mw::ODSTaskParams out;
    mw::parseODSTaskParams(p, out);
    ASSERT_EQ(out.include.size(), 2u);
    EXPECT_EQ(out.include.front().path, "/a");  // key order, not insertion order
    EXPECT_TRUE(out.include.front().recurse);
    EXPECT_EQ(out.include.back().path, "/b");
    EXPECT_FALSE(out.include.back().recurse);

    // The same output object is parsed into again: its two include entries from the first parse
    // must be gone, so the reader replaces lists and does not append to them. A scalar in place of
    // a list counts as an empty list.
    p.insert(Value("/x"), "include");
    p.insert(Value(4), "exclude_dirs");
    mw::parseODSTaskParams(p, out);
    EXPECT_TRUE(out.include.empty());
    EXPECT_TRUE(out.exclude_dirs.empty());
}

TEST(MwRecordsTest, FormatGivesBackWhatWasParsed) {
    mw::ODSInfo task;
    mw::parseODSTaskParams(params(), task.task);
    task.id = 4;
    // One timestamp serves all three fields, and the id is 4; what is not set here must come out
    // with the values expected below.
    task.start_time = task.finish_time = task.current.started = 1700000000;
    const Value info = mw::formatODSInfo(task);
    EXPECT_EQ(info["task"], params());
    const char* zero[] = {"total_dirs", "total_files", "scanned_files", "scanned_objects"};
    for (const char* k : zero) EXPECT_EQ(info[k], Value(0)) << k;
    EXPECT_EQ(info["total_size"], Value(0LL));
    EXPECT_EQ(info["scanned_size"], Value(0LL));
    EXPECT_EQ(info["status"], Value(5));
    EXPECT_EQ(info["id"], Value(4));
    EXPECT_EQ(info["failure"], Value(false));
    EXPECT_EQ(info["start_time"], Value(1700000000L));
    EXPECT_EQ(info["current"]["name"], Value(""));
    EXPECT_EQ(info["current"]["size"], Value(0LL));
    EXPECT_EQ(info["current"]["started"], Value(1700000000L));
    EXPECT_EQ(info["warn_files"], arr());
    // Thirteen members are checked by name above, and the total of 14 makes the test fail when a
    // member is added to the record or dropped from it.
    EXPECT_EQ(info.size(), 14u);

    // Closes the loop from the other side: the formatter's output must be valid input for the
    // reader, and formatting it once more must change nothing.
    mw::ODSTaskParams again;
    mw::parseODSTaskParams(info["task"], again);
    EXPECT_EQ(mw::formatODSTaskParams(again), params());
}

}  // namespace
