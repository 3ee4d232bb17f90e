/*
 * Turns one line of text into an ipc::Value by recursive descent. parse_value builds a Parser for
 * a single call, and parse_all reads one value and requires that it use up the text. The methods
 * share the cursor pos_, which only moves forward. value recurses for array elements and struct
 * members and hands everything else to word, whose result it converts by prefix. Errors leave as
 * std::invalid_argument through fail.
 */
#include "value_notation.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace mwctl {

namespace {

class Parser {
public:
    explicit Parser(const std::string& text) : t_(text) {}

    ipc::Value parse_all() {
        // At depth 0 word runs to the end of the text, so "a,b" is one string. Leftover text can
        // therefore only follow a closed container, as in "[a]b".
        ipc::Value v = value(0);
        if (pos_ != t_.size()) fail("unexpected text after the value");
        return v;
    }

private:
    [[noreturn]] void fail(const std::string& why) {
        throw std::invalid_argument(why + " at offset " + std::to_string(pos_) + " of \"" + t_ +
                                    "\"");
    }

    // Text up to the end, or (inside a container) up to , ] or }.
    std::string word(int depth) {
        std::string out;
        while (pos_ < t_.size()) {
            const char c = t_[pos_];
            if (depth > 0 && (c == ',' || c == ']' || c == '}')) break;
            // A backslash that is the very last character has nothing to escape and is kept as it
            // is.
            if (c == '\\' && pos_ + 1 < t_.size()) {
                out += t_[pos_ + 1];
                pos_ += 2;
                continue;
            }
            out += c;
            ++pos_;
        }
        return out;
    }

    long long integer(const std::string& s) {
        // strtoll sets errno on overflow but does not reset it on success, so an older error would
        // otherwise reject a good number.
        errno = 0;
        char* end = nullptr;
        const long long n = std::strtoll(s.c_str(), &end, 10);
        if (s.empty() || *end != '\0' || errno != 0) fail("bad number \"" + s + "\"");
        return n;
    }

    ipc::Value value(int depth) {
        // Bounds the recursion: the outermost value has depth 0 and each enclosing container adds
        // one.
        if (depth > ipc::kMaxValueDepth) fail("nested too deep");
        if (pos_ < t_.size() && t_[pos_] == '[') {
            ++pos_;
            ipc::Value a{ipc::TypeTrait<ipc::Value::Array>()};
            // Checked before the loop, where word would return an empty string and "[]" would get
            // one element.
            if (pos_ < t_.size() && t_[pos_] == ']') {
                ++pos_;
                return a;
            }
            for (;;) {
                a.insert(value(depth + 1));
                if (pos_ >= t_.size()) fail("missing ]");
                // The delimiter is consumed here, so the next line looks back one character. After
                // a comma the loop reads another value: "[a,]" gives "a" and an empty string.
                if (t_[pos_++] == ']') return a;
                if (t_[pos_ - 1] != ',') fail("expected , or ]");
            }
        }
        if (pos_ < t_.size() && t_[pos_] == '{') {
            ++pos_;
            ipc::Value s{ipc::TypeTrait<ipc::Value::Struct>()};
            if (pos_ < t_.size() && t_[pos_] == '}') {
                ++pos_;
                return s;
            }
            for (;;) {
                // A key is the raw text up to the next '=', with no backslash handling.
                const std::size_t eq = t_.find('=', pos_);
                if (eq == std::string::npos) fail("missing = after a key");
                const std::string key = t_.substr(pos_, eq - pos_);
                pos_ = eq + 1;
                s.insert(value(depth + 1), key);
                if (pos_ >= t_.size()) fail("missing }");
                if (t_[pos_++] == '}') return s;
                if (t_[pos_ - 1] != ',') fail("expected , or }");
            }
        }
        const std::string w = word(depth);
        // word has already removed the backslashes, so "\i:5" is still an int; "s:i:5" gives the
        // string "i:5".
        if (w.size() >= 2 && w[1] == ':') {
            const std::string rest = w.substr(2);
            switch (w[0]) {
                case 'i': {
                    const long long n = integer(rest);
                    if (n < INT32_MIN || n > INT32_MAX) fail("int out of range");
                    return ipc::Value(static_cast<int>(n));
                }
                case 'l':
                    return ipc::Value(static_cast<long>(integer(rest)));
                case 'x':
                    return ipc::Value(integer(rest));
                case 'd': {
                    char* end = nullptr;
                    const double d = std::strtod(rest.c_str(), &end);
                    if (rest.empty() || *end != '\0') fail("bad double \"" + rest + "\"");
                    return ipc::Value(d);
                }
                case 'b':
                    if (rest == "true" || rest == "1") return ipc::Value(true);
                    if (rest == "false" || rest == "0") return ipc::Value(false);
                    // fail does not return, so control cannot fall into the string case.
                    fail("bad bool \"" + rest + "\"");
                case 's':
                    return ipc::Value(rest);
                case 'e':
                    if (!rest.empty()) fail("the empty value takes no text");
                    return ipc::Value();
                case 'B':
                    try {
                        return ipc::Value(ipc::Binary(rest));
                    } catch (const std::exception& e) {
                        fail(std::string("bad base64: ") + e.what());
                    }
                default:
                    break;
            }
        }
        return ipc::Value(w);
    }

    // A reference, not a copy: the text must outlive the parser.
    const std::string& t_;
    std::size_t pos_ = 0;
};

}  // namespace

ipc::Value parse_value(const std::string& text) {
    return Parser(text).parse_all();
}

}  // namespace mwctl
