/*
 * Builds the parameter tree line by line: read() takes the paths in order, parse_file() hands
 * whole lines to parse_line(), and store() walks or creates the nested sections and puts the text
 * there. The current section name lives in parse_file() and is changed by parse_line(), so it
 * lasts for one file. Repeats of a key are gathered into an array inside one tree, which is why
 * later files are parsed into a separate tree before the merge.
 */
#include "config/config_ini.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace QivConfig {

namespace {

constexpr const char* kBlanks = " \r\n\t";

// Deepest "a:b:..." section path taken. Whole lines may be of any length, and
// every tree walk recurses once per level, so the depth needs a bound of its
// own; real configuration files use two or three levels.
constexpr std::size_t kMaxSectionDepth = 64;

}  // namespace

// Compares against byte ranges instead of using the C library's case functions, so the result does
// not depend on the locale.
std::string lower_name(std::string name) {
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return name;
}

std::string trim_blanks(const std::string& text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string::npos) return std::string();
    // Cannot fail here, since a non-blank byte was found above. For " a b\r\n" first is 1 and last
    // is 3, which gives the three bytes "a b".
    const auto last = text.find_last_not_of(kBlanks);
    return text.substr(first, last - first + 1);
}

ConfigIni::ConfigIni(const std::string& path) : paths{path} {}

ConfigIni::ConfigIni(const std::list<std::string>& list) : paths(list) {}

ConfigIni::~ConfigIni() {
    close_file();
}

// Clearing the pointer lets parse_file() and the destructor both call this without closing a
// handle twice.
void ConfigIni::close_file() {
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
}

void ConfigIni::read() {
    bool first = true;
    for (const std::string& path : paths) {
        if (first) {
            parse_file(path, tree);
            first = false;
            continue;
        }
        VRPARAM::Params fresh;
        parse_file(path, fresh);
        tree.merge(fresh);
    }
}

void ConfigIni::parse_file(const std::string& path, VRPARAM::Params& target) {
    // A parse that threw earlier leaves its handle open, and it must be closed before the member
    // is overwritten.
    close_file();
    // The "e" flag opens the file close-on-exec, so a program started meanwhile does not inherit
    // the descriptor.
    file = std::fopen(path.c_str(), "re");
    if (!file) throw ConfigError(ConfigError::kCannotOpen, "", "", "Cannot open " + path);

    std::string section;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    // Whole physical lines, however long: a line cut into pieces would have
    // its tail parsed as a line of its own (a stray key or section).
    try {
        // getline() allocates and grows the buffer itself and keeps it between calls, so it is
        // freed once after the loop, and also when store() throws out of parse_line().
        ssize_t length;
        while ((length = getline(&buffer, &capacity, file)) > 0)
            parse_line(std::string(buffer, static_cast<std::size_t>(length)), section, target);
    } catch (...) {
        std::free(buffer);
        throw;
    }
    std::free(buffer);
    close_file();
}

void ConfigIni::parse_line(const std::string& raw, std::string& section, VRPARAM::Params& target) {
    // Looks at the first byte before any trimming, so an indented " #a=b" is no comment and stores
    // the key "#a". Indexing is valid because parse_file() passes lines of at least one byte.
    if (raw[0] == '#' || raw[0] == ';') return;
    // The length from strlen() ends the line at its first zero byte, so nothing after such a byte
    // reaches the tree.
    const std::string line = trim_blanks(raw.substr(0, std::strlen(raw.c_str())));

    if (line.empty() || line[0] != '[') {
        // The first "=" splits the line, so "a=b=c" gives key "a" and value "b=c". An empty line
        // has none and leaves here too.
        const auto eq = line.find('=');
        if (eq == std::string::npos) return;
        const std::string key = lower_name(trim_blanks(line.substr(0, eq)));
        std::string value = trim_blanks(line.substr(eq + 1));
        std::string unquoted;
        unquoted.reserve(value.size());
        // Quotes go after the trimming, so blanks inside them survive: a value written as " x " in
        // quotes keeps both its spaces.
        for (char c : value)
            if (c != '"') unquoted.push_back(c);
        store(section, key, unquoted, target);
        return;
    }

    std::string name = line.substr(1);
    const auto close = name.find(']');
    if (close == std::string::npos) return;
    name.erase(close, 1);
    name = lower_name(trim_blanks(name));
    // 63 colons make 64 levels and pass; 64 colons are refused. A refused header leaves the
    // current section unchanged.
    if (static_cast<std::size_t>(std::count(name.begin(), name.end(), ':')) >= kMaxSectionDepth)
        return;
    section = name;
    // The empty key stores no value but creates the section, so a section without keys still
    // appears in the tree.
    store(section, "", "", target);
}

void ConfigIni::store(const std::string& section_path, const std::string& key,
                      const std::string& value, VRPARAM::Params& target) {
    VRPARAM::Params* map = &target;
    std::size_t start = 0;
    // Takes one component per turn: for "x:y" first "x" with start 0, then "y" with start 2, where
    // no further colon ends the loop. Each component is searched for below the map reached so far
    // and created directly in it when absent.
    while (true) {
        const auto colon = section_path.find(':', start);
        const std::string component = section_path.substr(
            start, colon == std::string::npos ? std::string::npos : colon - start);
        VRPARAM::Params* found = find_section(*map, component);
        map = found ? found : add_section(*map, component);
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    if (key.empty()) return;

    if (VRPARAM::Value* stored = map->get(key)) {
        if (stored->type() == VRPARAM::Value::kParams)
            throw ConfigError(ConfigError::kBadValue, section_path, key, "bad value type in array");
        if (stored->type() == VRPARAM::Value::kString) {
            // The second value of a key turns its text into an array, later ones are appended: 1,
            // 2, 3 go from "1" to ["1", "2"] to ["1", "2", "3"]. The old text must enter the array
            // before remove(), and the pointer is fetched again because the entry it named has
            // been replaced.
            VRPARAM::ArrayValue array;
            array.push_back(*stored);
            map->remove(key);
            map->add(key, array, true);
            stored = map->get(key, true);
        }
        static_cast<VRPARAM::ArrayValue*>(stored)->push_back(VRPARAM::StringValue(value));
        return;
    }
    map->add(key, VRPARAM::StringValue(value));
}

// Searches depth first at every level below the map, testing a section's own name before its
// children. After "[a:b]", a lookup of "b" from the root therefore yields the one inside "a". The
// result points into the tree; null means no section has the name.
VRPARAM::Params* ConfigIni::find_section(VRPARAM::Params& map, const std::string& name) {
    std::vector<std::string> names;
    map.names(names);
    for (const std::string& n : names) {
        VRPARAM::Value* value = map.get(n);
        if (value->type() != VRPARAM::Value::kParams) continue;
        VRPARAM::Params& nested = static_cast<VRPARAM::ParamsValue*>(value)->params();
        if (n == name) return &nested;
        if (VRPARAM::Params* deeper = find_section(nested, name)) return deeper;
    }
    return nullptr;
}

VRPARAM::Params* ConfigIni::add_section(VRPARAM::Params& map, const std::string& name) {
    map.add(name, VRPARAM::ParamsValue(), true);
    // Looks the new section up again because the caller needs the map held by the tree, not the
    // temporary passed to add().
    return &static_cast<VRPARAM::ParamsValue*>(map.get(name, true))->params();
}

}  // namespace QivConfig
