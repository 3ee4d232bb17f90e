/*
 * Holds an ini file as a list of sections, each with a vector of keys, and moves it between disk
 * and memory. The constructor puts the unnamed section first and then loads; parse() feeds headers
 * and key lines through the same addSection() and setValue() that callers use, so a repeated key
 * keeps its last value. Setters and additions set modified_, which the destructor reads to decide
 * whether to save(). render() turns the whole content into text for one replacing write. A failed
 * load sets loadFailed_, which blocks that write until clear() is called.
 */
#include "support/ini_file.h"

#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "support/error_text.h"
#include "support/local_file.h"
#include "support/safe_replace.h"

namespace VRUPD {

namespace {

constexpr const char* kCommentCharacters = ";#";
constexpr const char* kSeparatorCharacters = "=:";
constexpr const char* kBlankCharacters = " \t\n\r";

// The size test comes first because strncasecmp is bounded by the length of `a`: without it "ab"
// would equal "abc". Two empty names are equal, which is how the unnamed section is found.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

// Closes a stream when it goes out of scope.
struct Stream {
    explicit Stream(std::FILE* file) : file(file) {}
    ~Stream() {
        if (file) std::fclose(file);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    std::FILE* file;
};

}  // namespace

IniFile::IniFile(const std::string& fileName, Log* log, int32_t flags)
    : flags_(flags), fileName_(fileName), log_(log) {
    // Must exist before load(): keys above the first header go to the section with the empty name,
    // and standing first keeps them ahead of the headers when written.
    sections_.push_back(Section());
    load();
}

// A save that fails here can only be traced, and the trace goes through log_, so a non-null log
// has to outlive this object.
IniFile::~IniFile() {
    if (modified_) save();
}

std::string IniFile::trim(const std::string& text) {
    size_t first = text.find_first_not_of(kBlankCharacters);
    if (first == std::string::npos) return text;
    size_t last = text.find_last_not_of(kBlankCharacters);
    return text.substr(first, last - first + 1);
}

// The first separator of either kind decides: "path=C:/x" gives "path" and "C:/x", and "a:b=c"
// gives "a" and "b=c".
void IniFile::splitKeyLine(const std::string& line, std::string& name, std::string& value) {
    size_t separator = line.find_first_of(kSeparatorCharacters);
    if (separator == std::string::npos) {
        name = trim(line);
        value.clear();
        return;
    }
    name = trim(line.substr(0, separator));
    value = line.substr(separator + 1);
}

// Only the first character is tested, so further lines of a comment need their own marker. The
// trim also drops the leading line feed left by parse(): "\n; a\n# b" becomes "; a\n# b".
std::string IniFile::formatComment(const std::string& comment) {
    std::string text = trim(comment);
    if (text.empty()) return text;
    if (std::string(kCommentCharacters).find(text[0]) == std::string::npos) text = "; " + text;
    return text;
}

void IniFile::writeLine(std::string& out, const std::string& text) {
    out += text;
    if (text.empty() || (text.back() != '\n' && text.back() != '\r')) out += '\n';
}

bool IniFile::load() {
    // A missing file is no failed load: loadFailed_ stays as it was, so a later save() can create
    // the file.
    if (::access(fileName_.c_str(), F_OK) != 0) {
        if (log_) log_->print("File does not exist '%s'", fileName_.c_str());
        return false;
    }
    Stream stream(std::fopen(fileName_.c_str(), "rbe"));
    if (!stream.file) {
        int error = errno;
        if (log_)
            log_->print("Unable to open file '%s', last error '%s'", fileName_.c_str(),
                        lastErrorText(error).c_str());
        loadFailed_ = true;
        return false;
    }
    // The caller's flags govern later edits, not loading: parse() must be able to add what the
    // file holds, so both create flags are lent to it and taken back whether it succeeds or not.
    int32_t saved = flags_;
    flags_ |= kCreateSections | kCreateKeys;
    bool ok = parse(stream.file);
    flags_ = saved;
    if (!ok) {
        // Half a file is never taken, nor written back over the whole one.
        sections_.clear();
        sections_.push_back(Section());
        modified_ = false;
        loadFailed_ = true;
    }
    return ok;
}

bool IniFile::parse(std::FILE* file) {
    std::string comment;
    std::string section;
    std::string line;
    for (;;) {
        line.clear();
        int c;
        while ((c = std::getc(file)) != EOF && c != '\n') {
            // Tested before the byte is added, so a line of exactly kMaxLineLength bytes passes. A
            // carriage return before the line feed counts too.
            if (line.size() == kMaxLineLength) {
                if (log_)
                    log_->print("Line longer than %zu bytes in file '%s', file is not loaded",
                                kMaxLineLength, fileName_.c_str());
                return false;
            }
            line += char(c);
        }
        // getc returns EOF for a read error as well as for the end; without ferror a file cut
        // short by an error would pass as whole and could be saved over the original.
        if (c == EOF && std::ferror(file)) {
            if (log_)
                log_->print("Failed to read file '%s', last error '%s'", fileName_.c_str(),
                            lastErrorText(errno).c_str());
            return false;
        }
        if (c == EOF && line.empty()) return true;
        // A line ending "\r\n" ends at the carriage return.
        if (c == '\n' && !line.empty() && line.back() == '\r') line.pop_back();
        line = trim(line);
        if (!line.empty() && std::string(kCommentCharacters).find(line[0]) != std::string::npos) {
            comment += "\n" + line;
        } else if (!line.empty() && line[0] == '[') {
            std::string name = line.substr(1);
            size_t close = name.rfind(']');
            if (close != std::string::npos) name.erase(close, 1);
            addSection(name, comment);
            // addSection() refuses a name that exists, so a repeated header reopens the earlier
            // section and its keys join that one. The lookup cannot give null, because the section
            // was either there or just added.
            section = findSection(name)->name;
            comment.clear();
        } else if (!line.empty()) {
            std::string name, value;
            splitKeyLine(line, name, value);
            if (!name.empty()) {
                setValue(name, value, section, comment);
                comment.clear();
            }
        }
        if (c == EOF) return true;
    }
}

std::string IniFile::render() const {
    std::string out;
    for (const Section& s : sections_) {
        bool commented = !s.comment.empty();
        if (commented) writeLine(out, "\n" + formatComment(s.comment));
        // The unnamed section writes no header, so its keys read back into it only while no named
        // section stands before it.
        if (!s.name.empty())
            writeLine(out, std::string(commented ? "\n" : "") + "[" + s.name + "]");
        for (const Key& k : s.keys) {
            if (k.name.empty()) continue;
            std::string text;
            if (!k.comment.empty()) text = "\n" + formatComment(k.comment) + "\n";
            writeLine(out, text + k.name + "=" + k.value);
        }
    }
    return out;
}

bool IniFile::save() {
    if (fileName_.empty()) {
        if (log_) log_->print("Failed to save ini file, because no file name is specified");
        return false;
    }
    if (loadFailed_) {
        if (log_)
            log_->print("Ini file '%s' is not saved, because it was not loaded whole",
                        fileName_.c_str());
        return false;
    }
    if (!isSuccess(writeFileReplacing(fileName_, render(), log_))) {
        if (log_) log_->print("Unable to save file '%s'", fileName_.c_str());
        return false;
    }
    // The new name itself must survive a crash of the system.
    STRING folder = folderOf(fileName_);
    syncFolder(folder.empty() ? STRING(".") : folder);
    // Cleared only after the write succeeded; a failed save leaves the changes pending and the
    // destructor tries again.
    modified_ = false;
    return true;
}

void IniFile::clear() {
    sections_.clear();
    modified_ = true;
    loadFailed_ = false;
}

IniFile::Section* IniFile::findSection(const std::string& name) {
    for (Section& s : sections_)
        if (sameName(s.name, name)) return &s;
    return nullptr;
}

// The pointer leads into the section's vector, so appending or removing a key in that section can
// invalidate it; a Section pointer, which leads into a list, survives additions.
IniFile::Key* IniFile::findKey(const std::string& key, const std::string& section) {
    Section* s = findSection(section);
    if (!s) return nullptr;
    for (Key& k : s->keys)
        if (sameName(k.name, key)) return &k;
    return nullptr;
}

std::string IniFile::getValue(const std::string& key, const std::string& section) {
    Key* k = findKey(key, section);
    return k ? k->value : std::string();
}

// Passing an empty comment wipes the key's old one. With kCreateSections but not kCreateKeys, a
// call for a missing section adds that section and still returns false.
bool IniFile::setValue(const std::string& key, const std::string& value, const std::string& section,
                       const std::string& comment) {
    Section* s = findSection(section);
    if (!s) {
        if (!(flags_ & kCreateSections)) return false;
        addSection(section, std::string());
        s = findSection(section);
    }
    for (Key& k : s->keys) {
        if (!sameName(k.name, key)) continue;
        if (k.value != value || k.comment != comment) modified_ = true;
        k.value = value;
        k.comment = comment;
        return true;
    }
    if (!(flags_ & kCreateKeys)) return false;
    s->keys.push_back(Key{key, value, comment});
    modified_ = true;
    return true;
}

bool IniFile::setValueCreatingKey(const std::string& key, const std::string& value,
                                  const std::string& section, const std::string& comment) {
    int32_t saved = flags_;
    flags_ |= kCreateKeys;
    bool ok = setValue(key, value, section, comment);
    flags_ = saved;
    return ok;
}

int32_t IniFile::getInt(const std::string& key, const std::string& section) {
    std::string value = getValue(key, section);
    if (value.empty()) return INT32_MIN;
    errno = 0;
    long long n = std::strtoll(value.c_str(), nullptr, 10);
    // strtoll saturates and the result is clamped, so "3000000000" gives INT32_MAX instead of
    // wrapping; a text without digits, such as "abc", gives 0.
    if (n > INT32_MAX) return INT32_MAX;
    if (n < INT32_MIN) return INT32_MIN;
    return int32_t(n);
}

bool IniFile::setInt(const std::string& key, int32_t number, const std::string& section,
                     const std::string& comment) {
    return setValue(key, std::to_string(number), section, comment);
}

bool IniFile::getBool(bool byDefault, const std::string& key, const std::string& section) {
    std::string value = getValue(key, section);
    if (value.empty()) return byDefault;
    return value[0] == '1' || sameName(value, "true") || sameName(value, "yes");
}

// The comment comes before the section here, the reverse of setInt(); both are strings, so a swap
// compiles. getBool() reads "True" back through its caseless compare.
bool IniFile::setBool(const std::string& key, bool value, const std::string& comment,
                      const std::string& section) {
    return setValue(key, value ? "True" : "False", section, comment);
}

bool IniFile::setComment(const std::string& key, const std::string& comment,
                         const std::string& section) {
    Key* k = findKey(key, section);
    if (!k) return false;
    k->comment = comment;
    modified_ = true;
    return true;
}

bool IniFile::setSectionComment(const std::string& section, const std::string& comment) {
    Section* s = findSection(section);
    if (!s) return false;
    s->comment = comment;
    modified_ = true;
    return true;
}

bool IniFile::addSection(const std::string& name, const std::string& comment) {
    if (findSection(name)) return false;
    sections_.push_back(Section{name, comment, {}});
    modified_ = true;
    return true;
}

bool IniFile::addSectionWithKeys(const std::string& name, const std::string& comment,
                                 const std::vector<Key>& keys) {
    if (!addSection(name, comment)) return false;
    // addSection() has just appended the section, so back() is it, and modified_ is already set.
    // When `keys` repeats a name, findKey() reaches only the first.
    sections_.back().keys = keys;
    return true;
}

bool IniFile::removeKey(const std::string& key, const std::string& section) {
    Section* s = findSection(section);
    if (!s) return false;
    for (auto it = s->keys.begin(); it != s->keys.end(); ++it) {
        if (sameName(it->name, key)) {
            s->keys.erase(it);
            return true;
        }
    }
    return false;
}

bool IniFile::removeSection(const std::string& name) {
    for (auto it = sections_.begin(); it != sections_.end(); ++it) {
        if (sameName(it->name, name)) {
            sections_.erase(it);
            return true;
        }
    }
    return false;
}

size_t IniFile::totalKeys() const {
    size_t n = 0;
    // Counts keys with an empty name too, which render() leaves out.
    for (const Section& s : sections_) n += s.keys.size();
    return n;
}

}  // namespace VRUPD
