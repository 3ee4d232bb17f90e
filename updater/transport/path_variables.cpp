/*
 * Replaces percent-enclosed names in a path and can then bring the result into folder form.
 * expandAndNormalizePath takes the variables from the settings, expandPathVariables walks the
 * text, and resolvePathVariable answers for one reference at a time. A reference that nothing
 * resolves stays in the text as written.
 */
#include "transport/path_variables.h"

#include <cstdlib>
#include <string>

#include "engine/callback_interface.h"
#include "transport/path.h"

namespace VRUPD {

STRING resolvePathVariable(int context, CallbackInterface& callbacks, const STRING& reference,
                           const PathVariableList& variables, EnvironmentUse environment) {
    for (const auto& variable : variables)
        if (variable.name == reference) return variable.value;
    // The subtraction below needs at least the two enclosing signs; a shorter text would wrap it
    // round.
    if (reference.size() < 2) return reference;
    const STRING bare(reference.str().substr(1, reference.size() - 2));
    STRING value;
    // The callbacks are asked before the environment, so their answer hides an environment
    // variable of the same name.
    if (callbacks.expandVariable(bare, value, context)) return value;
    if (environment == EnvironmentUse::kConsult) {
        // The bare name may hold a NUL byte, which getenv would cut short.
        if (bare.str().find('\0') == std::string::npos) {
            if (const char* found = std::getenv(bare.c_str())) return STRING(found);
        }
    }
    return reference;
}

void expandPathVariables(int context, STRING& path, CallbackInterface& callbacks,
                         const PathVariableList& variables, EnvironmentUse environment) {
    std::string text = path.str();
    size_t scan = 0;
    for (;;) {
        const size_t open = text.find('%', scan);
        if (open == std::string::npos) break;
        const size_t close = text.find('%', open + 1);
        if (close == std::string::npos) break;
        const STRING reference(text.substr(open, close - open + 1));
        const STRING value =
            resolvePathVariable(context, callbacks, reference, variables, environment);
        text.replace(open, close - open + 1, value.str());
        // Scanning resumes behind the inserted value, so a value that contains its own reference,
        // or a reference left unresolved, cannot loop for ever. With %A% standing for "x",
        // "%A%/b%" becomes "x/b%"; the scan goes on at 1 and ends at the lone sign.
        scan = open + value.size();
    }
    path = STRING(text);
}

void expandAndNormalizePath(int context, STRING& path, CallbackInterface& callbacks,
                            EnvironmentUse environment) {
    // A copy: the callbacks may change their settings while they answer.
    const PathVariableList variables = callbacks.updaterSettings().pathVariables;
    expandPathVariables(context, path, callbacks, variables, environment);
    // Normalizing comes last because the inserted values may bring back slashes, doubled slashes
    // or parent steps of their own.
    normalizePath(path);
}

void removeEnclosed(STRING& text, char delimiter) {
    std::string s = text.str();
    for (;;) {
        const size_t first = s.find(delimiter);
        if (first == std::string::npos) break;
        const size_t second = s.find(delimiter, first + 1);
        if (second == std::string::npos) break;
        // The search restarts from the front after each cut: with "%" as delimiter, "a%b%c%d"
        // becomes "ac%d", where the single sign left ends the loop.
        s.erase(first, second - first + 1);
    }
    text = STRING(s);
}

}  // namespace VRUPD
