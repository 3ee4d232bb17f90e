/*
 * Pins how a Value behaves in memory: which type it reports, which conversions it allows, how
 * containers are filled and read, and how copies and destruction work. Failures are checked
 * through error_of, which turns a thrown exception into its text, so the wording is part of what
 * is fixed. Containers are built by insert, which returns a reference to the stored element;
 * several tests use it to inspect or extend the tree in place.
 */
#include "ipc/value.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipc::Value;

// Catches only ipc::Exception, so another exception type escapes and fails the test. When nothing
// is thrown, the fixed text in parentheses makes the comparison fail visibly.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
    } catch (const ipc::Exception& e) {
        return e.what();
    }
    return "(no exception)";
}

Value make_struct() {
    return Value(ipc::TypeTrait<Value::Struct>());
}

Value make_array() {
    return Value(ipc::TypeTrait<Value::Array>());
}

TEST(Value, DefaultIsEmptyAndNotAContainer) {
    Value v;
    EXPECT_EQ(v.my_type(), Value::VT_EMPTY);
    // An empty value must match id 0 and none of the ids 1 to 9, so is_type and my_type have to
    // agree.
    for (int t = 0; t <= 9; ++t) EXPECT_EQ(v.is_type(static_cast<Value::VALUE_TYPES>(t)), t == 0);
    EXPECT_EQ(error_of([&] { v.size(); }), "Value::size() on non container");
}

TEST(Value, EachHeldTypeHasItsIdAndReadsBackOnlyAsItself) {
    const Value values[] = {Value(true),
                            Value(7),
                            Value(7L),
                            Value(7LL),
                            Value(0.5),
                            Value(ipc::Binary("ab", 2)),
                            Value(std::string("s")),
                            Value("lit"),
                            make_array(),
                            make_struct()};
    // 7, 7L and 7LL get three different ids even where long and long long have the same width.
    // Both a std::string and a literal become VT_STRING.
    const Value::VALUE_TYPES ids[] = {
        Value::VT_BOOL,   Value::VT_INT,    Value::VT_TIMET,  Value::VT_INT64, Value::VT_DOUBLE,
        Value::VT_BINARY, Value::VT_STRING, Value::VT_STRING, Value::VT_ARRAY, Value::VT_STRUCT};
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(values[i].my_type(), ids[i]) << i;

    EXPECT_TRUE(static_cast<bool>(values[0]));
    EXPECT_EQ(static_cast<int>(values[1]), 7);
    EXPECT_EQ(static_cast<long>(values[2]), 7L);
    EXPECT_EQ(static_cast<long long>(values[3]), 7LL);
    EXPECT_EQ(static_cast<double>(values[4]), 0.5);
    EXPECT_EQ(static_cast<ipc::Binary>(values[5]).size(), 2u);
    EXPECT_EQ(static_cast<std::string>(values[7]), "lit");
    EXPECT_EQ(static_cast<Value::Array>(values[8]).size(), 0u);
}

TEST(Value, ConversionToAnotherTypeThrowsItsTypeCode) {
    struct Case {
        std::function<void()> read;
        std::string text;
    };
    const Value i(5), s("x"), b(true), arr = make_array();
    // The texts end in mangled type names of the Itanium C++ ABI, for example b for bool, l for
    // long and x for long long. No numeric widening takes place: an int cannot be read as long or
    // double, nor a bool as int.
    const Case cases[] = {
        {[&] { (void)static_cast<bool>(i); }, "Bad typecast into b"},
        {[&] { (void)static_cast<long>(i); }, "Bad typecast into l"},
        {[&] { (void)static_cast<long long>(i); }, "Bad typecast into x"},
        {[&] { (void)static_cast<double>(i); }, "Bad typecast into d"},
        {[&] { (void)static_cast<int>(s); }, "Bad typecast into i"},
        {[&] { (void)static_cast<int>(b); }, "Bad typecast into i"},
        {[&] { (void)static_cast<std::string>(i); }, "Bad typecast into Ss"},
        {[&] { (void)static_cast<ipc::Binary>(i); }, "Bad typecast into N3ipc6BinaryE"},
        {[&] { (void)static_cast<Value::Array>(i); },
         "Bad typecast into St6vectorIN3ipc5ValueESaIS1_EE"},
        {[&] { (void)static_cast<int>(arr); }, "Bad typecast into i"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.read), c.text);
}

TEST(Value, MemberAndIndexAccessCheckKindKeyAndRange) {
    Value st = make_struct();
    Value arr = make_array();
    arr.insert(Value(1));
    const Value& cst = st;
    EXPECT_EQ(error_of([&] { st["x"]; }), "Failed to find key 'x' in Struct");
    EXPECT_EQ(error_of([&] { cst["x"]; }), "Failed to find key 'x' in Struct");
    EXPECT_EQ(st.size(), 0u) << "a failed lookup must not create the member";
    EXPECT_EQ(error_of([&] { arr["x"]; }), "Bad attempt ['x'] on non Struct value");
    EXPECT_EQ(error_of([&] { st[0]; }), "Bad attempt [int] on non Array value");
    // With one element only index 0 is valid. Index 1 checks the upper bound, and -1 must be
    // refused too, not wrapped to a huge unsigned index.
    EXPECT_EQ(error_of([&] { arr[1]; }), "Array index out of range");
    EXPECT_EQ(error_of([&] { arr[-1]; }), "Array index out of range");
    EXPECT_EQ(static_cast<int>(arr[0]), 1);
    EXPECT_EQ(error_of([&] { Value(3).size(); }), "Value::size() on non container");
    EXPECT_FALSE(st.has_key("x"));
    // Unlike operator[], has_key answers false on an array and does not throw.
    EXPECT_FALSE(arr.has_key("x"));
}

TEST(Value, InsertRefusesTheWrongContainerAndReplacesMembers) {
    Value st = make_struct();
    Value arr = make_array();
    EXPECT_EQ(error_of([&] { st.insert(Value(1)); }), "Failed to insert into non Array");
    EXPECT_EQ(error_of([&] { arr.insert(Value(1), "k"); }), "Failed to insert into non Struct");
    EXPECT_EQ(error_of([&] { Value(1).insert(Value(1)); }), "Failed to insert into non Array");
    EXPECT_EQ(st.size(), 0u);
    EXPECT_EQ(arr.size(), 0u);

    st.insert(Value(1), "k");
    // The second insert under "k" replaces the integer, so the size stays 1 and the returned
    // reference shows the new string.
    Value& member = st.insert(Value("two"), "k");
    EXPECT_EQ(st.size(), 1u);
    EXPECT_EQ(static_cast<std::string>(member), "two");
    EXPECT_TRUE(st.has_key("k"));

    // Inserting a value's own member into it copies before it changes.
    st.insert(st["k"], "copy");
    EXPECT_EQ(static_cast<std::string>(st["copy"]), "two");
}

TEST(Value, CopiesAreDeepAndIndependent) {
    Value inner = make_array();
    inner.insert(Value(1));
    Value original = make_struct();
    original.insert(inner, "list");

    Value copy = original;
    // Writes through two levels of the copy. If the nested array were shared, original would read
    // 99 here and not 1.
    copy["list"][0] = Value(99);
    copy.insert(Value(true), "extra");
    EXPECT_EQ(static_cast<int>(original["list"][0]), 1);
    EXPECT_EQ(original.size(), 1u);

    Value assigned;
    assigned = original;
    original["list"].insert(Value(2));
    EXPECT_EQ(assigned["list"].size(), 1u);

    // A separate copy taken beforehand is what the self-assignment is measured against; releasing
    // the old content before copying it would lose the data.
    const Value before = assigned;
    Value& alias = assigned;
    assigned = alias;
    EXPECT_EQ(assigned, before);
}

TEST(Value, AssignmentFromHeldTypesReplacesTheHolder) {
    Value v = make_struct();
    v = 5;
    EXPECT_TRUE(v.is_type(Value::VT_INT));
    v = std::string("s");
    EXPECT_TRUE(v.is_type(Value::VT_STRING));
    EXPECT_THROW(Value(static_cast<const char*>(nullptr)), ipc::Exception);
}

TEST(Value, EachStructHelpersVisitMembersInByteOrderOfTheirNames) {
    Value st = make_struct();
    for (const char* k : {"b", "a", "B", "aa"}) st.insert(Value(k), k);
    std::vector<std::string> names;
    auto collect = [&](const std::string& name, const Value&) { names.push_back(name); };
    std::for_each(st.as_struct().begin(), st.as_struct().end(),
                  Value::EachStructHelperBin<decltype(collect)>{collect});
    // Upper case sorts first because 'B' is 0x42 and 'a' is 0x61, and "a" precedes "aa" as its
    // prefix. EachStructHelperBin hands over name and value, EachStructHelper the value alone.
    EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "aa", "b"}));

    int count = 0;
    auto counter = [&](const Value&) { ++count; };
    std::for_each(st.as_struct().begin(), st.as_struct().end(),
                  Value::EachStructHelper<decltype(counter)>{counter});
    EXPECT_EQ(count, 4);
}

TEST(Value, DestroyingAVeryDeepValueDoesNotRecurse) {
    // Deep enough that a recursive destructor would overrun the stack.
    Value root = make_array();
    Value* cur = &root;
    // Arrays and structs alternate, so releasing the tree has to cope with both kinds: 50,000 of
    // each are added below root. Each container receives just one child, so the reference kept in
    // cur is not disturbed by later inserts.
    for (int i = 0; i < 100000; ++i) {
        cur = cur->is_type(Value::VT_ARRAY) ? &cur->insert(make_struct())
                                            : &cur->insert(make_array(), "k");
    }
    root = Value(1);  // replaces, so releases the whole tree
    EXPECT_EQ(static_cast<int>(root), 1);
}

}  // namespace
