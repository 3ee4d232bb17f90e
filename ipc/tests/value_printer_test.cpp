/*
 * Streams Value trees into a string and compares the exact text, so spaces, line feeds and
 * suffixes of the printed form are pinned. Trees grow by insert on empty arrays and structs. The
 * last test extends a chain of arrays to the depth limit and one level past it, where printing
 * must throw.
 */
#include "ipc/value_printer.h"

#include <ctime>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

using ipc::Value;

std::string print(const Value& v) {
    std::ostringstream os;
    os << v;
    return os.str();
}

TEST(ValuePrinter, StructWithArrayPrintsIndentedLinesWithAnEmptyLineAfterEachContainer) {
    Value list{ipc::TypeTrait<Value::Array>()};
    list.insert(Value("x"));
    list.insert(Value("y"));
    Value st{ipc::TypeTrait<Value::Struct>()};
    st.insert(Value(1), "a");
    st.insert(list, "b");
    EXPECT_EQ(print(st),
              "{\n"
              " a ->  1\n"
              " b ->  {\n"
              "  \"x\"\n"
              "  \"y\"\n"
              " }\n"
              "\n"
              "}\n"
              "\n");
}

TEST(ValuePrinter, ScalarsHaveTheirOwnForms) {
    Value st{ipc::TypeTrait<Value::Struct>()};
    st.insert(Value(ipc::Binary("ab", 2)), "bin");
    st.insert(Value(false), "f");
    st.insert(Value(-3LL), "ll");
    st.insert(Value(2.5), "d");
    // Members come out in name order, not insertion order: bin, f, ll, d is printed as bin, d, f,
    // ll. A binary shows nothing after its arrow.
    EXPECT_EQ(print(st), "{\n bin ->  \n d ->  2.5\n f ->  false\n ll ->  -3L\n}\n\n");
    EXPECT_EQ(print(Value()), "\n");
}

TEST(ValuePrinter, TimeValuesPrintAsLocalTimeAndOutOfRangeTimesAsNumbers) {
    const std::time_t t = 1700000000;
    char buf[64];
    ASSERT_NE(ctime_r(&t, buf), nullptr);
    std::string expected(buf);
    expected.pop_back();  // the line feed
    EXPECT_EQ(print(Value(1700000000L)), expected + "\n");
    // ctime_r cannot format this year; the printer must not crash on it.
    EXPECT_EQ(print(Value(9000000000000000000L)), "9000000000000000000\n");
}

TEST(ValuePrinter, RefusesValuesNestedDeeperThanTheWireAllows) {
    Value root{ipc::TypeTrait<Value::Array>()};
    Value* cur = &root;
    // Counting starts at 1 because root is already the first level. Afterwards cur is the
    // innermost array, so a single further insert exceeds the limit.
    for (int i = 1; i < ipc::kMaxValueDepth; ++i)
        cur = &cur->insert(Value(ipc::TypeTrait<Value::Array>()));
    std::ostringstream os;
    EXPECT_NO_THROW(os << root);
    cur->insert(Value(ipc::TypeTrait<Value::Array>()));
    EXPECT_THROW(os << root, ipc::Exception);
}

}  // namespace
