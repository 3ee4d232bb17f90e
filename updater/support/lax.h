// LAX: the pull parser of the updater's own XML files (index files, the XML
// configuration file, the sites file). It reads in place from a buffer that
// the caller holds whole and delivers one start tag at a time; the caller
// takes its attributes, descends by asking for the next element again, and
// closes it with its end tag. No tree, no namespaces, no DTD, no text:
// everything the updater reads lives in attributes; text, CDATA sections,
// comments and processing instructions are skipped. Syntax errors are thrown
// as LAX::XmlException.
//
// An Xml object is one reading position and is used from one thread; the
// buffer is not owned and must outlive every Element taken from it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace LAX {

// Error codes and their texts: 0 "XML:OK", -1 "XML:invalid syntax", -2
// "XML:invalid entity", -3 "XML:element expected", -4 "XML:invalid tag
// name", -5 "XML:ending tag not found", -6 "XML:invalid ending tag", any
// other "XML:unknown error".
const char* errorText(int code);

class XmlException : public std::exception {
public:
    explicit XmlException(const char* text) : text_(text) {}
    const char* what() const noexcept override { return text_; }

private:
    const char* text_;
};

// Throws XmlException with the text of `code`.
[[noreturn]] void raiseError(int code);

// (name, value) pairs in document order, duplicates kept, references decoded.
using AttributeList = std::vector<std::pair<std::string, std::string>>;

// One start tag inside the buffer. All fields zero: the empty state.
struct Element {
    const char* start = nullptr;   // the tag's "<"
    const char* tagEnd = nullptr;  // just past the tag's ">"
    const char* name = nullptr;    // first byte of the element name
    int32_t nameLength = 0;

    // No content and no end tag: empty, or "/" just before the closing ">".
    bool isSelfClosed() const;
    // Clears `list` and fills it from the bytes between the name and the
    // closing ">"; returns 0, throws -1 on any attribute syntax error (a
    // value holding ">" included, as the tag ends at its first ">").
    int readAttributes(AttributeList& list) const;
};

// The value of the first attribute named `name` (exact bytes), valid as long
// as the list; `defaultValue` itself when there is none.
const char* attributeValue(const AttributeList& list, const char* name, const char* defaultValue);

// Token kinds at the reading position.
enum TokenKind {
    kEndOfInput = 1,
    kText = 2,
    kStartTag = 3,
    kEndTag = 4,
    kComment = 5,
    kCData = 6,
    kProcessingInstruction = 7,
    kOtherMarkup = 8,
};

// Flags of Xml::readElement.
enum ReadFlags {
    kRequired = 1,      // no start tag next: throw -3 instead of returning 1
    kWholeElement = 2,  // also skip the content and read the end tag
    kExpectName = 8,    // the name must equal the expected one (else throw -4)
};

// Deepest nesting of unread content that readEndTag skips; deeper content
// throws -1 (instead of exhausting the stack).
constexpr int kMaxSkipDepth = 256;

class Xml {
public:
    Xml() = default;
    Xml(const char* begin, const char* stop) : cur(begin), end(stop) {}

    // Moves to the next start tag at this level (over spaces, comments and
    // processing instructions) and reads it into `element`: 0 when one was
    // read, 1 when the next token is something else (end of input, an end
    // tag, text other than spaces, CDATA, other markup), which stays unread.
    // With kWholeElement returns what readEndTag returns. Throws on syntax
    // errors.
    int readElement(Element& element, int flags, const char* expectedName);
    // Skips what is left of the element's content (children included) and
    // reads its end tag: 0, or -3 when the input ends first; throws -5 when
    // the end tag's name differs. 0 at once for a self-closed element.
    int readEndTag(const Element& element);

    // The steps the two above are made of.
    void skipSpaces();
    int tokenKind() const;
    void readName(const char*& name, int32_t& length);
    void readClosingTag(const char*& name, int32_t& length);
    int readContent(const Element& element, int32_t* length);
    void skipToken(int kind);
    void skipMarkup(int kind);
    int skipSpecial(int kind);
    void skipPast(const char* text, int32_t* length);

    const char* cur = nullptr;  // next byte to read
    const char* end = nullptr;  // one past the last byte

private:
    int skipDepth_ = 0;
};

// Length of `text` when the input at `position` (below `end`) begins with
// it, else 0; never reads at or past `end`.
int matchPrefix(const char* position, const char* end, const char* text);
// Appends (name, value), both decoded with decodeEntities.
void appendAttribute(AttributeList& list, const char* name, int32_t nameLength, const char* value,
                     int32_t valueLength);
// Decodes "&lt;", "&gt;", "&amp;", "&apos;", "&quot;" and numeric references
// of `length` bytes (-1: up to the zero byte) into `out`. Returns 1, or 0
// when an unknown or malformed reference was met (kept as written). A
// reference to 0 or above 0x10FFFF stays as written; one above 0xFFFF
// becomes nothing.
int decodeEntities(const char* text, int32_t length, std::string& out);
// UTF-8 of a code point into out[0..2]: 1, 2 or 3 bytes; 0 above 0xFFFF.
int encodeUtf8(uint32_t codePoint, char out[3]);

}  // namespace LAX
