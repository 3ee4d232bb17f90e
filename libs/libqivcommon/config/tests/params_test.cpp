/*
 * Checks the parameter tree: texts, arrays and sections stored under names in a Params, with the
 * error codes of their operations. Small helpers reduce a value to its text, a name to its section
 * and a call to its error code, so that the tests can state whole trees briefly. The later tests
 * show that copies share nothing with their source, and that a merge combines two sections entry
 * by entry but replaces other values whole.
 */
#include "config/params.h"

#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>

using namespace VRPARAM;

namespace {

// A value of a kind the tree does not know (type id 1).
class StrangeValue : public Value {
public:
    // Used to see that add(), set() and push_back() refuse such a value with code 0 and leave the
    // container as it was.
    StrangeValue() : Value(1) {}
    // The caller owns the new object.
    Value* clone() const override { return new StrangeValue(*this); }
};

std::string text_of(const Value* v) {
    EXPECT_NE(v, nullptr);
    EXPECT_EQ(v->type(), Value::kString);
    return static_cast<const StringValue*>(v)->str();
}

// Answers a reference into the tree, not a copy, so changes made through it reach p. An absent
// name throws error 2 from get().
Params& section_of(Params& p, const std::string& name) {
    Value* v = p.get(name, true);
    EXPECT_EQ(v->type(), Value::kParams);
    return static_cast<ParamsValue*>(v)->params();
}

// Answers -1 when nothing was thrown, because 0 is a real code: the one for a value of unknown
// kind.
int error_code(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.code;
    }
    return -1;
}

std::list<std::string> names_of(const Params& p) {
    std::list<std::string> out;
    p.names(out);
    return out;
}

}  // namespace

TEST(Params, GetAddRemoveAndTheirErrors) {
    Params p;
    EXPECT_EQ(p.get("a"), nullptr);
    // The flag turns the null answer for an absent name into error 2; remove() below follows the
    // same rule.
    EXPECT_EQ(error_code([&] { p.get("a", true); }), 2);

    p.add("a", StringValue("1"));
    EXPECT_EQ(text_of(p.get("a", true)), "1");
    // Present without must-be-new: nothing changes.
    p.add("a", StringValue("2"));
    EXPECT_EQ(text_of(p.get("a")), "1");
    // Present with must-be-new: error 3, stored value kept.
    EXPECT_EQ(error_code([&] { p.add("a", StringValue("3"), true); }), 3);
    EXPECT_EQ(text_of(p.get("a")), "1");

    EXPECT_EQ(error_code([&] { p.add("x", StrangeValue()); }), 0);
    // A refused value must not leave an entry behind under its name.
    EXPECT_FALSE(p.contains("x"));

    p.remove("nothing");
    EXPECT_EQ(error_code([&] { p.remove("nothing", true); }), 2);
    p.remove("a", true);
    EXPECT_FALSE(p.contains("a"));
}

TEST(Params, NamesInByteOrderAppendedToCallersList) {
    Params p;
    EXPECT_TRUE(names_of(p).empty());
    p.add("b", StringValue("x"));
    p.add("A", StringValue("x"));
    p.add("a", StringValue("x"));
    std::list<std::string> out{"keep"};
    p.names(out);
    // Upper case sorts first in byte order ('A' is 65, 'a' is 97), and what the list already held
    // stays in front.
    EXPECT_EQ(out, (std::list<std::string>{"keep", "A", "a", "b"}));
}

TEST(Params, CopyIsDeep) {
    Params inner;
    inner.add("t", StringValue("deep"));
    Params middle;
    middle.add("inner", ParamsValue(inner));
    Params source;
    source.add("middle", ParamsValue(middle));

    Params copy(source);
    Params& copied_inner = section_of(section_of(copy, "middle"), "inner");
    EXPECT_EQ(text_of(copied_inner.get("t")), "deep");
    // The change is made two levels down, so a copy that shared either the middle or the inner
    // section would show it in the source.
    static_cast<StringValue*>(copied_inner.get("t"))->set("changed");
    copied_inner.add("new", StringValue("n"));

    Params& source_inner = section_of(section_of(source, "middle"), "inner");
    EXPECT_EQ(text_of(source_inner.get("t")), "deep");
    EXPECT_FALSE(source_inner.contains("new"));
}

TEST(ArrayValue, AtSetResizeAndCopy) {
    ArrayValue a;
    a.push_back(StringValue("0"));
    a.push_back(StringValue("1"));
    a.push_back(StringValue("2"));
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(text_of(a.at(2)), "2");
    // Valid positions are 0 to size - 1. Neither at() nor set() grows the array, so 3 is refused
    // by both with code 1.
    EXPECT_EQ(error_code([&] { a.at(3); }), 1);
    EXPECT_EQ(error_code([&] { a.set(3, StringValue("x")); }), 1);
    EXPECT_EQ(error_code([&] { a.set(0, StrangeValue()); }), 0);
    EXPECT_EQ(text_of(a.at(0)), "0");
    EXPECT_EQ(error_code([&] { a.push_back(StrangeValue()); }), 0);
    EXPECT_EQ(a.size(), 3u);
    a.set(1, StringValue("one"));
    EXPECT_EQ(text_of(a.at(1)), "one");

    // Growing adds empty places that at() answers with null, so code reading a resized array must
    // expect null. Copying and cloning keep these places.
    a.resize(5);
    EXPECT_EQ(a.size(), 5u);
    EXPECT_EQ(a.at(3), nullptr);
    EXPECT_EQ(a.at(4), nullptr);
    ArrayValue copy(a);
    EXPECT_EQ(copy.size(), 5u);
    EXPECT_EQ(text_of(copy.at(2)), "2");
    EXPECT_EQ(copy.at(3), nullptr);
    std::unique_ptr<Value> clone(a.clone());
    EXPECT_EQ(static_cast<ArrayValue*>(clone.get())->at(4), nullptr);

    a.resize(0);
    EXPECT_EQ(a.size(), 0u);
    // The copy has its own storage and is not emptied with the original.
    EXPECT_EQ(copy.size(), 5u);
}

TEST(Params, MergeSectionsEntryByEntry) {
    // dest {a: {x: 1, y: 2}, b: 3}  +  src {a: {y: [4, 5]}, c: 6}
    Params dest_a;
    dest_a.add("x", StringValue("1"));
    dest_a.add("y", StringValue("2"));
    Params dest;
    dest.add("a", ParamsValue(dest_a));
    dest.add("b", StringValue("3"));

    ArrayValue four_five;
    four_five.push_back(StringValue("4"));
    four_five.push_back(StringValue("5"));
    Params src_a;
    src_a.add("y", four_five);
    Params src;
    src.add("a", ParamsValue(src_a));
    src.add("c", StringValue("6"));

    dest.merge(src);

    EXPECT_EQ(names_of(dest), (std::list<std::string>{"a", "b", "c"}));
    Params& a = section_of(dest, "a");
    // "x" survives because two sections are merged; had "a" been replaced whole, only "y" would be
    // left.
    EXPECT_EQ(text_of(a.get("x")), "1");
    Value* y = a.get("y", true);
    ASSERT_EQ(y->type(), Value::kArray);
    auto* ya = static_cast<ArrayValue*>(y);
    ASSERT_EQ(ya->size(), 2u);
    EXPECT_EQ(text_of(ya->at(0)), "4");
    EXPECT_EQ(text_of(ya->at(1)), "5");
    EXPECT_EQ(text_of(dest.get("b")), "3");
    EXPECT_EQ(text_of(dest.get("c")), "6");
    // The source is unchanged.
    EXPECT_EQ(names_of(section_of(src, "a")), (std::list<std::string>{"y"}));
}

TEST(Params, MergeTextReplacesArrayWhole) {
    // The reverse change of kind: the text takes the place of both elements and is not appended to
    // them.
    ArrayValue arr;
    arr.push_back(StringValue("1"));
    arr.push_back(StringValue("2"));
    Params dest;
    dest.add("k", arr);
    Params src;
    src.add("k", StringValue("only"));
    dest.merge(src);
    EXPECT_EQ(text_of(dest.get("k")), "only");
}

TEST(Params, MergeSectionIntoAbsentNameCopiesIt) {
    Params s;
    s.add("k", StringValue("v"));
    Params src;
    src.add("sec", ParamsValue(s));
    Params dest;
    dest.merge(src);
    EXPECT_EQ(text_of(section_of(dest, "sec").get("k")), "v");
    // Changing the merged copy shows that dest does not share the section with src.
    static_cast<StringValue*>(section_of(dest, "sec").get("k"))->set("w");
    EXPECT_EQ(text_of(section_of(src, "sec").get("k")), "v");
}
