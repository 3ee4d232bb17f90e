// The LAX pull parser on small documents, walked as its callers walk them,
// and its steps one by one where a document alone cannot show them.
#include "support/lax.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Walks every element as the callers do (readElement with flags 0, the
// attributes, the children, readEndTag) into a line like A(x=1){B()}; an
// exception ends the line with "throw: " and its text, a non-zero result of
// readEndTag with "end: " and the code; a stop before the end of the input
// with "stop@" and the offset.
void walkLevel(LAX::Xml& xml, std::string& out, int depth) {
    // Every level of the recursion has its own element, because readEndTag below needs the
    // parent's data after the children have been read.
    LAX::Element e;
    // With flags 0 a token that starts no element, such as an end tag, text or the end of input,
    // ends the level with a non-zero result. Broken syntax throws instead and leaves all levels at
    // once.
    while (xml.readElement(e, 0, nullptr) == 0) {
        // The name is taken by its length, so nothing here relies on a terminator after it.
        out += std::string(e.name, static_cast<size_t>(e.nameLength)) + "(";
        LAX::AttributeList attributes;
        // The opening bracket is already in the trace, so an exception from here shows as "A(
        // throw: ...", while one from readElement shows no name at all.
        e.readAttributes(attributes);
        for (size_t i = 0; i < attributes.size(); ++i)
            out += (i ? "," : "") + attributes[i].first + "=" + attributes[i].second;
        out += ")";
        // Braces mark an element with separate tags: "<A/>" gives "A()" and "<A></A>" gives
        // "A(){}". Below the depth limit children are not walked, and readEndTag has to skip them.
        if (!e.isSelfClosed() && depth < 16) {
            out += "{";
            walkLevel(xml, out, depth + 1);
            out += "}";
        }
        // This also skips whatever the walk left unread. A failure ends only this level, so the
        // parent still tries its own end tag: "<A><B>" gives "A(){B(){} end: -3} end: -3".
        const int result = xml.readEndTag(e);
        if (result != 0) {
            out += " end: " + std::to_string(result);
            return;
        }
    }
}

std::string walk(const std::string& doc) {
    // The parser works on pointers into the text, so doc must stay alive and unchanged during the
    // walk.
    LAX::Xml xml(doc.data(), doc.data() + doc.size());
    std::string out;
    try {
        walkLevel(xml, out, 0);
        // Reached only when nothing was thrown. "<!DOCTYPE a><A/>" leaves the cursor on its first
        // byte and gives " stop@0".
        if (xml.cur != xml.end) out += " stop@" + std::to_string(xml.cur - doc.data());
    } catch (const LAX::XmlException& e) {
        out += std::string(" throw: ") + e.what();
    }
    return out;
}

// In the entity cases a reference that cannot be resolved stays as written, like "&bogus;" or
// "&#0;". A valid code point above 0xFFFF is dropped, so "&#x1F600;|" leaves only "|".
TEST(Lax, DocumentsWalkedAsTheCallersDo) {
    struct Case {
        std::string doc;
        std::string trace;
    } cases[] = {
        {"<?xml version=\"1.0\"?>\n<!-- list -->\n<A x='1'/>", "A(x=1)"},
        {"<A x=\"1\"y=\"2\"/>", "A( throw: XML:invalid syntax"},
        {"<A  x = \"1\"\ty= '2' />", "A(x=1,y=2)"},
        {"<A x=\"1\" >\n</A >", "A(x=1){}"},
        {"<A v=\"&lt;&#x41;&#66;&amp;&bogus;\"/>", "A(v=<AB&&bogus;)"},
        {"<A v='&#x1F600;|&#0;|&a;|&#x10FFFF;|&#x110000;|&#x;'/>",
         "A(v=|&#0;|&a;||&#x110000;|&#x;)"},
        {"<A v='&#233;&#x20AC;'/>", "A(v=\xC3\xA9\xE2\x82\xAC)"},
        {"<A v=\"a>b\"/>", "A( throw: XML:invalid syntax"},
        {"<A v=a/>", "A( throw: XML:invalid syntax"},
        {"<A v='a/>", "A( throw: XML:invalid syntax"},
        {"<A =\"1\"/>", "A( throw: XML:invalid syntax"},
        {"<A>\n  <B k='v'/>\n  <C><D/></C>\n</A>\n", "A(){B(k=v)C(){D()}}"},
        {"<A></B>", "A(){} throw: XML:ending tag not found"},
        {"<A>", "A(){} end: -3"},
        {"<A><B>", "A(){B(){} end: -3} end: -3"},
        // Text or CDATA before a child stops the walk of that level; closing
        // the parent skips that child and every later one.
        {"<A>text<B/><C/></A>", "A(){}"},
        {"<A><![CDATA[<x>]]><B/></A>", "A(){}"},
        {"<A><B/>text<C/></A>", "A(){B()}"},
        // A document type declaration stops the walk at the top; inside
        // skipped content it is an error.
        {"<!DOCTYPE a><A/>", " stop@0"},
        {"<A>x<!DOCTYPE a></A>", "A(){} throw: XML:invalid entity"},
        {"<A>x< B/></A>", "A(){} throw: XML:invalid entity"},
        {"<\xC4/>", " throw: XML:invalid syntax"},
        {"<A\xC4/>", "A\xC4()"},
        // A comment ends at the first ">" after its first "--".
        {"<!-- a -- b > <A/>", "A()"},
        {"<!-- open", " throw: XML:invalid syntax"},
        {"<A", " throw: XML:ending tag not found"},
        {"<A>x</A", "A(){} throw: XML:invalid syntax"},
        {"<A>x<", "A(){} throw: XML:invalid entity"},
        {"<", " stop@0"},
        {"", ""},
        {"  \n ", ""},
        {"<A/><B/>", "A()B()"},
    };
    for (const auto& c : cases) EXPECT_EQ(walk(c.doc), c.trace) << c.doc;
}

TEST(Lax, WholeElementSkippedByItsEndTag) {
    // The content mixes an element, text, CDATA, a comment and a processing instruction. The
    // "<no>" and "<c>" inside must not count as open tags, or the search for "</A>" would go
    // wrong.
    const std::string doc = "<A><B/>some text<![CDATA[ <no> ]]><!-- <c> --><?pi x?></A><Z/>";
    LAX::Xml xml(doc.data(), doc.data() + doc.size());
    LAX::Element a;
    ASSERT_EQ(xml.readElement(a, 0, nullptr), 0);
    // No child was read before this call, so it has to find the matching end tag by itself.
    EXPECT_EQ(xml.readEndTag(a), 0);
    // The cursor can be read as a C string because the buffer of a std::string ends with a zero
    // byte.
    EXPECT_EQ(std::string(xml.cur), "<Z/>");

    // The same with the content's length and through kWholeElement.
    LAX::Xml again(doc.data(), doc.data() + doc.size());
    ASSERT_EQ(again.readElement(a, 0, nullptr), 0);
    // Starts at a value no content can have, so a length that is never written shows up.
    int32_t length = -1;
    EXPECT_EQ(again.readContent(a, &length), 0);
    // "</A>" begins at offset 54 and the start tag "<A>" takes 3 bytes, which makes 51 bytes of
    // content.
    EXPECT_EQ(length, static_cast<int32_t>(doc.find("</A>") - 3));
    LAX::Xml whole(doc.data(), doc.data() + doc.size());
    // One call consumes start tag, content and end tag, so no readEndTag follows.
    EXPECT_EQ(whole.readElement(a, LAX::kWholeElement, nullptr), 0);
    EXPECT_EQ(std::string(whole.cur), "<Z/>");
}

TEST(Lax, Flags) {
    const std::string doc = " text <A/>";
    LAX::Xml xml(doc.data(), doc.data() + doc.size());
    LAX::Element e;
    EXPECT_EQ(xml.readElement(e, 0, nullptr), 1);
    EXPECT_EQ(xml.cur, doc.data() + 1);  // the spaces before the token are consumed
    // A null start lets a caller tell that the element was not filled.
    EXPECT_EQ(e.start, nullptr);
    try {
        // The cursor still stands on the text, so the same token that gave 1 above now raises an
        // error.
        xml.readElement(e, LAX::kRequired, nullptr);
        FAIL() << "no exception";
    } catch (const LAX::XmlException& ex) {
        EXPECT_STREQ(ex.what(), "XML:element expected");
    }

    const std::string named = "<Ab/><Abc/>";
    LAX::Xml n(named.data(), named.data() + named.size());
    // A self-closed element needs no readEndTag: the next readElement goes straight on to
    // "<Abc/>".
    EXPECT_EQ(n.readElement(e, LAX::kExpectName, "Ab"), 0);
    try {
        // "Abc" begins with "Ab", so this fails only when the whole name is compared and not just
        // a prefix.
        n.readElement(e, LAX::kExpectName, "Ab");
        FAIL() << "no exception";
    } catch (const LAX::XmlException& ex) {
        EXPECT_STREQ(ex.what(), "XML:invalid tag name");
    }
}

TEST(Lax, AttributeValueAndErrorTexts) {
    const std::string doc = "<A k='first' k='second' e=''/>";
    LAX::Xml xml(doc.data(), doc.data() + doc.size());
    LAX::Element e;
    ASSERT_EQ(xml.readElement(e, 0, nullptr), 0);
    // The old entry must be gone afterwards: three attributes give a size of 3, not 4.
    LAX::AttributeList list{{"stale", "x"}};
    EXPECT_EQ(e.readAttributes(list), 0);
    ASSERT_EQ(list.size(), 3u);
    // Duplicate attributes are all kept in the list, and the search returns the first.
    EXPECT_STREQ(LAX::attributeValue(list, "k", nullptr), "first");
    // An empty value counts as found, so the fallback is not used.
    EXPECT_STREQ(LAX::attributeValue(list, "e", nullptr), "");
    const char* fallback = "none";
    // Names are compared with their case. The pointers are compared here, so it must be the
    // fallback itself that comes back.
    EXPECT_EQ(LAX::attributeValue(list, "K", fallback), fallback);

    struct Code {
        int code;
        const char* text;
    } codes[] = {{0, "XML:OK"},
                 {-1, "XML:invalid syntax"},
                 {-2, "XML:invalid entity"},
                 {-3, "XML:element expected"},
                 {-4, "XML:invalid tag name"},
                 {-5, "XML:ending tag not found"},
                 {-6, "XML:invalid ending tag"},
                 {-7, "XML:unknown error"},
                 {1, "XML:unknown error"}};
    for (const auto& c : codes) {
        EXPECT_STREQ(LAX::errorText(c.code), c.text);
        try {
            LAX::raiseError(c.code);
        } catch (const std::exception& ex) {
            EXPECT_STREQ(ex.what(), c.text);
        }
    }
}

TEST(Lax, DecodeEntitiesResult) {
    struct Case {
        std::string in;
        std::string out;
        // The result does not tell whether anything was replaced: "&a;&;" comes back unchanged
        // with 1, while "&abcde;" comes back unchanged with 0.
        int result;
    } cases[] = {
        {"a&lt;b&gt;c&quot;&apos;", "a<b>c\"'", 1},
        {"&ab;&abc;&abcd;", "&ab;&abc;&abcd;", 1},
        {"&abcde;", "&abcde;", 0},
        {"&a;&;", "&a;&;", 1},
        {"&#12a;", "&#12a;", 0},
        {"&#X41;", "&#X41;", 0},
        {"&#99999999999999999999;x", "&#99999999999999999999;x", 0},
        {"&#xFFFFFFFFF41;", "&#xFFFFFFFFF41;", 0},
        {"&#1114111;", "", 1},
        {"&#1114112;", "&#1114112;", 0},
        {"&amp;lt;", "&lt;", 1},
        {"& x", "& x", 1},
        {"&#65", "&#65", 1},
    };
    for (const auto& c : cases) {
        std::string out;
        // A length of -1 takes the text up to its terminating zero.
        EXPECT_EQ(LAX::decodeEntities(c.in.c_str(), -1, out), c.result) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
    std::string out;
    LAX::decodeEntities("&lt;&gt;", 4, out);  // only the first reference is inside the length
    EXPECT_EQ(out, "<");
}

std::string nested(int levels) {
    std::string doc;
    for (int i = 0; i < levels; ++i) doc += "<a>";
    for (int i = 0; i < levels; ++i) doc += "</a>";
    return doc;
}

TEST(Lax, SkippedContentHasABoundedDepth) {
    // The element already read counts as one level, so a document of exactly kMaxSkipDepth levels
    // is still skipped and one more is refused.
    for (int levels : {LAX::kMaxSkipDepth, LAX::kMaxSkipDepth + 1, 100000}) {
        const std::string doc = nested(levels);
        LAX::Xml xml(doc.data(), doc.data() + doc.size());
        LAX::Element root;
        ASSERT_EQ(xml.readElement(root, 0, nullptr), 0);
        if (levels <= LAX::kMaxSkipDepth) {
            EXPECT_EQ(xml.readEndTag(root), 0);
            EXPECT_EQ(xml.cur, xml.end);
            continue;
        }
        try {
            xml.readEndTag(root);
            ADD_FAILURE() << levels << " levels skipped";
        } catch (const LAX::XmlException& e) {
            EXPECT_STREQ(e.what(), "XML:invalid syntax");
        }
        // The same parser still skips a shallow element afterwards.
        const std::string shallow = "<b><c/></b>";
        // Both pointers are moved to a new text. Skipping it works only if the exception left no
        // depth behind in the parser.
        xml.cur = shallow.data();
        xml.end = shallow.data() + shallow.size();
        ASSERT_EQ(xml.readElement(root, 0, nullptr), 0);
        EXPECT_EQ(xml.readEndTag(root), 0);
    }
}

TEST(Lax, Steps) {
    const std::string text = "ab--cd-->x";
    LAX::Xml xml(text.data(), text.data() + text.size());
    int32_t length = 0;
    xml.skipPast("-->", &length);
    // The "--" before "cd" is not a match. The six bytes "ab--cd" are counted, without the "-->".
    EXPECT_EQ(length, 6);
    EXPECT_EQ(*xml.cur, 'x');
    xml.cur = text.data();
    xml.skipPast("c", &length);
    EXPECT_EQ(length, 5);  // a one-byte text counts itself
    // A match returns the length of the prefix. The next call has the same text but room for one
    // byte only, and gives 0.
    EXPECT_EQ(LAX::matchPrefix(text.data(), text.data() + 2, "ab"), 2);
    EXPECT_EQ(LAX::matchPrefix(text.data(), text.data() + 1, "ab"), 0);
    EXPECT_EQ(LAX::matchPrefix(text.data() + 1, text.data() + 2, "ab"), 0);

    // Three bytes are enough because 0x10000 and above encode to nothing and return 0.
    char utf8[3];
    EXPECT_EQ(LAX::encodeUtf8(0x7F, utf8), 1);
    EXPECT_EQ(LAX::encodeUtf8(0x80, utf8), 2);
    EXPECT_EQ(LAX::encodeUtf8(0x7FF, utf8), 2);
    EXPECT_EQ(LAX::encodeUtf8(0x800, utf8), 3);
    EXPECT_EQ(LAX::encodeUtf8(0xFFFF, utf8), 3);
    EXPECT_EQ(LAX::encodeUtf8(0x10000, utf8), 0);

    const std::string kinds[] = {"",         "x",         "<",     "</a>", "<a>",
                                 "<!-- -->", "<![CDATA[", "<?x?>", "<!x",  "<1"};
    // Goes index by index with kinds, so both arrays must grow together. A "<" that begins no
    // known token gives 8, also when a digit follows.
    const int expected[] = {1, 2, 8, 4, 3, 5, 6, 7, 8, 8};
    for (size_t i = 0; i < std::size(kinds); ++i) {
        LAX::Xml k(kinds[i].data(), kinds[i].data() + kinds[i].size());
        EXPECT_EQ(k.tokenKind(), expected[i]) << kinds[i];
    }
}

}  // namespace
