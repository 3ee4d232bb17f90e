/*
 * Finds two times for the bases: the date stated in master.xml and the newest modification time in
 * the folder. The head of the file is read, cut after its first start tag and given to a SAX
 * parser, whose handler throws the date it finds as an exception to stop the parse. readBasesDate
 * catches that and returns the date, and turns other failures into 0. loadBasesInfo stores both
 * times in the dispatcher.
 */
#include "middleware/bases_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/AttributeList.hpp>
#include <xercesc/sax/DTDHandler.hpp>
#include <xercesc/sax/DocumentHandler.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

#include "ipc/xml_sax.h"
#include "ipc/xml_support.h"
#include "middleware/my_dispatcher.h"

namespace mw {

namespace {

constexpr char16_t kUpdateDate[] = u"UpdateDate";
constexpr const char* kMasterXml = "/master.xml";

// The end of a successful read: the parse stops at the first start tag.
struct DateFound {
    std::time_t when;
};

// A number part of the date: one leading "0" dropped, the rest an optional
// sign and decimal digits, nothing else.
int date_part(const std::string& value, std::size_t from, std::size_t length) {
    // substr throws when from lies past the end and gives a shorter part near it, so a cut value
    // is caught here or just below.
    std::string part = value.substr(from, length);
    // "08" becomes "8" and "00" becomes "0", but a lone "0" becomes empty and is refused.
    if (!part.empty() && part[0] == '0') part.erase(0, 1);
    std::size_t i = (!part.empty() && (part[0] == '+' || part[0] == '-')) ? 1 : 0;
    // True for an empty part and also for a sign with no digits after it.
    if (i == part.size()) throw std::invalid_argument("empty date part");
    for (std::size_t j = i; j < part.size(); ++j) {
        if (!std::isdigit(static_cast<unsigned char>(part[j]))) {
            throw std::invalid_argument("bad date part");
        }
    }
    // The callers ask for at most four characters, so this cannot overflow.
    return std::stoi(part);
}

// "25122023 1430" gives day 25, month 11 (counted from 0), year 123 (counted from 1900), 14:30
// local time. The separator at position 8 is not looked at.
std::time_t parse_update_date(const std::string& value) {
    // Positions: DD MM YYYY, one separator, HH MM.
    if (value.size() < 11) throw std::out_of_range("UpdateDate too short");
    std::tm tm{};
    tm.tm_mday = date_part(value, 0, 2);
    tm.tm_mon = date_part(value, 2, 2) - 1;
    tm.tm_year = date_part(value, 4, 4) - 1900;
    tm.tm_hour = date_part(value, 9, 2);
    tm.tm_min = date_part(value, 11, 2);
    tm.tm_sec = 0;
    // Whether the date falls in summer time is the C library's to say.
    tm.tm_isdst = -1;
    // mktime does not refuse fields out of range but carries them over: day 31 of a 30-day month
    // becomes the first of the next.
    return std::mktime(&tm);
}

class MasterXmlHandler : public xercesc::DocumentHandler,
                         public xercesc::ErrorHandler,
                         public xercesc::DTDHandler {
public:
    // Runs for the root element alone, because both ways out are exceptions: DateFound with the
    // date, or an error when the attribute is missing.
    void startElement(const XMLCh* const, xercesc::AttributeList& attributes) override {
        for (XMLSize_t i = 0; i < attributes.getLength(); ++i) {
            if (std::u16string_view(attributes.getName(i)) == kUpdateDate) {
                throw DateFound{
                    parse_update_date(ipc::detail::from_xml_text(attributes.getValue(i)))};
            }
        }
        throw std::runtime_error("Response: Bad string to parse (no 'UpdateDate' attribute)");
    }
    void characters(const XMLCh* const, const XMLSize_t) override {}
    void endDocument() override {}
    void endElement(const XMLCh* const) override {}
    void ignorableWhitespace(const XMLCh* const, const XMLSize_t) override {}
    void processingInstruction(const XMLCh* const, const XMLCh* const) override {}
    void resetDocument() override {}
    void setDocumentLocator(const xercesc::Locator* const) override {}
    void startDocument() override {}

    void warning(const xercesc::SAXParseException&) override {}
    // Throwing here ends the parse; readBasesDate then reports 0. Warnings are ignored above, so
    // they do not stop it.
    void error(const xercesc::SAXParseException& e) override { fail(e); }
    void fatalError(const xercesc::SAXParseException& e) override { fail(e); }
    void resetErrors() override {}

    void notationDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const) override {}
    void unparsedEntityDecl(const XMLCh* const, const XMLCh* const, const XMLCh* const,
                            const XMLCh* const) override {}
    void resetDocType() override {}

private:
    [[noreturn]] static void fail(const xercesc::SAXParseException& e) {
        throw std::runtime_error(ipc::detail::from_xml_text(e.getMessage()));
    }
};

// Where the start tag of the first element ends (past its ">"), stepping over
// the declaration, processing instructions and comments before it; npos when
// it does not end, or a document type declaration comes first (the parser
// refuses that). Only this much is parsed: an update source's signature
// follows the document in the file, and its bytes are not text.
std::size_t first_start_tag_end(const std::string& text) {
    std::size_t at = 0;
    while ((at = text.find('<', at)) != std::string::npos) {
        if (text.compare(at, 2, "<?") == 0) {
            at = text.find("?>", at + 2);
            if (at == std::string::npos) return at;
            at += 2;
        } else if (text.compare(at, 4, "<!--") == 0) {
            // The search starts after the opening "<!--", so its own dashes cannot be taken for
            // the end of the comment.
            at = text.find("-->", at + 4);
            if (at == std::string::npos) return at;
            at += 3;
        } else if (text.compare(at, 2, "<!") == 0) {
            return std::string::npos;
        } else {
            // Holds the quote character that is open, or 0. A ">" inside an attribute value, as in
            // <a b="x>y">, must not end the tag, and the other kind of quote inside a value is
            // plain text.
            char quote = 0;
            for (std::size_t i = at + 1; i < text.size(); ++i) {
                const char c = text[i];
                if (quote != 0) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    return i + 1;
                }
            }
            return std::string::npos;
        }
    }
    return at;
}

// Up to kMasterXmlReadLimit bytes of the file; throws when it does not open.
std::string read_head(const std::string& path) {
    // Without O_NONBLOCK, opening a FIFO would block until a writer came; the check for a regular
    // file below then turns it away.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw std::runtime_error("Failed to open master.xml");
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw std::runtime_error("Failed to open master.xml");
    }
    std::string text(kMasterXmlReadLimit, '\0');
    std::size_t got = 0;
    // read may return less than asked for, so the loop goes on until the limit or the end of the
    // file. A read error also ends it and keeps what has arrived.
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(got);
    return text;
}

}  // namespace

// Returns the date from the file, or 0 when it cannot be opened, parsed or understood; no
// exception leaves this function.
std::time_t readBasesDate(const std::string& path) {
    try {
        ipc::initialize_library();
        std::string text = read_head(path);
        const std::size_t end = first_start_tag_end(text);
        // The cut text is no complete document, but the handler throws at the start tag, before
        // the parser can miss the end tag. Without a found end the text goes in whole, and the
        // parser judges it.
        if (end != std::string::npos) text.resize(end);
        MasterXmlHandler handler;
        const auto parser = ipc::make_guarded_sax_parser(handler, handler, handler, [] {
            throw std::runtime_error("master.xml: a document type declaration is not accepted");
        });
        // The last argument, false, leaves the buffer with text, so text must stay alive and
        // unchanged until the parse is over.
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()),
                                          text.size(), "fakeid", false);
        parser->parse(source);
    } catch (const DateFound& found) {
        return found.when;
    } catch (...) {
    }
    return 0;
}

// Looks at the direct entries without descending; a subfolder counts with its own time. An empty
// or unreadable folder gives 0.
std::time_t newestEntryTime(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return 0;
    std::time_t newest = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // stat follows links, so a link counts with its target's time, and an entry that cannot be
        // examined is left out.
        if (::stat((folder + "/" + name).c_str(), &st) == 0 && st.st_mtime > newest) {
            newest = st.st_mtime;
        }
    }
    ::closedir(dir);
    return newest;
}

void MyDispatcher::loadBasesInfo() {
    lastUpdateTime = 0;
    // BasesPath is joined with a constant that brings its own slash.
    basesTime = readBasesDate(cfg.BasesPath + kMasterXml);
    lastUpdateTime = newestEntryTime(cfg.BasesPath);
}

}  // namespace mw
