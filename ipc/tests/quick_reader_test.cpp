// The library's own body reader against the XML library: for every body of
// the tables, the parse that peers get (quick reader first) must end exactly
// as the XML library's parse alone (the same message, or the same error with
// the same partly filled message), and the quick reader must take the plain
// bodies that peers write.
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/response.h"
#include "ipc/value_printer.h"
#include "ipc/xml_codec.h"
#include "ipc/xml_support.h"

namespace {

using ipc::Response;
using ipc::Value;

const std::string kDecl = R"(<?xml version="1.0" encoding="UTF-16" standalone="no" ?>)";

std::string root(const std::string& inner, const std::string& type = "event") {
    return R"(<ipc error="" name="n" type=")" + type + R"(">)" + inner + "</ipc>";
}

std::string nested(const std::string& open, const std::string& close, int depth,
                   const std::string& middle = "") {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += middle;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
}

struct Outcome {
    std::string error;  // the exception's type and text; empty when parsed
    Response message;
};

// A message that is not what a parse makes, so that a parse that leaves it
// alone shows.
Response fresh() {
    Response m(Response::RT_ANSWER, "before", "before");
    m.values.push_back(Value("kept"));
    return m;
}

Outcome by_xml_library(const std::string& body, bool any_kind) {
    Outcome o{"", fresh()};
    std::lock_guard<std::mutex> lock(ipc::GLOB_RSP_MTX_);
    ipc::initialize_library();
    try {
        ipc::detail::parse_body_xml_library(body.data(), body.size(), o.message, any_kind);
    } catch (const std::exception& e) {
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return o;
}

Outcome by_peers_parse(const std::string& body, bool any_kind) {
    Outcome o{"", fresh()};
    try {
        o.message.parse(body.data(), body.size(), any_kind);
    } catch (const std::exception& e) {
        o.error = std::string(typeid(e).name()) + ": " + e.what();
    }
    return o;
}

bool quick_takes(const std::string& body, bool any_kind = false) {
    Response m = fresh();
    const Response before = m;
    const bool taken = ipc::detail::parse_body_quick(body.data(), body.size(), m, any_kind);
    if (!taken) {
        EXPECT_EQ(m.name, before.name);
        EXPECT_EQ(m.values, before.values);
    }
    return taken;
}

std::string shown(const Response& m) {
    std::ostringstream os;
    os << m.type << " '" << m.name << "' '" << m.error << "'\n";
    for (const Value& v : m.values) os << v << "\n";
    return os.str();
}

void expect_same(const std::string& body, bool any_kind = false) {
    const Outcome a = by_xml_library(body, any_kind);
    const Outcome b = by_peers_parse(body, any_kind);
    EXPECT_EQ(a.error, b.error) << "body: " << body;
    EXPECT_EQ(a.message.type, b.message.type) << "body: " << body;
    EXPECT_EQ(a.message.name, b.message.name) << "body: " << body;
    EXPECT_EQ(a.message.error, b.message.error) << "body: " << body;
    EXPECT_EQ(a.message.values, b.message.values) << "body: " << body << "\nlibrary:\n"
                                                  << shown(a.message) << "quick:\n"
                                                  << shown(b.message);
}

Response rich_message() {
    Response r(Response::RT_ANSWER, "name \xc3\xa9 \xf0\x9f\x98\x80", "error & <text> \"q\"");
    Value s{ipc::TypeTrait<Value::Struct>()};
    s.insert(Value(true), "b");
    s.insert(Value(std::numeric_limits<int>::min()), "i");
    s.insert(Value(std::numeric_limits<long>::max()), "t");
    s.insert(Value(std::numeric_limits<long long>::min()), "l");
    s.insert(Value(-2.5e-300), "d");
    s.insert(Value("tab\tline\ncr\r<&>'\"\xe2\x82\xac"), "s \xc3\xa9");
    s.insert(Value(ipc::Binary("\0\1\2\3\4", 5)), "bin");
    s.insert(Value(ipc::Binary()), "empty bin");
    s.insert(Value(ipc::TypeTrait<Value::Array>()), "empty array");
    Value a{ipc::TypeTrait<Value::Array>()};
    a.insert(s);
    a.insert(Value(""));
    r.values = {Value(false), s, a, Value(ipc::TypeTrait<Value::Struct>())};
    return r;
}

std::string rich_body() {
    std::string body;
    rich_message().to_string(body);
    return body;
}

// Bodies the quick reader takes: it must give what the XML library gives.
TEST(QuickReader, TakesPlainBodiesAndGivesWhatTheXmlLibraryGives) {
    const std::string taken[] = {
        rich_body(),
        kDecl + R"(<ipc error="" name="stop" type="request"/>)",
        R"(<ipc error="" name="n" type="event"/>)",
        R"(<?xml version="1.0"?><ipc error="" name="n" type="event"/>)",
        R"(<?xml version='1.0' encoding='UTF-8' standalone='yes'?>)" + root(""),
        "<?xml version = \"1.0\"\n encoding=\"utf-16\"?>\n" + root("") + "\n\r\t ",
        // Attributes in any order and quoting, blanks around '='.
        R"(<ipc type = 'answer'  name="a'b" error='x"y'  ><int  value = "7" /></ipc >)",
        // References, and white space in attribute values.
        root(R"(<string value="&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x9;&#xA;&#xD;&#x10FFFF;"/>)"),
        root("<string value=\"a\tb\nc  d\"/>"),
        root(R"(<string value="&#0000065;&#x00004a;"/>)"),
        // UTF-8 of two, three and four bytes, and U+FFFD written out.
        root("<string value=\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbd\xc2\xa0\"/>"),
        // Unknown elements are transparent, their attributes ignored.
        root(R"(<wrap a="1"><int value="1"/><x/></wrap><array><w><int value="2"/></w></array>)"),
        // Text between elements (but in a binary element) is ignored.
        root("\n  <int value=\"1\"/> text &amp; &#x20AC; \xe2\x82\xac\r\n<bool value=\"1\"/>"),
        // A binary element's text: white space, references, padding.
        root("<binary>\n YW Jj\tZA==\n</binary><binary/><binary></binary>"),
        root("<binary>&#89;WJj</binary>"),
        // Items: two values under one name (the last stays), none at all.
        root(R"(<struct><item name="k"><int value="1"/><int value="2"/></item>)"
             R"(<item name="e"/><item name=""></item></struct>)"),
        // Scalars at their bounds; bools other than "1" are false.
        root(R"(<int value="-2147483648"/><int value="+2147483647"/><int64 value="-0"/>)"
             R"(<timet value="9223372036854775807"/><double value="1e308"/>)"
             R"(<double value=".5"/><double value="-5."/><double value="+1E-5"/>)"
             R"(<bool value="yes"/><bool value=""/><bool value="10"/>)"),
        // As deep as values may nest, and elements in unknown wrappers.
        root(nested("<array>", "</array>", ipc::kMaxValueDepth)),
        root(nested("<w>", "</w>", 2 * ipc::kMaxValueDepth + 30, "<int value=\"1\"/>")),
        // 16 attributes.
        root(
            R"(<int a="" b="" c="" d="" e="" f="" g="" h="" i="" j="" k="" l="" m="" n="" o="" value="3"/>)"),
    };
    for (const std::string& body : taken) {
        EXPECT_TRUE(quick_takes(body)) << body;
        expect_same(body);
    }
    // A type of any name is a request where any kind is taken.
    const std::string odd_type = R"(<ipc error="" name="n" type="other"/>)";
    EXPECT_TRUE(quick_takes(odd_type, true));
    expect_same(odd_type, true);
    expect_same(odd_type, false);
}

// Bodies the quick reader leaves to the XML library: malformed, hostile or
// merely unusual. Both paths must end alike.
TEST(QuickReader, LeavesEverythingElseToTheXmlLibraryWithTheSameOutcome) {
    const std::string left[] = {
        // Empty, blank, not XML, truncated.
        "",
        "  \n",
        "hello",
        "<",
        "<ipc",
        R"(<ipc error="" name="n" type="event">)",
        R"(<ipc error="" name="n" type="event"><int value="1"/>)",
        root("<array><int value=\"1\"/>"),
        // Document types, entities, comments, processing instructions, CDATA.
        R"(<!DOCTYPE ipc [<!ENTITY e "x">]><ipc error="" name="&e;" type="event"/>)",
        R"(<!DOCTYPE ipc SYSTEM "file:///etc/passwd"><ipc error="" name="n" type="event"/>)",
        root(R"(<string value="&e;"/>)"),
        root(R"(<string value="&amp"/>)"),
        root("<!-- note --><int value=\"1\"/>"),
        "<!-- note -->" + root(""),
        root("") + "<!-- note -->",
        root("<?pi data?><int value=\"1\"/>"),
        "<?xml-stylesheet href=\"x\"?>" + root(""),
        root("<binary><![CDATA[YWJj]]></binary>"),
        root("<![CDATA[text]]><int value=\"1\"/>"),
        root("text ]]> more"),
        // The declaration: not first, other versions and encodings, bad forms.
        " " + kDecl + root(""),
        "\xef\xbb\xbf" + kDecl + root(""),
        R"(<?xml version="1.1"?>)" + root(""),
        R"(<?xml version="2.0"?>)" + root(""),
        R"(<?xml encoding="UTF-8"?>)" + root(""),
        R"(<?xml version="1.0" encoding="ISO-8859-1"?>)" + root(""),
        R"(<?xml version="1.0" encoding="EBCDIC-XX"?>)" + root(""),
        R"(<?xml version="1.0" standalone="maybe"?>)" + root(""),
        R"(<?xml version="1.0" standalone="no" encoding="UTF-8"?>)" + root(""),
        R"(<?xml version="1.0"encoding="UTF-8"?>)" + root(""),
        R"(<?xml version="1.0" ?><?xml version="1.0" ?>)" + root(""),
        // Character references out of range or of characters XML refuses.
        root(R"(<string value="&#0;"/>)"),
        root(R"(<string value="&#x1;"/>)"),
        root(R"(<string value="&#xD800;"/>)"),
        root(R"(<string value="&#xFFFE;"/>)"),
        root(R"(<string value="&#x110000;"/>)"),
        root(R"(<string value="&#99999999999999999999;"/>)"),
        root(R"(<string value="&#X41;"/>)"),
        root(R"(<string value="&#;"/>)"),
        root(R"(<string value="&#x;"/>)"),
        root(R"(<string value="&#x85;&#x7F;&#x9F;"/>)"),
        // Bytes that are not UTF-8, and characters XML refuses, written out.
        root("<string value=\"\x80\"/>"),
        root("<string value=\"\xc0\xaf\"/>"),
        root("<string value=\"\xe2\x82\"/>"),
        root("<string value=\"\xed\xa0\x80\"/>"),
        root("<string value=\"\xf5\x80\x80\x80\"/>"),
        root("<string value=\"\xf4\x90\x80\x80\"/>"),
        root("<string value=\"\xef\xbf\xbe\"/>"),
        root("<string value=\"\xc2\x85\"/>"),
        root("<string value=\"\x7f\"/>"),
        root("<string value=\"\x01\"/>"),
        root(std::string("<string value=\"a") + '\0' + "b\"/>"),
        root("text \xff"),
        root("<binary>YW\xc3\xa9Jj</binary>"),
        root("<binary>YWJj\xf0\x9f\x98\x80</binary>"),
        // Line ends that the XML library folds.
        root("<string value=\"a\rb\"/>"),
        root("<string value=\"a\r\nb\"/>"),
        root("<binary>YW\r\nJj</binary>"),
        // Names outside ASCII or with a colon.
        root("<a:b><int value=\"1\"/></a:b>"),
        root("<\xc3\xa9l><int value=\"1\"/></\xc3\xa9l>"),
        root("<int xml:lang=\"en\" value=\"1\"/>"),
        // Malformed tags and attributes.
        root(R"(<int value="1" value="2"/>)"),
        root(R"(<int value=1/>)"),
        root(R"(<int value="1"a="2"/>)"),
        root(R"(<int value="1"/ >)"),
        root(R"(<int value="a<b"/>)"),
        root(R"(<int value="1">)"),
        root(R"(<int value="1"></bool>)"),
        root("< int value=\"1\"/>"),
        root("<1int value=\"1\"/>"),
        R"(<ipc error="" name="n" type="event"></ipc><ipc error="" name="n" type="event"/>)",
        root("") + "text",
        "text" + root(""),
        root("</x>"),
        // 17 attributes.
        root(
            R"(<int a="" b="" c="" d="" e="" f="" g="" h="" i="" j="" k="" l="" m="" n="" o="" p="" value="3"/>)"),
        // The protocol's own refusals.
        R"(<other error="" name="n" type="event"/>)",
        R"(<ipc name="n" type="event"/>)",
        R"(<ipc error="" type="event"/>)",
        R"(<ipc error="" name="n"/>)",
        R"(<ipc error="" name="n" type="other"/>)",
        root(R"(<item name="k"><int value="1"/></item>)"),
        root(R"(<struct><item name="a"><item name="b"/></item></struct>)"),
        root(R"(<array><item name="k"><int value="1"/></item></array>)"),
        root(R"(<int/>)"),
        root(R"(<struct><item><int value="1"/></item></struct>)"),
        root("<binary><int value=\"1\"/></binary>"),
        root("<binary>Y</binary>"),
        root("<binary>Y!</binary>"),
        root("<binary>&lt;</binary>"),
        // Numbers out of range or not whole.
        root(R"(<int value="2147483648"/>)"),
        root(R"(<int value="-2147483649"/>)"),
        root(R"(<int64 value="9223372036854775808"/>)"),
        root(R"(<timet value="99999999999999999999999999"/>)"),
        root(R"(<int value=" 5"/>)"),
        root(R"(<int value="5 "/>)"),
        root(R"(<int value="+-5"/>)"),
        root(R"(<int value="0x10"/>)"),
        root(R"(<int value=""/>)"),
        root(R"(<double value="1e309"/>)"),
        root(R"(<double value="nan"/>)"),
        root(R"(<double value="inf"/>)"),
        root(R"(<double value="1,5"/>)"),
        root(R"(<double value="1e"/>)"),
        // Past the depth bounds.
        root(nested("<array>", "</array>", ipc::kMaxValueDepth + 1)),
        root(nested("<w>", "</w>", 2 * ipc::kMaxValueDepth + 32)),
        root(nested("<w>", "</w>", 100000)),
        root(nested("<w>", "", 100000)),
    };
    for (const std::string& body : left) {
        EXPECT_FALSE(quick_takes(body)) << body;
        expect_same(body);
    }
}

// Every prefix of a rich body, and the body with one byte changed at every
// place to a byte that matters to XML.
TEST(QuickReader, TruncatedAndDamagedBodiesEndAsWithTheXmlLibrary) {
    const std::string body = rich_body();
    for (std::size_t n = 0; n < body.size(); ++n) expect_same(body.substr(0, n));
    const char bytes[] = {'<', '>', '&', '"', '\'', '/', '=', ' ', '\r', '\0', '\x80', '\xc3', 'x'};
    for (std::size_t at = 0; at < body.size(); ++at) {
        for (const char b : bytes) {
            std::string damaged = body;
            damaged[at] = b;
            expect_same(damaged);
        }
    }
}

}  // namespace
