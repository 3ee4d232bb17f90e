// Typed access to a parameter tree: a cursor bound to one section that reads
// checked values by key name, and walks the section with every section
// nested in it.
//
// Every getter takes the key name (compared exactly, so pass lower-case
// names), a default written as text (nullptr makes the key mandatory) and an
// index (0 for the first or only value; 1, 2, ... for the further values of a
// key given several times). The default goes through the same conversion as
// a value from the file. Failures throw QivConfig::ConfigError naming the
// cursor's `section`, the key and the reason (code 2 with the getter's text,
// or the codes of get_raw); a negative index into an array throws
// VRPARAM::Error code 1.
//
// The cursor never owns the maps, which must outlive it. A getter may store
// into the bound map (a default containing "," becomes an array there), so
// one cursor serves one caller at a time; not thread-safe.
#ifndef QIV_CONFIG_PARAMS_ITER_H
#define QIV_CONFIG_PARAMS_ITER_H

#include <netinet/in.h>
#include <strings.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "config/config_error.h"
#include "config/params.h"

namespace VRPARAM {

// Orders words without regard to letter case (strcasecmp order).
struct CaseLess {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

// A caller's table of words for get_enum: word -> value, matched without
// regard to case.
using EnumMap = std::map<std::string, int32_t, CaseLess>;

// Result of get_action: (action word, argument).
using Action = std::pair<std::string, std::string>;

class ParamsIter {
public:
    // Unbound cursor: empty strings, no map, no entries, position 0.
    ParamsIter() = default;
    // Bound to map as reset() does (section and path empty). map may be null
    // only to provoke code 8.
    explicit ParamsIter(Params* map);

    // Binds the getters to map and collects the walk's entries anew: entry 0
    // is map itself (empty path), then every nested section depth first in
    // map order. section and path are left as they are. Throws code 8 for a
    // null map.
    void reset(Params* map);
    // Back to entry 0 (params = its map, path empty). A cursor that was never
    // bound stays unbound.
    void rewind();
    // Moves to the next entry of the walk; at the end, params and path keep
    // the last entry. Throws code 8 "params are not set for iter" on a cursor
    // that has no entries.
    void next();
    bool at_end() const { return position >= entries.size(); }
    std::string section_name() const { return section; }
    std::string current_path() const { return path; }

    // The text a getter converts. Throws code 8 when no map is bound or name
    // is empty; code 0 (mandatory key missing) when the key is absent and def
    // is null; code 4 when index is past the key's values; code 2 "unknown
    // value type in params" when the value is not a text.
    std::string get_raw(const char* name, const char* def, int32_t index = 0);

    std::string get_string(const char* name, const char* def, int32_t index = 0);
    // Decimal digits only (no sign, no blank); the empty text is 0; a value
    // above 2147483647 is refused. Code 2 "this value is not number".
    int32_t get_int(const char* name, const char* def, int32_t index = 0);
    // As get_int; a negative number ("-" and digits) gives code 2 "this value
    // is negative".
    int32_t get_unsigned(const char* name, const char* def, int32_t index = 0);
    // Digits 0-9 and A-F (upper case only).
    int32_t get_hex(const char* name, const char* def, int32_t index = 0);
    int32_t get_octal(const char* name, const char* def, int32_t index = 0);
    // Digits and points only; reading stops at a second point. Code 2 "this
    // value is not double" (also for a value too large for a double).
    double get_double(const char* name, const char* def, int32_t index = 0);
    // yes/on/true (any case) or "1": true; no/off/false or "0": false. Code 2
    // "this value is not bool".
    bool get_bool(const char* name, const char* def, int32_t index = 0);
    // The word's value from table. Code 2 "enum value is not found".
    int32_t get_enum(const char* name, const EnumMap& table, const char* def, int32_t index = 0);
    // 1 to 65535, host order. Codes 2 "this value is not number", "invalid port".
    uint16_t get_port(const char* name, const char* def, int32_t index = 0);
    // "host[:port]" (network byte order in the result); the empty text gives
    // the zero address; 0.0.0.0 refused ("0.0.0.0 adress is prohibited");
    // "no such host found", "this value is not number", "invalid port".
    sockaddr_in get_address(const char* name, const char* def, int32_t index = 0);
    // The whole text is the host (":" is not special); port 0.
    sockaddr_in get_host(const char* name, const char* def, int32_t index = 0);
    // "host[:port]"; the empty text is looked up (and fails); 0.0.0.0 allowed;
    // a port above 65535 gives "invalid host humber".
    sockaddr_in get_address_any(const char* name, const char* def, int32_t index = 0);
    sockaddr_in get_host_any(const char* name, const char* def, int32_t index = 0);
    // User id of a user name; the empty text gives 0. Code 2
    // " no such user : <name> found".
    uid_t get_user(const char* name, const char* def, int32_t index = 0);
    // Group id of a group name; empty gives 0. " no such group : <name> found".
    gid_t get_group(const char* name, const char* def, int32_t index = 0);
    // The path as written: empty, or an existing directory (links followed).
    // Code 2 "no such directory found".
    std::string get_directory(const char* name, const char* def, int32_t index = 0);
    // The path as written: an existing regular file. "no such file found".
    std::string get_file(const char* name, const char* def, int32_t index = 0);
    // Split at ":", pieces trimmed of " \r\n\t"; the empty text is no items.
    std::vector<std::string> get_list(const char* name, const char* def, int32_t index = 0);
    std::vector<int32_t> get_int_list(const char* name, const char* def, int32_t index = 0);
    std::vector<bool> get_bool_list(const char* name, const char* def, int32_t index = 0);
    // Split at the first blank when there is one and the text is longer than
    // 2 bytes (argument not trimmed); otherwise all action, empty argument.
    Action get_action(const char* name, const char* def, int32_t index = 0);

    // Conversions shared by the getters; they report errors against
    // `section` and `param_name`.
    int32_t to_number(const std::string& text, int base);
    double to_double(const std::string& text);
    bool to_bool(const std::string& text);
    // Clears list; the empty text leaves it empty; otherwise the pieces
    // between separators, trimmed of " \r\n\t" (empty pieces kept).
    static void split(const std::string& text, char separator, std::vector<std::string>& list);

    // Reported in errors; whoever binds the cursor sets it.
    std::string section;
    // Path of the current entry of a walk ("a:b").
    std::string path;
    // The map the getters read (borrowed; may be null).
    Params* params = nullptr;
    // The name most recently asked for.
    std::string param_name;
    // The walk: (path, map) of the bound map and every nested section.
    std::vector<std::pair<std::string, Params*>> entries;
    uint32_t position = 0;

private:
    void collect(const std::string& prefix, Params* map);
    [[noreturn]] void fail(const std::string& text) const;
    sockaddr_in resolve(const std::string& host, bool allow_any);
};

}  // namespace VRPARAM

#endif  // QIV_CONFIG_PARAMS_ITER_H
