/*
 * Walks a template once, tracking the shell's quoting and nesting so that each macro is replaced
 * in the form its position needs. A stack of frames holds one quote state per nesting level, and
 * the top frame's state goes to the function that builds the reference. An unsupported macro ends
 * the scan early with the command incomplete, so a caller must check that result before using the
 * command.
 */
#include "actions/command_template.h"

#include <algorithm>

namespace qivactions {
namespace {

enum class Quote { None, Single, Double };

// One level of the shell's nesting: the top level, a "$( )" or a "` `".
struct Frame {
    enum Kind { Top, Paren, Backtick } kind;
    Quote quote = Quote::None;
    int parens = 0;  // unquoted "(" opened inside a "$( )" frame
};

// Inside single quotes the reference closes the quote, adds a double-quoted expansion and reopens
// it: 'a%FILENAME%' becomes 'a'"${ACTION_FILENAME}"''.
std::string reference(const std::string& variable, Quote quote) {
    std::string ref = "${" + variable + "}";
    switch (quote) {
        case Quote::None:
            return "\"" + ref + "\"";
        case Quote::Double:
            return ref;
        case Quote::Single:
            return "'\"" + ref + "\"'";
    }
    return ref;
}

}  // namespace

Expansion expand_template(const std::string& templ, const std::vector<Macro>& macros) {
    Expansion out;
    std::vector<Frame> frames{Frame{Frame::Top}};
    std::size_t i = 0;
    while (i < templ.size()) {
        // Pushing or popping a frame invalidates this reference, so f must not be used after
        // either.
        Frame& f = frames.back();
        char c = templ[i];
        if (c == '%') {
            auto hit = std::find_if(macros.begin(), macros.end(), [&](const Macro& m) {
                return templ.compare(i, m.name.size(), m.name) == 0;
            });
            if (hit != macros.end()) {
                if (!hit->supported) {
                    out.unsupported = hit->name;
                    return out;
                }
                out.command += reference(hit->variable, f.quote);
                if (std::find(out.used.begin(), out.used.end(), hit->variable) == out.used.end())
                    out.used.push_back(hit->variable);
                i += hit->name.size();
                continue;
            }
        }
        out.command += c;
        ++i;
        if (f.quote == Quote::Single) {
            if (c == '\'') f.quote = Quote::None;
            continue;
        }
        // An escaped character is copied unexamined, so \" leaves the quote state alone.
        if (c == '\\' && i < templ.size()) {
            out.command += templ[i++];
            continue;
        }
        if (c == '"') {
            f.quote = f.quote == Quote::Double ? Quote::None : Quote::Double;
            continue;
        }
        // Tested before the double-quote check below because substitutions also work inside double
        // quotes. The new frame starts unquoted, and popping it brings the outer quote state back.
        if (c == '$' && i < templ.size() && templ[i] == '(') {
            out.command += templ[i++];
            frames.push_back(Frame{Frame::Paren});
            continue;
        }
        if (c == '`') {
            if (f.kind == Frame::Backtick && f.quote == Quote::None)
                frames.pop_back();
            else
                frames.push_back(Frame{Frame::Backtick});
            continue;
        }
        if (f.quote == Quote::Double) continue;
        if (c == '\'') {
            f.quote = Quote::Single;
        } else if (f.kind == Frame::Paren && c == '(') {
            ++f.parens;
        } else if (f.kind == Frame::Paren && c == ')') {
            if (f.parens == 0)
                frames.pop_back();
            else
                --f.parens;
        }
    }
    return out;
}

}  // namespace qivactions
