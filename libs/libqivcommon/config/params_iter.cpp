/*
 * Turns configuration texts into checked numbers, words, addresses, ids and paths, and walks a
 * tree of sections. A getter first calls get_raw, which finds the text or takes the default and
 * records the key in param_name. A conversion or system lookup follows, and a rejected text ends
 * in fail, which reports section and param_name, so both must be right before a conversion runs.
 * reset gathers the bound map and its nested sections into entries; next and rewind then move
 * params along them, so the same getters read whichever section the walk has reached.
 */
#include "config/params_iter.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netdb.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "config/config_ini.h"

namespace VRPARAM {

using QivConfig::ConfigError;

namespace {

constexpr const char* kNotSet = "params are not set for iter";
constexpr const char* kNotNumber = "this value is not number";
constexpr const char* kNegative = "this value is negative";
constexpr const char* kNotDouble = "this value is not double";
constexpr const char* kNotBool = "this value is not bool";
constexpr const char* kNoEnum = "enum value is not found";
constexpr const char* kInvalidPort = "invalid port";
constexpr const char* kNoHost = "no such host found";
constexpr const char* kZeroAddress = "0.0.0.0 adress is prohibited";
constexpr const char* kInvalidHostNumber = "invalid host humber";
constexpr const char* kNoDirectory = "no such directory found";
constexpr const char* kNoFile = "no such file found";
constexpr const char* kUnknownType = "unknown value type in params";

// Returns -1 for a character that is no digit in the given base: '9' is refused in base 8, 'B' in
// base 16 gives 11, and a lower-case 'b' is refused.
int digit_value(char c, int base) {
    if (c >= '0' && c <= '9') {
        const int d = c - '0';
        return d < base ? d : -1;
    }
    if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool equals_nocase(const std::string& a, const char* b) {
    return strcasecmp(a.c_str(), b) == 0;
}

}  // namespace

ParamsIter::ParamsIter(Params* map) {
    reset(map);
}

// The entries are raw pointers into the tree. After a nested section is removed or replaced, the
// cursor must be reset before it walks on. Adding a text or array moves no section and needs no
// reset.
void ParamsIter::reset(Params* map) {
    position = 0;
    params = map;
    entries.clear();
    collect("", map);
}

void ParamsIter::collect(const std::string& prefix, Params* map) {
    // The parent is recorded before its children, which puts the bound map at entry 0, where
    // rewind looks for it. A section "a" holding a section "b" gives the paths "", "a" and "a:b".
    entries.emplace_back(prefix, map);
    if (!map) throw ConfigError(ConfigError::kNoParams, "", "", kNotSet);
    std::vector<std::string> names;
    map->names(names);
    for (const std::string& name : names) {
        Value* value = map->get(name);
        if (value->type() != Value::kParams) continue;
        collect(prefix.empty() ? name : prefix + ":" + name,
                &static_cast<ParamsValue*>(value)->params());
    }
}

void ParamsIter::rewind() {
    position = 0;
    path.clear();
    // A cursor never bound has no first entry to return to.
    if (!entries.empty()) params = entries.front().second;
}

// The position stops at the number of entries, which is what at_end tests. With three entries, the
// third call sets it to 3 and returns before indexing, so params still points to the last section.
void ParamsIter::next() {
    if (entries.empty()) throw ConfigError(ConfigError::kNoParams, "", "", kNotSet);
    if (position < entries.size()) ++position;
    if (position == entries.size()) return;
    path = entries[position].first;
    params = entries[position].second;
}

void ParamsIter::fail(const std::string& text) const {
    throw ConfigError(ConfigError::kBadValue, section, param_name, text);
}

std::string ParamsIter::get_raw(const char* name, const char* def, int32_t index) {
    if (!params || !name || !*name) throw ConfigError(ConfigError::kNoParams, "", "", kNotSet);
    // Set before the lookup, because fail and the conversions that run after get_raw return take
    // the key's name from here, for a default as well.
    param_name = name;
    if (Value* value = params->get(param_name)) {
        if (value->type() == Value::kArray) {
            auto* array = static_cast<ArrayValue*>(value);
            // Compared as a signed 64-bit number, so a negative index is not turned into a huge
            // unsigned one and reaches its own check below.
            if (index >= static_cast<int64_t>(array->size()))
                throw ConfigError(ConfigError::kNoElement, section, param_name, "");
            if (index < 0) throw Error{1};
            value = array->at(static_cast<uint32_t>(index));
        } else if (index > 0) {
            throw ConfigError(ConfigError::kNoElement, section, param_name, "");
        }
        // An empty array slot arrives here as null and is refused like a nested section or an
        // array within an array.
        if (!value || value->type() != Value::kString) fail(kUnknownType);
        return static_cast<StringValue*>(value)->str();
    }
    if (!def) throw ConfigError(ConfigError::kMandatory, section, param_name, "");
    // A default supplies the first value only, so a higher index is refused before the default is
    // examined or stored.
    if (index > 0) throw ConfigError(ConfigError::kNoElement, section, param_name, "");
    const std::string text = def;
    // The default "a, b" is stored as the array "a", "b" and "a" is returned. A later call with
    // index 1 finds that array in the map and gets "b". The text holds a comma, so there are at
    // least two pieces and front() is valid.
    if (text.find(',') != std::string::npos) {
        std::vector<std::string> pieces;
        split(text, ',', pieces);
        ArrayValue array;
        for (const std::string& piece : pieces) array.push_back(StringValue(piece));
        params->add(param_name, array);
        return pieces.front();
    }
    return text;
}

// Accumulates from the left: "755" in base 8 goes 7, 61, 493. The limit is tested after each
// digit, so the 64-bit value cannot overflow however long the text is.
int32_t ParamsIter::to_number(const std::string& text, int base) {
    int64_t value = 0;
    for (char c : text) {
        const int d = digit_value(c, base);
        if (d < 0) fail(kNotNumber);
        value = value * base + d;
        // A number too large for its type is as wrong as one with a stray
        // letter: turning it into some other number would hide the mistake.
        if (value > INT32_MAX) fail(kNotNumber);
    }
    return static_cast<int32_t>(value);
}

double ParamsIter::to_double(const std::string& text) {
    for (char c : text)
        if ((c < '0' || c > '9') && c != '.') fail(kNotDouble);
    // Digits, at most one point, digits: the rest after a second point is
    // ignored.
    const auto first_point = text.find('.');
    // Without the test for a missing first point, npos + 1 would wrap to 0 and search from the
    // start. "1.2.3" is cut to "1.2", and a text with fewer than two points is kept whole.
    const auto second_point =
        first_point == std::string::npos ? std::string::npos : text.find('.', first_point + 1);
    const std::string number = text.substr(0, second_point);
    if (number.empty() || number == ".") return 0.0;
    errno = 0;
    const double value = std::strtod(number.c_str(), nullptr);
    // ERANGE can also report a value too small for a double. Testing for infinity refuses only the
    // overflow and lets a tiny number through.
    if (errno == ERANGE && std::isinf(value)) fail(kNotDouble);
    return value;
}

bool ParamsIter::to_bool(const std::string& text) {
    if (equals_nocase(text, "yes") || equals_nocase(text, "on") || equals_nocase(text, "true") ||
        text == "1")
        return true;
    if (equals_nocase(text, "no") || equals_nocase(text, "off") || equals_nocase(text, "false") ||
        text == "0")
        return false;
    // fail never returns, so no value is needed after it.
    fail(kNotBool);
}

// Adjacent or trailing separators yield empty pieces: "a::b" gives "a", "", "b", and "a:" gives
// "a", "".
void ParamsIter::split(const std::string& text, char separator, std::vector<std::string>& list) {
    list.clear();
    if (text.empty()) return;
    std::size_t start = 0;
    while (true) {
        const auto at = text.find(separator, start);
        list.push_back(QivConfig::trim_blanks(
            text.substr(start, at == std::string::npos ? std::string::npos : at - start)));
        if (at == std::string::npos) break;
        start = at + 1;
    }
}

std::string ParamsIter::get_string(const char* name, const char* def, int32_t index) {
    return get_raw(name, def, index);
}

int32_t ParamsIter::get_int(const char* name, const char* def, int32_t index) {
    return to_number(get_raw(name, def, index), 10);
}

int32_t ParamsIter::get_unsigned(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    // A minus sign before a number says what is wrong more precisely than
    // "not a number" would.
    if (text.size() > 1 && text[0] == '-' &&
        text.find_first_not_of("0123456789", 1) == std::string::npos)
        fail(kNegative);
    return to_number(text, 10);
}

int32_t ParamsIter::get_hex(const char* name, const char* def, int32_t index) {
    return to_number(get_raw(name, def, index), 16);
}

int32_t ParamsIter::get_octal(const char* name, const char* def, int32_t index) {
    return to_number(get_raw(name, def, index), 8);
}

double ParamsIter::get_double(const char* name, const char* def, int32_t index) {
    return to_double(get_raw(name, def, index));
}

bool ParamsIter::get_bool(const char* name, const char* def, int32_t index) {
    return to_bool(get_raw(name, def, index));
}

int32_t ParamsIter::get_enum(const char* name, const EnumMap& table, const char* def,
                             int32_t index) {
    const auto it = table.find(get_raw(name, def, index));
    if (it == table.end()) fail(kNoEnum);
    return it->second;
}

uint16_t ParamsIter::get_port(const char* name, const char* def, int32_t index) {
    const int32_t port = to_number(get_raw(name, def, index), 10);
    // Checked before narrowing to 16 bits, which would turn 65537 into 1. An empty text converts
    // to 0 and is refused here too.
    if (port < 1 || port > 65535) fail(kInvalidPort);
    return static_cast<uint16_t>(port);
}

// Tries the text as a numeric address first and asks the resolver only when that fails. The port
// is left at 0 for the caller to fill in.
sockaddr_in ParamsIter::resolve(const std::string& host, bool allow_any) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    const in_addr_t numeric = inet_addr(host.c_str());
    if (numeric != INADDR_NONE) {
        result.sin_addr.s_addr = numeric;
    } else {
        addrinfo hints{};
        // Restricting the answer to IPv4 is what makes the cast to sockaddr_in below valid. The
        // first address found is used.
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
            fail(kNoHost);
        result.sin_addr = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    if (!allow_any && result.sin_addr.s_addr == htonl(INADDR_ANY)) fail(kZeroAddress);
    return result;
}

sockaddr_in ParamsIter::get_address(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    // Answered before resolve is called, since resolve refuses an empty host. A text such as ":80"
    // is not empty and does fail there.
    if (text.empty()) {
        sockaddr_in none{};
        none.sin_family = AF_INET;
        return none;
    }
    const auto colon = text.find(':');
    sockaddr_in result = resolve(text.substr(0, colon), false);
    if (colon != std::string::npos) {
        const int32_t port = to_number(text.substr(colon + 1), 10);
        // to_number never returns a negative value, so only the upper bound needs a test. Port 0
        // is accepted here, unlike in get_port, and "host:" gives it too.
        if (port > 65535) fail(kInvalidPort);
        result.sin_port = htons(static_cast<uint16_t>(port));
    }
    return result;
}

sockaddr_in ParamsIter::get_host(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    if (text.empty()) {
        sockaddr_in none{};
        none.sin_family = AF_INET;
        return none;
    }
    return resolve(text, false);
}

sockaddr_in ParamsIter::get_address_any(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    const auto colon = text.find(':');
    sockaddr_in result = resolve(text.substr(0, colon), true);
    if (colon != std::string::npos) {
        const int32_t port = to_number(text.substr(colon + 1), 10);
        if (port > 65535) fail(kInvalidHostNumber);
        result.sin_port = htons(static_cast<uint16_t>(port));
    }
    return result;
}

sockaddr_in ParamsIter::get_host_any(const char* name, const char* def, int32_t index) {
    return resolve(get_raw(name, def, index), true);
}

uid_t ParamsIter::get_user(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    if (text.empty()) return 0;
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    // An unknown name is reported by a zero return with found left null, so both are tested. On
    // success found points to entry, whose strings lie in buffer.
    if (getpwnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        fail(" no such user : " + text + " found");
    return found->pw_uid;
}

gid_t ParamsIter::get_group(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    if (text.empty()) return 0;
    group entry{};
    group* found = nullptr;
    // The group's member names are written into this buffer along with its own name.
    std::vector<char> buffer(65536);
    if (getgrnam_r(text.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        fail(" no such group : " + text + " found");
    return found->gr_gid;
}

std::string ParamsIter::get_directory(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    if (text.empty()) return text;
    struct stat st {};
    if (stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fail(kNoDirectory);
    return text;
}

std::string ParamsIter::get_file(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    struct stat st {};
    // An empty path is refused here, whereas get_directory passes it through.
    if (text.empty() || stat(text.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) fail(kNoFile);
    return text;
}

std::vector<std::string> ParamsIter::get_list(const char* name, const char* def, int32_t index) {
    std::vector<std::string> list;
    // Colons separate items within one value, while commas in a default separate values. The
    // default "a:b,c:d" gives a, b for index 0, and a later call with index 1 gives c, d.
    split(get_raw(name, def, index), ':', list);
    return list;
}

std::vector<int32_t> ParamsIter::get_int_list(const char* name, const char* def, int32_t index) {
    std::vector<std::string> pieces;
    split(get_raw(name, def, index), ':', pieces);
    std::vector<int32_t> list;
    // An empty piece converts to 0, so "1::3" gives 1, 0, 3.
    for (const std::string& piece : pieces) list.push_back(to_number(piece, 10));
    return list;
}

std::vector<bool> ParamsIter::get_bool_list(const char* name, const char* def, int32_t index) {
    std::vector<std::string> pieces;
    split(get_raw(name, def, index), ':', pieces);
    std::vector<bool> list;
    // Unlike in get_int_list, an empty piece is an error, because to_bool accepts no empty text.
    for (const std::string& piece : pieces) list.push_back(to_bool(piece));
    return list;
}

Action ParamsIter::get_action(const char* name, const char* def, int32_t index) {
    const std::string text = get_raw(name, def, index);
    const auto blank = text.find(' ');
    // "run fast now" becomes "run" and "fast now": later blanks stay in the argument. A two-byte
    // text such as "a " is kept whole as the action, blank included.
    if (blank != std::string::npos && text.size() > 2)
        return {text.substr(0, blank), text.substr(blank + 1)};
    return {text, std::string()};
}

}  // namespace VRPARAM
