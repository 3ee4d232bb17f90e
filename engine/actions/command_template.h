// Turns an administrator's command template into a shell command whose
// macros ("%FULLPATH%", "%VIRUSNAME%", ...) are references to environment
// variables of the command, so a value is never part of the command text.
//
// Each reference is quoted for the place it stands in: "${VAR}" outside
// quotes, ${VAR} inside double quotes, '"${VAR}"' inside single quotes; so a
// value stays one literal word wherever the macro is written (no splitting,
// no globbing, nothing executed). Pure functions; thread-safe.
#ifndef QIV_ACTIONS_COMMAND_TEMPLATE_H
#define QIV_ACTIONS_COMMAND_TEMPLATE_H

#include <string>
#include <vector>

namespace qivactions {

struct Macro {
    std::string name;      // "%FILENAME%"
    std::string variable;  // "ACTION_FILENAME"
    bool supported;        // false: the template is refused
};

struct Expansion {
    std::string command;
    std::vector<std::string> used;  // variables referenced, in first-use order
    std::string unsupported;        // first unsupported macro found, or empty
};

// Scans `templ` from left to right; a macro's replacement is not scanned
// again.
Expansion expand_template(const std::string& templ, const std::vector<Macro>& macros);

}  // namespace qivactions

#endif
