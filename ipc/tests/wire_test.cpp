/*
 * Converts Response objects to XML and back, checking exact bytes for the writer and values or
 * error texts for the parser. to_string yields the bare body and response_to_protocol puts a
 * ten-byte length field before it, so frames are cut at byte 10 before they are parsed. Most tests
 * build a Response and send it through round_trip, or wrap a hand-written fragment with root and
 * pass it to parse_error. The process locale is shared state: one test changes it and sets it back
 * to "C" at its end.
 */
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/response.h"
#include "ipc/xml_support.h"
#include "qivtest/temp_dir.h"

namespace {

using ipc::Response;
using ipc::Value;

// The declaration names UTF-16, yet the bodies compared below are UTF-8 bytes. The parser has to
// read them as UTF-8 despite the label, or no written message would parse back.
const std::string kDecl = R"(<?xml version="1.0" encoding="UTF-16" standalone="no" ?>)";

std::string body_of(const Response& r) {
    std::string out;
    r.to_string(out);
    return out;
}

Response round_trip(const Response& r) {
    return Response(body_of(r));
}

// The "(other) " prefix separates foreign exceptions from ipc::Exception. Tests that compare an
// exact text therefore also require the exception type, while those that only rule out "(parsed)"
// accept any std::exception.
std::string parse_error(const std::string& body) {
    try {
        Response r(body);
    } catch (const ipc::Exception& e) {
        return e.what();
    } catch (const std::exception& e) {
        return std::string("(other) ") + e.what();
    }
    return "(parsed)";
}

// Neither argument is escaped, so a caller can place malformed markup in the message on purpose.
std::string root(const std::string& inner, const std::string& type = "event") {
    return R"(<ipc error="" name="n" type=")" + type + R"(">)" + inner + "</ipc>";
}

Value make_struct() {
    return Value(ipc::TypeTrait<Value::Struct>());
}

Value make_array() {
    return Value(ipc::TypeTrait<Value::Array>());
}

TEST(Wire, MessageWithoutValuesIsTheGoldenFrameByteForByte) {
    Response r(Response::RT_REQUEST, "root-stop-middleware", "");
    std::string frame;
    ipc::response_to_protocol(r, frame);
    const std::string body =
        kDecl + R"(<ipc error="" name="root-stop-middleware" type="request"/>)";
    ASSERT_EQ(body.size(), 114u);
    // The length is decimal, left-aligned and padded with spaces to ten characters. It counts the
    // body only: 10 + 114 gives the 124 bytes of the frame.
    EXPECT_EQ(frame, "114       " + body);
    EXPECT_EQ(frame.size(), 124u);

    Response back(frame.substr(10));
    EXPECT_TRUE(back.is_request());
    EXPECT_EQ(back.name, "root-stop-middleware");
    EXPECT_EQ(back.error, "");
    EXPECT_TRUE(back.values.empty());
}

TEST(Wire, FourValuesAreWrittenAsTheGoldenBodyAndParsedBack) {
    Response r(Response::RT_EVENT, "e", "");
    r.values.push_back(Value(5));
    r.values.push_back(Value("a<b"));
    r.values.push_back(Value(ipc::Binary("abc", 3)));
    Value st = make_struct();
    st.insert(Value(true), "k");
    r.values.push_back(st);
    // The three bytes of "abc" fill exactly four base64 digits, YWJj, which would normally need no
    // padding; the writer still ends the text with one '='.
    const std::string expected =
        kDecl + R"(<ipc error="" name="e" type="event">)" + R"(<int value="5"/>)" +
        R"(<string value="a&lt;b"/>)" + "<binary>YWJj=</binary>" +
        R"(<struct><item name="k"><bool value="1"/></item></struct>)" + "</ipc>";
    EXPECT_EQ(body_of(r), expected);

    Response back(expected);
    ASSERT_EQ(back.values.size(), 4u);
    EXPECT_EQ(back.values, r.values);
    EXPECT_TRUE(back.is_event());
}

TEST(Wire, EveryValueTypeAndNestedContainersSurviveARoundTrip) {
    Response r(Response::RT_ANSWER, "name \xc3\xa9", "error & <text>");
    r.values = {Value(true),
                Value(false),
                Value(std::numeric_limits<int>::min()),
                Value(std::numeric_limits<int>::max()),
                Value(std::numeric_limits<long>::min()),
                Value(std::numeric_limits<long long>::max()),
                Value(1.0 / 3),
                Value(-2.5e-300),
                Value(ipc::Binary()),
                Value(""),
                make_array(),
                make_struct()};
    Value inner = make_struct();
    inner.insert(Value(1), "z");
    inner.insert(make_array(), "a");
    Value list = make_array();
    list.insert(inner);
    list.insert(Value("x"));
    // The list goes into itself as a nested copy of its two elements, not as a cycle, which could
    // not be written out.
    list.insert(list);
    Value outer = make_struct();
    outer.insert(list, "list");
    outer.insert(Value(ipc::Binary("\0\1\2", 3)), "bin");
    r.values.push_back(outer);

    Response back = round_trip(r);
    EXPECT_TRUE(back.is_answer());
    EXPECT_EQ(back.name, r.name);
    EXPECT_EQ(back.error, r.error);
    EXPECT_EQ(back.values, r.values);
    // Sixteen digits are enough here to read back the very same double as 1.0 / 3.
    EXPECT_EQ(static_cast<double>(back.values[6]), 0.3333333333333333);
}

TEST(Wire, BinariesOfEveryLengthUpToTwoHundredSurvive) {
    Response r(Response::RT_EVENT, "b", "");
    std::vector<unsigned char> bytes;
    // The byte is appended after the value is stored, so value n holds n bytes and the first is
    // empty. Lengths 0 to 200 cover every remainder modulo 3, the cases in which base64 differs.
    // Steps of 7 wrap modulo 256 without repeating, so the longest binary has 200 distinct bytes.
    for (int n = 0; n <= 200; ++n) {
        r.values.push_back(Value(ipc::Binary(bytes)));
        bytes.push_back(static_cast<unsigned char>(255 - n * 7));
    }
    EXPECT_EQ(round_trip(r).values, r.values);
}

TEST(Wire, TextsWithMarkupWhiteSpaceAndNonAsciiSurviveInValuesNamesAndKeys) {
    const std::string texts[] = {
        "&<>\"'",
        "tab\there",
        "cr\rlf\ncrlf\r\n",
        "  leading and trailing  ",
        "caf\xc3\xa9 \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xe2\x82\xac "
        "\xf0\x9f\x98\x80",
        "]]> <!-- --> <?pi?> &amp;",
    };
    // Each text is used as name, error, string value and struct key at once, so all four places
    // must escape alike.
    for (const std::string& t : texts) {
        Response r(Response::RT_EVENT, t, t);
        Value st = make_struct();
        st.insert(Value(t), t);
        r.values = {Value(t), st};
        Response back = round_trip(r);
        EXPECT_EQ(back.name, t);
        EXPECT_EQ(back.error, t);
        EXPECT_EQ(back.values, r.values) << t;
    }
}

TEST(Wire, TabAndCarriageReturnInAttributesAreWrittenAsCharacterReferences) {
    Response r(Response::RT_EVENT, "a\tb\rc\nd", "");
    const std::string body = body_of(r);
    // XML parsers turn a literal tab, carriage return or line feed in an attribute into a space.
    // Only character references keep them apart, which the round trip of such texts depends on.
    EXPECT_NE(body.find(R"(name="a&#x9;b&#xD;c&#xA;d")"), std::string::npos) << body;
}

// The bytes written for texts that need escaping or replacing, in names,
// errors, string values and keys, and for every scalar kind: what peers
// have always been sent.
TEST(Wire, TextsAndScalarsAreWrittenAsTheGoldenBytes) {
    struct Case {
        std::string in;
        std::string out;
    };
    // 0x01 is not allowed in XML 1.0 and 0xFF is not UTF-8, so both become U+FFFD, while 0x7F and
    // U+0085 pass unchanged. '>' and the apostrophe stay as they are, since attributes are quoted
    // with '"'. The literals are split after \x01 and \xbd because a hex escape would take the
    // following b as another digit.
    const Case cases[] = {
        {"", ""},
        {"&<>\"'", "&amp;&lt;>&quot;'"},
        {"a\x01"
         "b\x7f",
         "a\xef\xbf\xbd"
         "b\x7f"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\x85", "caf\xc3\xa9 \xf0\x9f\x98\x80 \xc2\x85"},
        {" ]]> ", " ]]> "},
    };
    for (const Case& c : cases) {
        Response r(Response::RT_EVENT, c.in, c.in);
        r.values.push_back(Value(c.in));
        Value st = make_struct();
        st.insert(Value(c.in), c.in);
        r.values.push_back(st);
        const std::string a = c.out;
        EXPECT_EQ(body_of(r), kDecl + R"(<ipc error=")" + a + R"(" name=")" + a +
                                  R"(" type="event"><string value=")" + a +
                                  R"("/><struct><item name=")" + a + R"("><string value=")" + a +
                                  R"("/></item></struct></ipc>)")
            << c.in;
    }
    Response r(Response::RT_ANSWER, "n", "");
    r.values = {Value(true),
                Value(false),
                Value(-7),
                Value(-9L),
                Value(1LL << 40),
                Value(1.0 / 3),
                Value(-2.5e-300),
                Value(1e21),
                Value(-0.0),
                Value(ipc::Binary()),
                Value(ipc::Binary("\0\1\2", 3)),
                make_array(),
                make_struct()};
    // Every integer type has its own element, so the type survives even when the number would fit
    // a smaller one. Negative zero keeps its sign, an empty binary is a lone '=', and empty
    // containers are self-closing.
    EXPECT_EQ(body_of(r),
              kDecl + R"(<ipc error="" name="n" type="answer"><bool value="1"/><bool value="0"/>)"
                      R"(<int value="-7"/><timet value="-9"/><int64 value="1099511627776"/>)"
                      R"(<double value="0.3333333333333333"/><double value="-2.5e-300"/>)"
                      R"(<double value="1e+21"/><double value="-0"/><binary>=</binary>)"
                      R"(<binary>AAEC=</binary><array/><struct/></ipc>)");
}

TEST(Wire, BytesThatXmlCannotCarryAreReplacedAndTheMessageStillParses) {
    struct Case {
        std::string in;
        std::string out;
    };
    const std::string fffd = "\xef\xbf\xbd";
    // Malformed UTF-8 is replaced byte by byte: the overlong C0 AF gives two U+FFFD, the surrogate
    // ED A0 80 three, the cut E2 82 two. EF BF BF is well formed but encodes U+FFFF, which XML
    // forbids, so the whole character gives one. The first case passes its length because the text
    // contains a NUL.
    const Case cases[] = {
        {std::string("a\0b", 3), "a" + fffd + "b"},
        {"bell\a", "bell" + fffd},
        {"latin1 \xe9t\xe9", "latin1 " + fffd + "t" + fffd},
        {"overlong \xc0\xaf", "overlong " + fffd + fffd},
        {"surrogate \xed\xa0\x80", "surrogate " + fffd + fffd + fffd},
        {"cut \xe2\x82", "cut " + fffd + fffd},
        {"nonchar \xef\xbf\xbf", "nonchar " + fffd},
    };
    for (const Case& c : cases) {
        Response r(Response::RT_EVENT, "n", "");
        r.values.push_back(Value(c.in));
        Response back = round_trip(r);
        EXPECT_EQ(static_cast<std::string>(back.values.at(0)), c.out);
    }
}

TEST(Wire, EmptyValuesDisappear) {
    Response r(Response::RT_EVENT, "n", "");
    Value st = make_struct();
    st.insert(Value(), "gone");
    st.insert(Value(1), "kept");
    Value list = make_array();
    list.insert(Value());
    list.insert(Value(2));
    r.values = {Value(), st, list};
    const std::string body = body_of(r);
    EXPECT_NE(body.find(R"(<item name="gone"/>)"), std::string::npos) << body;

    Response back(body);
    // Three values go out and two come back: the leading empty one is gone, so the struct moves to
    // index 0. The item named "gone" is still written, but without a child the parser adds no
    // member for it.
    ASSERT_EQ(back.values.size(), 2u);
    EXPECT_FALSE(back.values[0].has_key("gone"));
    EXPECT_EQ(static_cast<int>(back.values[0]["kept"]), 1);
    ASSERT_EQ(back.values[1].size(), 1u);
    EXPECT_EQ(static_cast<int>(back.values[1][0]), 2);
}

TEST(Wire, ParserAcceptsWhatThePeerMaySend) {
    struct Case {
        std::string body;
        std::vector<Value> values;
    };
    Value st = make_struct();
    st.insert(Value(2), "k");
    Value wrapped = make_array();
    wrapped.insert(Value(1));
    // Among the booleans, "1abc" counts as true but "true" and "" as false. A repeated item name
    // keeps the last value. Unknown elements are transparent, so an int inside other lands in the
    // surrounding array. Unknown attributes and white space within base64 are ignored, and the XML
    // declaration may be absent.
    const Case cases[] = {
        {R"(<ipc name="a" error="" type="answer"/>)", {}},
        {root(R"(<bool value="true"/><bool value="1abc"/><bool value=""/>)"),
         {Value(false), Value(true), Value(false)}},
        {root(
             R"(<int value="-5"/><int value="+5"/><int64 value="2147483648"/><timet value="-1"/>)"),
         {Value(-5), Value(5), Value(2147483648LL), Value(-1L)}},
        {root(R"(<double value="1e3"/><double value="-.5"/><double value="+2."/>)"),
         {Value(1000.0), Value(-0.5), Value(2.0)}},
        {root(
             R"(<struct><item name="k"><int value="1"/></item><item name="k"><int value="2"/></item></struct>)"),
         {st}},
        {root(R"(<wrapper unknown="x"><array><other><int value="1"/></other></array></wrapper>)"),
         {wrapped}},
        {root("\n  <int value=\"5\" extra=\"x\"/>\n  <binary>\n    YW\n    Jj=\n  </binary>\n"),
         {Value(5), Value(ipc::Binary("abc", 3))}},
        {R"(<?xml version="1.0" encoding="UTF-8"?>)" + root(R"(<string value="caf&#xE9;"/>)"),
         {Value("caf\xc3\xa9")}},
    };
    for (const Case& c : cases) {
        Response back;
        ASSERT_NO_THROW(back.from_string(c.body)) << c.body;
        EXPECT_EQ(back.values, c.values) << c.body;
    }
    Response answer(std::string(R"(<ipc name="a" error="" type="answer"/>)"));
    EXPECT_TRUE(answer.is_answer());
    EXPECT_EQ(answer.name, "a");
}

TEST(Wire, ParseErrorsCarryTheirTexts) {
    struct Case {
        std::string body;
        std::string text;
    };
    // The last two texts are those of Value::insert. A value outside an item is added without a
    // key, which a struct refuses; inside an item it is added with one, which an array refuses.
    const Case cases[] = {
        {R"(<msg name="a" error="" type="event"/>)",
         "Response: Bad string to parse (wrong start tag 'msg')"},
        {R"(<ipc error="" type="event"/>)", "Response: Bad string to parse (no 'name' attribute)"},
        {R"(<ipc name="a" type="event"/>)", "Response: Bad string to parse (no 'error' attribute)"},
        {R"(<ipc name="a" error=""/>)", "Response: Bad string to parse (no 'type' attribute)"},
        {R"(<ipc name="a" error="" type="Answer"/>)", "Invalid type of Response: Answer"},
        {root("<int/>"), "Response: Bad string to parse (no 'value' attribute)"},
        {root(R"(<struct><item><int value="1"/></item></struct>)"),
         "Response: Bad string to parse (no 'name' attribute)"},
        {root("<binary>YW<int value=\"1\"/>Jj=</binary>"), "no any subelements in binary allowed"},
        {root(R"(<struct><int value="1"/></struct>)"), "Failed to insert into non Array"},
        {root(R"(<array><item name="k"><int value="1"/></item></array>)"),
         "Failed to insert into non Struct"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.body), c.text) << c.body;
}

TEST(Wire, MalformedNumbersBase64AndXmlFailToParse) {
    // Numbers must match in full, without surrounding spaces, and fit their type: 2147483648 is
    // one more than the largest 32-bit int, and 9223372036854775808 one more than the largest
    // 64-bit one. An item needs a container around it, and a body holds exactly one root element.
    const std::string bodies[] = {
        root(R"(<int value=" 5"/>)"),
        root(R"(<int value="5 "/>)"),
        root(R"(<int value="5x"/>)"),
        root(R"(<int value=""/>)"),
        root(R"(<int value="+-5"/>)"),
        root(R"(<int value="0x10"/>)"),
        root(R"(<int value="2147483648"/>)"),
        root(R"(<int64 value="9223372036854775808"/>)"),
        root(R"(<double value="inf"/>)"),
        root(R"(<double value="nan"/>)"),
        root(R"(<double value="1e999"/>)"),
        root(R"(<double value="0,5"/>)"),
        root("<binary>YW.Jj=</binary>"),
        root("<binary>Y</binary>"),
        root("<binary>YW&#xE9;Jj=</binary>"),
        root("<item name=\"k\"><int value=\"1\"/></item>"),
        "",
        "not xml",
        root("<int value=\"1\">"),
        R"(<ipc name="a" error="" type="event"/><ipc name="b" error="" type="event"/>)",
        "<ipc name=\"a\xff\" error=\"\" type=\"event\"/>",
    };
    for (const std::string& b : bodies) EXPECT_NE(parse_error(b), "(parsed)") << b;
}

TEST(Wire, NonFiniteDoublesAreWrittenButDoNotParse) {
    for (double d :
         {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        Response r(Response::RT_EVENT, "n", "");
        // The writer takes infinity and NaN without complaint, so it is the receiving side that
        // reports them.
        r.values.push_back(Value(d));
        EXPECT_NE(parse_error(body_of(r)), "(parsed)");
    }
}

TEST(Wire, DocumentTypeDeclarationsAreRefused) {
    // In the first body each entity repeats the previous one ten times, so &d; would expand to
    // 10,000 characters. The last body lacks a name that its declaration would supply; the
    // expected text shows that the declaration is refused before attributes are checked.
    const std::string bodies[] = {
        R"(<?xml version="1.0"?><!DOCTYPE ipc [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;">)"
        R"(<!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;">]>)"
        R"(<ipc name="&d;" error="" type="event"/>)",
        R"(<!DOCTYPE ipc SYSTEM "file:///etc/passwd"><ipc name="a" error="" type="event"/>)",
        R"(<!DOCTYPE ipc [<!ENTITY x SYSTEM "file:///etc/hostname">]><ipc name="&x;" error="" type="event"/>)",
        R"(<!DOCTYPE ipc [<!ATTLIST ipc name CDATA "dflt">]><ipc error="" type="event"/>)",
    };
    for (const std::string& b : bodies) {
        EXPECT_EQ(parse_error(b),
                  "Response: Bad string to parse (document type declaration not allowed)")
            << b;
    }
}

std::string nested(const std::string& name, int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
        open += "<" + name + ">";
        close += "</" + name + ">";
    }
    return root(open + R"(<int value="1"/>)" + close);
}

std::string nested_arrays(int depth) {
    return nested("array", depth);
}

TEST(Wire, NestingDepthIsBoundedOnBothSides) {
    Response ok;
    // The limit counts containers: kMaxValueDepth arrays are accepted although an int sits inside
    // the innermost one and the ipc element surrounds them.
    ASSERT_NO_THROW(ok.from_string(nested_arrays(ipc::kMaxValueDepth)));
    EXPECT_NO_THROW(body_of(ok));
    EXPECT_EQ(parse_error(nested_arrays(ipc::kMaxValueDepth + 1)),
              "Response: Bad string to parse (values nested too deep)");
    EXPECT_EQ(parse_error(nested_arrays(100000)),
              "Response: Bad string to parse (values nested too deep)");
    // Elements named w create no values, so the limit on values never applies to them. A separate
    // limit on open elements has to stop this input.
    EXPECT_EQ(parse_error(nested("w", 100000)),
              "Response: Bad string to parse (elements nested too deep)");

    Response deep = ok;
    // Walks down to the innermost array, recognised by its first element being the int. The array
    // inserted beside that int is one level too deep, so the writer must throw although the parser
    // never saw this tree.
    Value* cur = &deep.values[0];
    while (cur->is_type(Value::VT_ARRAY) && (*cur)[0].is_type(Value::VT_ARRAY)) cur = &(*cur)[0];
    cur->insert(make_array());
    EXPECT_THROW(body_of(deep), ipc::Exception);
}

TEST(Wire, OperatorIndexChecksRangeAndCreditsStartAsNobody) {
    Response r(Response::RT_EVENT, "n", "");
    r.values.push_back(Value(1));
    EXPECT_EQ(static_cast<int>(r[0]), 1);
    const Response& cr = r;
    try {
        cr[1];
        ADD_FAILURE();
    } catch (const ipc::Exception& e) {
        EXPECT_STREQ(e.what(), "Response::operator[] out of range");
    }
    EXPECT_EQ(r.credits.uid, -1);
    EXPECT_EQ(r.credits.gid, -1);
    EXPECT_EQ(r.credits.pid, -1);
    EXPECT_EQ(r.credits.text, "");
}

TEST(Wire, FromStringAppendsToExistingValues) {
    Response r(Response::RT_EVENT, "x", "");
    r.values.push_back(Value(1));
    // Parsing into a used Response overwrites the type but keeps the earlier values in front of
    // the new ones.
    r.from_string(root(R"(<int value="2"/>)", "request"));
    EXPECT_TRUE(r.is_request());
    EXPECT_EQ(r.values, (std::vector<Value>{Value(1), Value(2)}));
}

// Builds a locale whose decimal point is a comma; empty when none can be had.
std::string comma_locale(const std::filesystem::path& dir) {
    // setlocale is more than a probe: on success the locale stays active, and the caller relies on
    // that.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) return name;
    }
    const std::string target = (dir / "de_DE.UTF-8").string();
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + target + "' >/dev/null 2>&1";
    // Only a failure to start the command is caught here. If localedef itself fails, the setlocale
    // call below returns null and the result is empty.
    if (std::system(cmd.c_str()) == -1) return "";
    ::setenv("LOCPATH", dir.c_str(), 1);
    // glibc searches the LOCPATH directory for a subdirectory with the locale's name, which is why
    // the target above is called de_DE.UTF-8.
    if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) return "de_DE.UTF-8";
    return "";
}

TEST(Wire, DoublesUseThePointWhateverTheProcessLocale) {
    ipc::initialize_library();  // sets the locale from the environment first
    const qivtest::TempDir dir("ipc-locale");
    const std::string name = comma_locale(dir.path());
    if (name.empty()) {
        GTEST_SKIP() << "no locale with a decimal comma available";
    }
    char buf[16];
    // Proves that the C library really prints a comma now; otherwise the checks below could pass
    // without testing anything.
    std::snprintf(buf, sizeof buf, "%.1f", 0.5);
    EXPECT_STREQ(buf, "0,5");

    Response r(Response::RT_EVENT, "n", "");
    r.values.push_back(Value(1234.5));
    const std::string body = body_of(r);
    EXPECT_NE(body.find(R"(<double value="1234.5"/>)"), std::string::npos) << body;
    EXPECT_EQ(Response(body).values, r.values);
    EXPECT_NE(parse_error(root(R"(<double value="0,5"/>)")), "(parsed)");

    // The locale belongs to the whole process, so later tests would inherit the comma.
    std::setlocale(LC_NUMERIC, "C");
}

TEST(Wire, WritingAndParsingFromSeveralThreadsAtOnce) {
    Response r(Response::RT_EVENT, "threads", "");
    Value st = make_struct();
    st.insert(Value("some text"), "s");
    st.insert(Value(ipc::Binary("0123456789", 10)), "b");
    r.values = {st, Value(42)};
    std::vector<std::thread> threads;
    // Sized before the threads start and not resized afterwards. Each thread increments only its
    // own int, so no lock is needed, and the counts are read after all joins. The Response r is
    // shared by the four threads and only read.
    std::vector<int> good(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                std::string frame;
                ipc::response_to_protocol(r, frame);
                if (Response(frame.substr(10)).values == r.values) ++good[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(good, std::vector<int>(4, 200));
}

}  // namespace
