/*
 * Reads XML in place with one cursor, cur, which its methods move only forward. tokenKind() peeks
 * at what stands there; readElement() consumes one start tag and leaves cur behind its ">", so the
 * next call reaches the first child; readEndTag() skips the rest through readContent(), which
 * calls readElement() again for each child. Attributes are parsed separately, by readAttributes()
 * from the pointers kept in the Element, and get their entities decoded there. Syntax errors are
 * thrown through raiseError() at the depth where they are found. Calls must nest like the tags: an
 * opened child is closed before its parent.
 */
#include "support/lax.h"

#include <cstring>

namespace LAX {

namespace {

// A set of byte values, one bit each.
struct ByteClass {
    uint64_t bits[4] = {0, 0, 0, 0};

    constexpr ByteClass& add(unsigned from, unsigned to) {
        // b >> 6 picks one of the four 64-bit words and b & 63 the bit in it: 'A' (65) is bit 1 of
        // word 1.
        for (unsigned b = from; b <= to; ++b) bits[b >> 6] |= uint64_t{1} << (b & 63);
        return *this;
    }
    constexpr ByteClass& add(unsigned b) { return add(b, b); }
    constexpr bool has(char c) const {
        // char may be signed, and a byte such as 0xC0 would then index below the array.
        const auto b = static_cast<unsigned char>(c);
        return (bits[b >> 6] >> (b & 63)) & 1;
    }
};

constexpr ByteClass nameStartBytes() {
    return ByteClass{}.add(':').add('A', 'Z').add('_').add('a', 'z');
}

constexpr ByteClass kNameStart = nameStartBytes();
constexpr ByteClass kStartTagByte =
    nameStartBytes().add(0xC0, 0xD6).add(0xD8, 0xF6).add(0xF8, 0xFF);
constexpr ByteClass kAttributeName = nameStartBytes().add('-').add('.').add('0', '9');
constexpr ByteClass kElementName =
    ByteClass(kAttributeName).add(0xB7).add(0xC0, 0xD6).add(0xD8, 0xF6).add(0xF8, 0xFF);
constexpr ByteClass kSpace = ByteClass{}.add(' ').add('\t').add('\n').add('\r');

const char* skipSpaceBytes(const char* p, const char* end) {
    while (p < end && kSpace.has(*p)) ++p;
    return p;
}

// Keeps the depth of nested readContent calls.
class DepthGuard {
public:
    explicit DepthGuard(int& depth) : depth_(depth) {
        if (++depth_ > kMaxSkipDepth) {
            // A constructor that throws gets no destructor call, so the count is put back by hand;
            // otherwise it would stay one too high for later calls on the same Xml.
            --depth_;
            raiseError(-1);
        }
    }
    ~DepthGuard() { --depth_; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;

private:
    int& depth_;
};

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

constexpr uint32_t kMaxCodePoint = 0x10FFFF;

// Value of the numeric reference between "&#" and ";" ("x" and hexadecimal
// digits, or decimal digits). False when a byte is no digit or the value
// passes the last code point (it could not be represented).
bool numericValue(const char* p, const char* stop, uint32_t* value) {
    const bool hex = p < stop && *p == 'x';
    if (hex) ++p;
    *value = 0;
    for (; p < stop; ++p) {
        const int digit = hex ? hexDigit(*p) : (*p >= '0' && *p <= '9' ? *p - '0' : -1);
        if (digit < 0) return false;
        *value = *value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
        // Tested after each digit, so the product cannot overflow: the largest value carried on is
        // 0x10FFFF, and sixteen times that plus 15 fits in 32 bits.
        if (*value > kMaxCodePoint) return false;
    }
    return true;
}

}  // namespace

const char* errorText(int code) {
    switch (code) {
        case 0:
            return "XML:OK";
        case -1:
            return "XML:invalid syntax";
        case -2:
            return "XML:invalid entity";
        case -3:
            return "XML:element expected";
        case -4:
            return "XML:invalid tag name";
        case -5:
            return "XML:ending tag not found";
        case -6:
            return "XML:invalid ending tag";
        default:
            return "XML:unknown error";
    }
}

void raiseError(int code) {
    throw XmlException(errorText(code));
}

int matchPrefix(const char* position, const char* end, const char* text) {
    const size_t length = std::strlen(text);
    if (position >= end || static_cast<size_t>(end - position) < length) return 0;
    return std::memcmp(position, text, length) == 0 ? static_cast<int>(length) : 0;
}

int encodeUtf8(uint32_t codePoint, char out[3]) {
    if (codePoint < 0x80) {
        out[0] = static_cast<char>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<char>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint <= 0xFFFF) {
        // For 0x20AC the top four bits give 0xE2, the middle six 0x82 and the low six 0xAC.
        out[0] = static_cast<char>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    return 0;
}

// Copies in runs: `literal` marks the first byte not yet in `out`, and a run is flushed only when
// a reference is replaced. For "a&lt;b" that appends "a", "<" and at the end "b". `out` is added
// to, not cleared.
int decodeEntities(const char* text, int32_t length, std::string& out) {
    const char* const stop = text + (length < 0 ? std::strlen(text) : static_cast<size_t>(length));
    int result = 1;
    const char* literal = text;  // start of the run not yet copied
    const char* p = text;
    while (p < stop) {
        const char* amp = static_cast<const char*>(std::memchr(p, '&', stop - p));
        if (!amp) break;
        const char* semi = static_cast<const char*>(std::memchr(amp, ';', stop - amp));
        if (!semi) break;
        // Moving on before the reference is judged means that kept ones stay in the current run
        // and replaced text is not scanned again: "&amp;lt;" becomes "&lt;", not "<".
        p = semi + 1;
        const char* inner = amp + 1;
        const auto innerLength = semi - inner;
        if (innerLength < 2) continue;

        char replacement[4];
        int replacementLength = -1;  // -1: the reference stays as written
        if (*inner != '#') {
            const std::string name(inner, semi);
            if (name == "lt")
                replacement[0] = '<', replacementLength = 1;
            else if (name == "gt")
                replacement[0] = '>', replacementLength = 1;
            else if (name == "amp")
                replacement[0] = '&', replacementLength = 1;
            else if (name == "apos")
                replacement[0] = '\'', replacementLength = 1;
            else if (name == "quot")
                replacement[0] = '"', replacementLength = 1;
            else if (innerLength > 4)
                result = 0;
        } else {
            uint32_t value = 0;
            if (!numericValue(inner + 1, semi, &value)) {
                result = 0;
            } else if (value != 0) {
                // Above 0xFFFF this is 0, not -1, so the reference is cut out and nothing takes
                // its place; a value of 0 leaves -1 and the text stays.
                replacementLength = encodeUtf8(value, replacement);
            }
        }
        if (replacementLength < 0) continue;
        out.append(literal, amp);
        out.append(replacement, static_cast<size_t>(replacementLength));
        literal = semi + 1;
    }
    out.append(literal, stop);
    return result;
}

void appendAttribute(AttributeList& list, const char* name, int32_t nameLength, const char* value,
                     int32_t valueLength) {
    std::string decodedName, decodedValue;
    decodeEntities(name, nameLength, decodedName);
    decodeEntities(value, valueLength, decodedValue);
    list.emplace_back(std::move(decodedName), std::move(decodedValue));
}

// `name` must not be null. The result points into `list`, so filling the list again with
// readAttributes() ends its life.
const char* attributeValue(const AttributeList& list, const char* name, const char* defaultValue) {
    for (const auto& [n, v] : list)
        if (n == name) return v.c_str();
    return defaultValue;
}

bool Element::isSelfClosed() const {
    // An empty Element has both pointers null and counts as closed, which keeps tagEnd[-2] from
    // being read; a real tag has at least three bytes, as in "<a>".
    return start >= tagEnd || tagEnd[-2] == '/';
}

int Element::readAttributes(AttributeList& list) const {
    list.clear();
    if (!name || !tagEnd) return 0;
    const char* p = name + nameLength;
    // Serves as a sentinel: q never passes it, and the ">" there fails each test for a name, "="
    // or quote, so *q is readable without a bounds check.
    const char* const last = tagEnd - 1;  // the closing ">"
    while (p < last) {
        const char* q = skipSpaceBytes(p, last);
        if (!kNameStart.has(*q)) {
            if (*q == '/' || *q == '>' || *q == '?') return 0;
            raiseError(-1);
        }
        if (q == p) raiseError(-1);
        const char* const attrName = q++;
        while (q < last && kAttributeName.has(*q)) ++q;
        const auto attrNameLength = static_cast<int32_t>(q - attrName);
        q = skipSpaceBytes(q, last);
        if (*q != '=') raiseError(-1);
        q = skipSpaceBytes(q + 1, last);
        if (*q != '"' && *q != '\'') raiseError(-1);
        const char quote = *q++;
        const char* close = static_cast<const char*>(std::memchr(q, quote, last - q));
        if (!close) raiseError(-1);
        appendAttribute(list, attrName, attrNameLength, q, static_cast<int32_t>(close - q));
        p = close + 1;
    }
    return 0;
}

void Xml::skipSpaces() {
    cur = skipSpaceBytes(cur, end);
}

int Xml::tokenKind() const {
    if (cur >= end) return kEndOfInput;
    if (*cur != '<') return kText;
    if (cur + 1 == end) return kOtherMarkup;
    if (cur[1] == '/') return kEndTag;
    if (kStartTagByte.has(cur[1])) return kStartTag;
    if (matchPrefix(cur, end, "<!--")) return kComment;
    if (matchPrefix(cur, end, "<![CDATA[")) return kCData;
    if (matchPrefix(cur, end, "<?")) return kProcessingInstruction;
    return kOtherMarkup;
}

void Xml::readName(const char*& name, int32_t& length) {
    if (cur >= end || !kNameStart.has(*cur)) raiseError(-1);
    name = cur++;
    while (cur < end && kElementName.has(*cur)) ++cur;
    length = static_cast<int32_t>(cur - name);
}

void Xml::readClosingTag(const char*& name, int32_t& length) {
    skipSpaces();
    if (!matchPrefix(cur, end, "</")) raiseError(-5);
    cur += 2;
    readName(name, length);
    skipSpaces();
    if (cur >= end || *cur != '>') raiseError(-1);
    ++cur;
}

int Xml::readElement(Element& element, int flags, const char* expectedName) {
    element = Element{};
    for (;;) {
        skipSpaces();
        const int kind = tokenKind();
        if (kind == kComment || kind == kProcessingInstruction) {
            skipSpecial(kind);
            continue;
        }
        // Spaces and comments before the token are already consumed, but the token itself stays,
        // so an end tag is still there for readEndTag().
        if (kind != kStartTag) {
            if (flags & kRequired) raiseError(-3);
            return 1;
        }
        const char* const start = cur++;
        const char* name = nullptr;
        int32_t nameLength = 0;
        readName(name, nameLength);
        if (flags & kExpectName) {
            if (!expectedName || std::strlen(expectedName) != static_cast<size_t>(nameLength) ||
                std::memcmp(expectedName, name, static_cast<size_t>(nameLength)) != 0)
                raiseError(-4);
        }
        // The attributes are not checked here; the first ">" ends the tag even inside a quoted
        // value, and readAttributes() throws on the broken value if it is called.
        const char* close = static_cast<const char*>(std::memchr(cur, '>', end - cur));
        if (!close) {
            cur = end;
            raiseError(-5);
        }
        cur = close + 1;
        element.start = start;
        element.tagEnd = cur;
        element.name = name;
        element.nameLength = nameLength;
        if (flags & kWholeElement) {
            const int result = readContent(element, nullptr);
            // readEndTag() calls readContent() once more, but cur already stands at the end tag,
            // so that call returns 0 at once.
            return result != 0 ? result : readEndTag(element);
        }
        return 0;
    }
}

int Xml::readEndTag(const Element& element) {
    if (element.isSelfClosed()) return 0;
    // Children still unread are skipped, but a child that was opened and not closed is not: its
    // end tag would be taken for this one and throw -5 on the differing name.
    const int result = readContent(element, nullptr);
    if (result != 0) return result;
    const char* name = nullptr;
    int32_t length = 0;
    readClosingTag(name, length);
    if (length != element.nameLength ||
        std::memcmp(name, element.name, static_cast<size_t>(length)) != 0)
        raiseError(-5);
    return 0;
}

int Xml::readContent(const Element& element, int32_t* length) {
    if (length) *length = 0;
    if (element.isSelfClosed()) return 0;
    // Placed after the self-closed test, so elements without content cost no depth. Each open
    // level of skipped children holds one guard.
    DepthGuard guard(skipDepth_);
    const char* const mark = cur;
    for (;;) {
        const int kind = tokenKind();
        if (kind == kEndTag) break;
        if (kind == kEndOfInput) return -3;
        if (kind == kStartTag) {
            Element child;
            const int result = readElement(child, kRequired | kWholeElement, nullptr);
            if (result != 0) return result;
        } else if (kind == kText) {
            skipToken(kind);
        } else {
            skipMarkup(kind);
        }
    }
    // Bytes from behind the start tag to the "<" of the end tag: 5 for "x<b/>". After -3 the
    // length stays 0.
    if (length) *length = static_cast<int32_t>(cur - mark);
    return 0;
}

void Xml::skipToken(int kind) {
    if (kind != kText) {
        skipMarkup(kind);
        return;
    }
    const char* next = static_cast<const char*>(std::memchr(cur, '<', end - cur));
    cur = next ? next : end;
}

void Xml::skipMarkup(int kind) {
    if (kind == kStartTag) {
        Element element;
        readElement(element, kRequired, nullptr);
    } else if (kind == kEndTag) {
        const char* name = nullptr;
        int32_t length = 0;
        readClosingTag(name, length);
    } else {
        skipSpecial(kind);
    }
}

int Xml::skipSpecial(int kind) {
    const char* opener = nullptr;
    const char* closer = nullptr;
    switch (kind) {
        case kComment:
            opener = "<!--", closer = "--";
            break;
        case kCData:
            opener = "<![CDATA[", closer = "]]>";
            break;
        case kProcessingInstruction:
            opener = "<?", closer = "?>";
            break;
        case kEndOfInput:
            return 1;
        // A DOCTYPE ends up here, being kOtherMarkup, so readContent() throws -2 on one.
        default:
            raiseError(-2);
    }
    skipSpaces();
    const int openerLength = matchPrefix(cur, end, opener);
    if (!openerLength) raiseError(-2);
    cur += openerLength;
    skipPast(closer, nullptr);
    // The comment closer is taken in two steps: first "--", then the next ">", which for "-->" is
    // the very next byte.
    if (kind == kComment) skipPast(">", nullptr);
    return 0;
}

void Xml::skipPast(const char* text, int32_t* length) {
    const char* const from = cur;
    const size_t textLength = std::strlen(text);
    for (; cur < end; ++cur) {
        if (*cur == text[0] && matchPrefix(cur, end, text)) {
            // A one-byte `text` is counted in the length, a longer one is not: "ab>" up to ">"
            // gives 3, "ab--" up to "--" gives 2.
            if (length) *length = static_cast<int32_t>(cur - from) + (textLength == 1 ? 1 : 0);
            cur += textLength;
            return;
        }
    }
    raiseError(-1);
}

}  // namespace LAX
